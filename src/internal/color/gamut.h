// The xy triangle a colour lamp can show, with the inside test and the search that moves a
// wanted chromaticity onto the nearest point the lamp can show (distance |dx| + |dy|).
//
// Value type with const, pure operations: safe to share and call from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/color/color.h"
#include "platform/result.h"

namespace quorbel::color {

// Primaries in counter-clockwise order red, green, blue, as real lamps report them. A gamut
// given clockwise has no strict inside: only points within 0.0001 of its edges count.
struct Gamut {
  std::string Label;
  color::XY Red;
  color::XY Green;
  color::XY Blue;

  // Inside the triangle or within 0.0001 of an edge (and within its bounding box widened by
  // 0.0001).
  bool Contains(const color::XY& point) const;

  // `point` itself when contained, else the nearest contained point exactly as the full
  // 0.001-grid search with its two refinements finds it (see ConformReference), computed
  // without scanning the whole grid. A gamut too thin for the grid, or with a corner outside
  // -1 to 2 (no lamp has one; its grid would never end), is walked toward its centroid instead,
  // for at most 5000 steps, ending on the centroid.
  color::XY Conform(const color::XY& point) const;

  // The full grid search itself: some 350 thousand Contains tests per call for a lamp gamut.
  // Kept as the reference that Conform is checked and measured against.
  color::XY ConformReference(const color::XY& point) const;

  bool operator==(const Gamut&) const = default;
};

// A lamp that reported no gamut can show every chromaticity.
bool Contains(const std::optional<Gamut>& gamut, const XY& point);
XY Conform(const std::optional<Gamut>& gamut, const XY& point);

// {"label" (left out when empty), "red", "green", "blue"}, each colour an {"x", "y"} object.
nlohmann::json ToJson(const Gamut& gamut);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Gamut& gamut);

}  // namespace quorbel::color
