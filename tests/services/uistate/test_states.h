// Device states for the UI state tests, built field by field, and the IDs they give records.
#pragma once

#include "device/state.h"
#include "platform/uuid.h"

namespace quorbel::uistate {

inline const platform::Uuid kA = *platform::Uuid::Parse("aaaaaaaa-0000-4000-8000-000000000001");
inline const platform::Uuid kB = *platform::Uuid::Parse("bbbbbbbb-0000-4000-8000-000000000002");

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
