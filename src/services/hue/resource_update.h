// `ResourceUpdate`: the changes to send to one light, and their JSON body for the bridge.
//
// A value type with pure operations; safe to copy and use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/color/color.h"

namespace quorbel::hue {

struct ResourceUpdate {
  std::optional<std::string> Name;
  std::optional<bool> Power;
  std::optional<color::XY> ColorXY;
  std::optional<double> Brightness;  // percent, 0 to 100
  std::optional<std::int64_t> Mirek;
  std::optional<std::chrono::nanoseconds> TransitionDuration;

  bool Empty() const { return !Name && !Power && !ColorXY && !Brightness && !Mirek; }

  // The body for the bridge, one fragment per present field in a fixed order, no blanks:
  // {"on":{"on":true},"dynamics":{"duration":100}}. The duration is cut down to whole tenths of
  // a second first.
  std::string MarshalJSON() const;
  // One update per present field (the transition goes with each).
  std::vector<ResourceUpdate> Split() const;

  bool operator==(const ResourceUpdate&) const = default;
};

}  // namespace quorbel::hue
