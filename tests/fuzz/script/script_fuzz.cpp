// Reads arbitrary text as a script, a list of lines and a trigger; whatever reads must write and
// read back to the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"
#include "services/script/line.h"
#include "services/script/trigger.h"

namespace {

template <typename T>
void roundTrip(const nlohmann::json& input) {
  T value;
  if (!FromJson(input, value)) return;
  nlohmann::json written = ToJson(value);
  T again;
  if (!FromJson(written, again) || ToJson(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input =
      quorbel::jsontools::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;
  roundTrip<quorbel::script::Script>(*input);
  roundTrip<quorbel::script::LineList>(*input);
  roundTrip<quorbel::script::Trigger>(*input);
  return 0;
}
