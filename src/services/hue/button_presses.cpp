#include "services/hue/button_presses.h"

namespace quorbel::hue {

namespace {

using namespace std::chrono_literals;

constexpr auto kRepeatSpacing = 500ms;
// A release or any other report whose press went unseen counts when no report counted this long
// before it.
constexpr auto kUnpairedSpacing = 990ms;

bool isHeld(const std::string& event) {
  return event == "initial_press" || event == "repeat" || event == "long_press";
}

}  // namespace

bool CountsAsPress(ButtonHistory& history, const SensorButton& report,
                   std::chrono::system_clock::time_point date) {
  const std::string& event = report.LastEvent;
  if (event.empty()) return false;
  // The same report again (a bridge may resend a button with others' changes).
  if (report.Updated && report.Updated == history.lastUpdated && event == history.lastEvent) {
    return false;
  }
  const auto time = report.Updated.value_or(date);
  bool counts = false;
  if (event == "initial_press") {
    counts = true;
  } else if (event == "repeat") {
    counts = time - history.lastCounted >= kRepeatSpacing;
  } else if (event != "long_release") {
    counts = !isHeld(history.lastEvent) && time - history.lastCounted >= kUnpairedSpacing;
  }
  if (counts) history.lastCounted = time;
  history.lastEvent = event;
  history.lastUpdated = report.Updated;
  return counts;
}

}  // namespace quorbel::hue
