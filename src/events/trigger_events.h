// Events that scripts trigger on: button presses and swipes, motion, temperature reports and the
// minute clock. The first three also answer the trigger-inspection contract `TriggerSource`.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"

namespace quorbel::events {

class TriggerSource {
 public:
  virtual ~TriggerSource() = default;
  virtual std::string TriggerKind() const = 0;
  // The value under `key`, or nullopt when the event has none.
  virtual std::optional<std::string> TriggerValue(std::string_view key) const = 0;
};

// A button press, or a swipe across touch panels from SwipedID to ID.
struct ButtonPressed final : Event, TriggerSource {
  ButtonPressed() = default;
  ButtonPressed(std::string id, std::string name) : ID(std::move(id)), Name(std::move(name)) {}

  std::string ID;
  std::string SwipedID;  // empty unless a swipe
  std::string Name;      // e.g. a Hue button event name, or "Touch"

  std::string EventDescription() const override;
  // "ButtonPressed:" + Name; keys "id", "name", and "swipedId" or "swipedFromId" for a swipe.
  std::string TriggerKind() const override;
  std::optional<std::string> TriggerValue(std::string_view key) const override;
};

struct MotionSensed final : Event, TriggerSource {
  MotionSensed() = default;
  MotionSensed(std::string id, double secondsSince)
      : ID(std::move(id)), SecondsSince(secondsSince) {}

  std::string ID;
  double SecondsSince = 0;

  std::string EventDescription() const override;
  // "MotionSensed"; keys "id" and "secondsSince" (one decimal).
  std::string TriggerKind() const override;
  std::optional<std::string> TriggerValue(std::string_view key) const override;
};

struct TemperatureChanged final : Event, TriggerSource {
  TemperatureChanged() = default;
  TemperatureChanged(std::string id, double temperature)
      : ID(std::move(id)), Temperature(temperature) {}

  std::string ID;
  double Temperature = 0;  // degrees Celsius

  std::string EventDescription() const override;
  // "TemperatureChanged"; keys "id" and "temperature" (two decimals).
  std::string TriggerKind() const override;
  std::optional<std::string> TriggerValue(std::string_view key) const override;
};

// The wall clock turned a minute. Verbose, key "time".
struct Time final : Event, Verbose {
  Time() = default;
  Time(int hour, int minute) : Hour(hour), Minute(minute) {}
  Time(int hour, int minute, std::chrono::system_clock::time_point at)
      : Hour(hour), Minute(minute), At(at) {}

  int Hour = 0;    // 0 to 23
  int Minute = 0;  // 0 to 59
  // The minute's first moment, when the clock that read it says so: what the sun's triggers and
  // the next firing times are reckoned from.
  std::optional<std::chrono::system_clock::time_point> At;

  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

// {"id", "swipedId" (left out when empty), "name"}
nlohmann::json ToJson(const ButtonPressed& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, ButtonPressed& event);

}  // namespace quorbel::events
