// Colour values of the whole server: the four forms (RGB, hue and saturation, Kelvin, CIE xy),
// their text syntax ("hs:120,1", "k:2700", "rgb:#ff8000", "xy:0.3,0.3|rgb"), their JSON forms,
// the conversions between them, the tolerance comparison and the blend used by animations.
//
// Everything here is a value type or a pure function: safe to copy, share and call from any
// thread. The Kelvin table and the error identities are constants. Interpolate writes one
// line to the standard logger when the two colours are almost equal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace quorbel::color {

inline constexpr ErrorIdentity ErrBadColorInput{"bad color input"};
inline constexpr ErrorIdentity ErrUnknownColorFormat{"bad color format"};

struct HueSat;
struct XY;

// Nominally 0 to 1 per component (1 is full); nothing clamps unless said so.
struct RGB {
  double Red = 0;
  double Green = 0;
  double Blue = 0;

  // Hue and saturation of HSV; the value is dropped.
  HueSat ToHS() const;
  // sRGB to CIE xy. Pure black has no chromaticity and gives the D65 white point.
  XY ToXY() const;
  // Same hue and saturation with HSV value = intensity; no clamping.
  RGB AtIntensity(double intensity) const;
  // The colour at full HSV value, and the HSV value of this one.
  std::pair<RGB, double> Normalize() const;
  // Each component rounded to 3 decimals (halves away from zero) and raised to at least 0.
  RGB Round() const;
  // Each component times 255, truncated; components are expected within 0 to 1.
  std::array<std::uint8_t, 3> Bytes() const;

  bool operator==(const RGB&) const = default;
};

// Hue in degrees [0, 360), saturation 0 to 1.
struct HueSat {
  double Hue = 0;
  double Sat = 0;

  // HSV with value 1, each component raised to at least 0.
  RGB ToRGB() const;
  XY ToXY() const;

  bool operator==(const HueSat&) const = default;
};

// CIE 1931 chromaticity.
struct XY {
  double X = 0;
  double Y = 0;

  // Always at full brightness.
  RGB ToRGB() const;
  HueSat ToHS() const;
  // x and y rounded to 4 decimals (halves away from zero).
  XY Round() const;
  // |x1 - x2| + |y1 - y2|: the distance used throughout colour matching.
  double DistanceTo(const XY& other) const;

  bool operator==(const XY&) const = default;
};

// Any combination of the four members may be present; the usual ones are a single member or
// HS with K ("hsk"). Where several are present, the kind, the text form and the conversions
// pick their source in fixed orders of precedence. No member at all is the empty colour.
struct Color {
  std::optional<color::RGB> RGB{};
  std::optional<color::HueSat> HS{};
  std::optional<std::int64_t> K{};
  std::optional<color::XY> XY{};

  // "rgb:%.3f,%.3f,%.3f", "xy:%.4f,%.4f", "hsk:%.2f,%.3f,%d", "hs:%.2f,%.3f", "k:%d" or "".
  std::string String() const;
  // "rgb", "xy", "hsk", "hs", "k" or "".
  std::string_view Kind() const;

  bool IsEmpty() const { return !RGB && !HS && !K && !XY; }
  bool IsHueSat() const { return HS.has_value(); }
  bool IsHueSatKelvin() const { return HS && K; }
  bool IsKelvin() const { return K.has_value(); }

  // Makes the colour hold only that member.
  void SetK(std::int64_t kelvin);
  void SetXY(const color::XY& xy);

  // A colour holding only the target member(s) (HS and K for ToHSK); nullopt for the empty
  // colour, the only one that cannot be converted.
  std::optional<Color> ToRGB() const;
  std::optional<Color> ToHS() const;
  std::optional<Color> ToHSK() const;
  std::optional<Color> ToXY() const;

  // Tolerance comparison (hue and saturation within 0.01, equal Kelvin, RGB within 0.01, or
  // xy distance below 0.001, by the first rule that applies). Not symmetric in every case:
  // the receiver's Kelvin decides rule 2. An empty colour is never almost equal to a colour
  // that needs an xy comparison.
  bool AlmostEquals(const Color& other) const;

  // The colour `factor` (0 to 1) of the way from this one to `other`, blended in CIE L*u*v*;
  // Kelvin to Kelvin stays Kelvin. Logs "ALMOST EQUAL ..." and returns this colour unchanged
  // when the two are almost equal.
  Color Interpolate(const Color& other, double factor) const;

  bool operator==(const Color&) const = default;
};

// Parses the text syntax. An error means the caller should discard the colour.
[[nodiscard]] Result<Color> Parse(std::string_view text);

// Like Parse, but stores the colour built so far in `color` even when it returns an error
// (the JSON reader keeps it: "hs:0,1|hsk" leaves HS 0,1 and reports ErrUnknownColorFormat).
[[nodiscard]] Status ParseInto(std::string_view text, Color& color);

// The fixed table for 1000 K to 12000 K in steps of 100, interpolated linearly in between;
// temperatures outside are clamped into that range.
RGB KtoRGB(std::int64_t kelvin);

// Text form: a JSON string holding String(); reading runs ParseInto on a string, so the colour
// holds what was parsed even when the error is returned. Null leaves `color` as it is.
nlohmann::json ToJson(const Color& color);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Color& color);
// The text of ToJson(color).dump(), written straight.
void AppendJson(std::string& out, const Color& color);

// Member form: {"rgb": {...}, "hs": {...}, "k": n, "xy": {...}}, each key only when present.
// Reading leaves absent members as they are; a null member empties it.
nlohmann::json ToMemberJson(const Color& color);
[[nodiscard]] Status FromMemberJson(const nlohmann::json& json, Color& color);

// {"red", "green", "blue"}, {"hue", "sat"}, {"x", "y"}. Reading leaves absent or null members as
// they are.
nlohmann::json ToJson(const RGB& rgb);
[[nodiscard]] Status FromJson(const nlohmann::json& json, RGB& rgb);
// The text of ToJson(rgb).dump(), written straight.
void AppendJson(std::string& out, const RGB& rgb);
nlohmann::json ToJson(const HueSat& hs);
[[nodiscard]] Status FromJson(const nlohmann::json& json, HueSat& hs);
nlohmann::json ToJson(const XY& xy);
[[nodiscard]] Status FromJson(const nlohmann::json& json, XY& xy);

}  // namespace quorbel::color
