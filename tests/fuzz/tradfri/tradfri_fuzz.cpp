// What a hostile gateway can send the TRÅDFRI driver: any text as the device list, a device
// record and the key exchange's answer. What decodes must give a state within the gateway's
// scales and an update plan that puts only what the light reports, within the gateway's ranges; a
// key, when there is one, is never empty and never holds the ":" that separates it from the
// identity where it is stored.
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
  // Its own state puts nothing; a far-off one puts only members the light reports, in range.
  if (tradfri::PlanUpdate(*record->light, reported).Changes()) std::abort();
  device::State desired;
  desired.Power = !reported.Power.value_or(false);
  desired.Intensity = reported.Intensity.value_or(0) > 0.5 ? 0.0 : 1.0;
  color::Color color;
  color.XY = color::XY{0.7, 0.2};
  desired.Color = color;
  const tradfri::UpdatePlan plan = tradfri::PlanUpdate(*record->light, desired);
  const tradfri::LightControl& put = plan.put;
  if (!plan.report) std::abort();
  if (put.power && (!record->light->power || (*put.power != 0 && *put.power != 1))) std::abort();
  if (put.brightness && (!record->light->brightness || *put.brightness < 0 ||
                         *put.brightness > tradfri::kBrightnessScale)) {
    std::abort();
  }
  if (put.x.has_value() != put.y.has_value() || (put.x && !record->light->x)) std::abort();
  if (put.x && (*put.x < 0 || *put.x > tradfri::kChromaticityScale || *put.y < 0 ||
                *put.y > tradfri::kChromaticityScale)) {
    std::abort();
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
