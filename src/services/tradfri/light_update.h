// How a light is made to match its desired state: which puts it takes, in which order, with
// which payloads (the gateway's own texts, byte for byte), and the thresholds below which a
// difference is left alone.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
std::string PowerPayload(int power);  // 0 or 1
std::string BrightnessPayload(std::int64_t brightness);
std::string ColorPayload(std::int64_t x, std::int64_t y, int transition);
std::string ColorTemperaturePayload(std::int64_t mireds, int transition);

enum class Aspect { Intensity, Color, Power };

// "Failed to update intensity state" and its siblings.
std::string UpdateFailedText(Aspect aspect);

struct LightPut {
  Aspect aspect;
  std::string payload;

  bool operator==(const LightPut&) const = default;
};

struct UpdatePlan {
  // In the order to send them: intensity, colour, power; the first that fails ends the update.
  std::vector<LightPut> puts;
  // False when the desired colour has no xy form: the update ends there, unreported.
  bool report = true;

  bool operator==(const UpdatePlan&) const = default;
};

// The puts that bring `reported` to `desired`. An aspect the desired state leaves open is left
// alone, and so is one the light does not report: a bulb without colour members has no colour
// to set, and asking again at every pass would never end. A white-spectrum bulb takes a Kelvin
// colour as mireds within its range and no other colour, as a white lamp of any hub.
UpdatePlan PlanUpdate(const LightControl& reported, const device::State& desired);

}  // namespace quorbel::tradfri
