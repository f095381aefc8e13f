// Intensity 0 is dark, on every kind of hub. A panel streamed black is dark and lights up again
// with the next intensity above 0; a lamp whose power is a switch of its own (Hue, TRÅDFRI)
// stays lit at its lowest brightness instead, so its connection fits a state that asks for
// intensity 0 as power off, with no brightness, and gives back the power it took with the next
// state above 0 that says nothing of power. A state that says power is kept to; so is a lamp
// that was off already when darkness was asked for.
//
// `Darkness` is one light's memory between its states, kept by the connection. A plain value:
// its owner calls it from one thread at a time.
#pragma once

#include <optional>

#include "device/state.h"

namespace quorbel::hub {

class Darkness {
 public:
  // `requested` as the lamp is to be sent it. `shownOn`: whether the lamp shows itself switched
  // on now (absent: it does not say).
  device::State Fit(const device::State& requested, std::optional<bool> shownOn);

 private:
  // Whether the lamp is off because a state asked for darkness rather than for power off.
  bool tookPower = false;
};

}  // namespace quorbel::hub
