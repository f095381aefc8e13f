// Fitting a desired state to what one device can take: fields it does not support are dropped,
// and a colour it cannot show as given is converted to its first colour mode (XY, then RGB,
// then HS) or dropped.
//
// A pure function; safe from any thread.
#pragma once

#include <optional>

#include "device/flags.h"
#include "device/state.h"
#include "events/hardware_events.h"

namespace quorbel::effectenforcer {

// `support` and `color` are the device's last reported flags (empty when never reported);
// `kelvinRange` its reported ColorKelvinRange, if any, lowest first.
device::State FitState(const device::State& state, device::SupportFlags support,
                       device::ColorFlags color,
                       const std::optional<events::KelvinRange>& kelvinRange);

}  // namespace quorbel::effectenforcer
