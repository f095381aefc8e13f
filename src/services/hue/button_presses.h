// Which of a button's reports are presses. A bridge reports every step of a press
// ("initial_press", then "short_release", or "repeat"s while it is held and a "long_release"),
// and one physical press must be one press: a release that follows its press in the button's own
// sequence is part of it, and a held button counts again only after half a second. A bridge
// stamps its event batches in whole seconds, so times come from the button's own report
// ("button_report.updated", to the millisecond) where it has one.
//
// Values and a pure function; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "services/hue/resource.h"

namespace quorbel::hue {

// What one button reported last.
struct ButtonHistory {
  std::chrono::system_clock::time_point lastCounted{};  // of the last report that counted
  std::string lastEvent;
  std::optional<std::chrono::system_clock::time_point> lastUpdated;
};

// Whether `report` is a press, given the button's history, which it brings up to date. `date` is
// the time of the batch that carried the report, taken where the report has no time of its own.
bool CountsAsPress(ButtonHistory& history, const SensorButton& report,
                   std::chrono::system_clock::time_point date);

}  // namespace quorbel::hue
