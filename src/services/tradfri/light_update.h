// How a light is made to match its desired state: the members of its light-control record that
// differ from what it shows, put together in one PUT (the gateway's own texts, integers in its
// member order), and the thresholds below which a difference is left alone.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/state.h"
#include "services/tradfri/records.h"

namespace quorbel::tradfri {

// A difference in intensity (0 to 1) below this is not sent; likewise for x and y.
inline constexpr double kIntensityThreshold = 0.01;
inline constexpr double kChromaticityThreshold = 0.0001;
// Tenths of a second for a colour change.
inline constexpr int kColorTransition = 5;

// The nearest integer, halves away from zero.
std::int64_t RoundHalfAwayFromZero(double value);

std::string KeyExchangePayload(std::string_view identity);

// The PUT "/15001/<n>" that sets the members `put` holds and leaves the others alone, a colour
// (xy, or a white's mireds) with its transition: { "3311": [{ "5850": 1, "5851": 127, "5709":
// 19661, "5710": 32768, "5712": 5 }] }.
std::string LightPayload(const LightControl& put);

// What a light shows once `put` is taken: `shown` with the members put.
LightControl Applied(LightControl shown, const LightControl& put);

struct UpdatePlan {
  // The members to put, all in one PUT; an absent member is left as the light has it.
  LightControl put;
  // False when the desired colour has no xy form: the colour and the power are left alone, and
  // what is put (a brightness) is not reported.
  bool report = true;

  bool Changes() const { return put != LightControl{}; }
  bool operator==(const UpdatePlan&) const = default;
};

// What brings a light that shows `shown` to `desired`. An aspect the desired state leaves open is
// left alone, and so is one the light does not report: a bulb without colour members has no
// colour to set, and asking again at every pass would never end. A white-spectrum bulb takes a
// Kelvin colour as mireds within its range and no other colour, as a white lamp of any hub.
UpdatePlan PlanUpdate(const LightControl& shown, const device::State& desired);

}  // namespace quorbel::tradfri
