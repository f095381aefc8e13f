// Device states for the UI state tests, built field by field.
#pragma once

#include "device/state.h"

namespace quorbel::uistate {

inline device::State Powered(bool on) {
  device::State state;
  state.Power = on;
  return state;
}

inline device::State Dimmed(double intensity) {
  device::State state;
  state.Intensity = intensity;
  return state;
}

}  // namespace quorbel::uistate
