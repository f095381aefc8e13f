// What a hostile gateway can send the TRÅDFRI driver: any text as the device list, a device
// record and the key exchange's answer. What decodes must give a state within the gateway's
// scales and an update plan that keeps to the gateway's ranges; a key, when there is one, is
// never empty and never holds the ":" that separates it from the identity where it is stored.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/tradfri/light_update.h"
#include "services/tradfri/records.h"

namespace {

using namespace quorbel;

void checkRecord(std::string_view text) {
  const auto record = tradfri::ParseDeviceRecord(text);
  if (!record || !record->light) return;
  const device::State reported = tradfri::ReportedState(*record->light);
  if (reported.Temperature) std::abort();
  if (reported.Intensity && !std::isfinite(*reported.Intensity)) std::abort();
  // Its own state sends nothing; a far-off one sends only what the light reports, in order.
  if (!tradfri::PlanUpdate(*record->light, reported).puts.empty()) std::abort();
  device::State desired;
  desired.Power = !reported.Power.value_or(false);
  desired.Intensity = reported.Intensity.value_or(0) > 0.5 ? 0.0 : 1.0;
  color::Color color;
  color.XY = color::XY{0.7, 0.2};
  desired.Color = color;
  const tradfri::UpdatePlan plan = tradfri::PlanUpdate(*record->light, desired);
  if (plan.puts.size() > 3 || !plan.report) std::abort();
  for (std::size_t i = 1; i < plan.puts.size(); i++) {
    if (plan.puts[i - 1].aspect >= plan.puts[i].aspect) std::abort();
  }
}

void checkKey(std::string_view text) {
  const auto key = tradfri::ParseKeyExchangeAnswer(text);
  if (key && (key->empty() || key->find(':') != std::string::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tradfri::ParseDeviceList(text);
  checkRecord(text);
  checkKey(text);
  return 0;
}
