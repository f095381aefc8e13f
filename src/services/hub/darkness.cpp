#include "services/hub/darkness.h"

namespace quorbel::hub {

device::State Darkness::Fit(const device::State& requested, std::optional<bool> shownOn) {
  if (requested.Empty()) {
    tookPower = false;
    return requested;
  }
  if (requested.Intensity && *requested.Intensity <= 0) {
    if (requested.Power) {
      tookPower = *requested.Power;
    } else if (shownOn == true) {
      tookPower = true;
    }
    device::State dark = requested;
    dark.Power = false;
    dark.Intensity.reset();
    return dark;
  }
  if (requested.Power) {
    tookPower = false;
    return requested;
  }
  if (tookPower && requested.Intensity) {
    device::State lit = requested;
    lit.Power = true;
    return lit;
  }
  return requested;
}

}  // namespace quorbel::hub
