// Reads outside text as an effect envelope; whatever reads must write again and compute states
// for any device position and round without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/state.h"
#include "effects/serializable.h"
#include "internal/jsontools/json_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed =
      quorbel::jsontools::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  quorbel::EffectPtr effect;
  if (!quorbel::effects::FromJson(*parsed, effect)) return 0;
  if (!quorbel::effects::WriteJson(effect)) std::abort();
  (void)effect->EffectDescription();
  (void)effect->Frequency();
  constexpr int rounds[] = {0, 1, 7, std::numeric_limits<int>::max()};
  for (int round : rounds) {
    for (int index = 0; index < 3; ++index) (void)effect->State(index, 3, round);
  }
  (void)effect->State(0, 1, 0);
  if (const auto* variable = dynamic_cast<const quorbel::VariableEffect*>(effect.get())) {
    constexpr double values[] = {-1e300, 0, 0.5, 1e300, std::numeric_limits<double>::quiet_NaN()};
    for (double value : values) (void)variable->VariableState(0, 1, value);
  }
  return 0;
}
