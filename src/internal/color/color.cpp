#include "internal/color/color.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"
#include "internal/jsontools/json_text.h"
#include "platform/log.h"
#include "platform/text.h"

namespace quorbel::color {
namespace {

struct Hsv {
  double H = 0;
  double S = 0;
  double V = 0;
};

struct Xyz {
  double X = 0;
  double Y = 0;
  double Z = 0;
};

struct Luv {
  double L = 0;
  double U = 0;
  double V = 0;
};

// Also turns -0 and NaN into 0, so that printed forms never show "-0.000".
double atLeastZero(double value) { return value > 0.0 ? value : 0.0; }

RGB atLeastZero(const RGB& rgb) {
  return RGB{atLeastZero(rgb.Red), atLeastZero(rgb.Green), atLeastZero(rgb.Blue)};
}

Hsv rgbToHsv(const RGB& rgb) {
  const double r = rgb.Red;
  const double g = rgb.Green;
  const double b = rgb.Blue;
  const double v = std::max({r, g, b});
  const double c = v - std::min({r, g, b});
  Hsv hsv{0, v == 0 ? 0 : c / v, v};
  if (c != 0) {
    if (r == v) hsv.H = 60 * std::fmod((g - b) / c, 6.0);
    if (g == v) hsv.H = 60 * ((b - r) / c + 2);
    if (b == v) hsv.H = 60 * ((r - g) / c + 4);
    // A hue a hair below 0 would round to 360 here, outside the sectors of hsvToRgb: that
    // turned a nearly red colour black.
    if (hsv.H < 0) hsv.H += 360;
    if (hsv.H == 360) hsv.H = 0;
  }
  return hsv;
}

RGB hsvToRgb(const Hsv& hsv) {
  const double h = hsv.H / 60;
  const double c = hsv.S * hsv.V;
  const double x = c * (1 - std::abs(std::fmod(h, 2.0) - 1));
  RGB rgb;
  if (0 <= h && h < 1) {
    rgb = {c, x, 0};
  } else if (1 <= h && h < 2) {
    rgb = {x, c, 0};
  } else if (2 <= h && h < 3) {
    rgb = {0, c, x};
  } else if (3 <= h && h < 4) {
    rgb = {0, x, c};
  } else if (4 <= h && h < 5) {
    rgb = {x, 0, c};
  } else if (5 <= h && h < 6) {
    rgb = {c, 0, x};
  }
  const double m = hsv.V - c;
  return RGB{rgb.Red + m, rgb.Green + m, rgb.Blue + m};
}

double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double fromLinear(double l) {
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// The sRGB (D65) matrices of IEC 61966-2-1, derived from the primaries and white point
// without rounding.
constexpr double kRgbToXyz[3][3] = {
    {0.4123907992659595, 0.35758433938387796, 0.1804807884018343},
    {0.21263900587151036, 0.7151686787677559, 0.07219231536073371},
    {0.01933081871559185, 0.11919477979462599, 0.9505321522496606},
};
constexpr double kXyzToRgb[3][3] = {
    {3.2409699419045213, -1.5373831775700935, -0.4986107602930033},
    {-0.9692436362808798, 1.8759675015077206, 0.04155505740717561},
    {0.05563007969699361, -0.20397695888897657, 1.0569715142428786},
};

// The chromaticity of the sRGB white, used where a colour has none (pure black).
constexpr XY kD65WhitePoint{0.3127, 0.3290};

Xyz rgbToXyz(const RGB& rgb) {
  const double r = toLinear(rgb.Red);
  const double g = toLinear(rgb.Green);
  const double b = toLinear(rgb.Blue);
  const auto& m = kRgbToXyz;
  return Xyz{m[0][0] * r + m[0][1] * g + m[0][2] * b, m[1][0] * r + m[1][1] * g + m[1][2] * b,
             m[2][0] * r + m[2][1] * g + m[2][2] * b};
}

RGB xyzToRgb(const Xyz& xyz) {
  const auto& m = kXyzToRgb;
  return RGB{fromLinear(m[0][0] * xyz.X + m[0][1] * xyz.Y + m[0][2] * xyz.Z),
             fromLinear(m[1][0] * xyz.X + m[1][1] * xyz.Y + m[1][2] * xyz.Z),
             fromLinear(m[2][0] * xyz.X + m[2][1] * xyz.Y + m[2][2] * xyz.Z)};
}

Xyz xyYToXyz(double x, double y, double luminance) {
  if (-1e-14 < y && y < 1e-14) return Xyz{0, luminance, 0};
  return Xyz{luminance / y * x, luminance, luminance / y * (1 - x - y)};
}

// Every xy to RGB path works at this luminance.
constexpr double kXyLuminance = 0.5;

constexpr Xyz kLuvWhite{0.95047, 1.0, 1.08883};
constexpr double kLuvEpsilon = (6.0 / 29) * (6.0 / 29) * (6.0 / 29);
constexpr double kLuvKappa = (29.0 / 3) * (29.0 / 3) * (29.0 / 3);

// u' and v' of a colour; black has none and takes the white's, which makes u and v zero.
std::pair<double, double> uvPrime(const Xyz& xyz, const std::pair<double, double>& fallback) {
  const double denominator = xyz.X + 15 * xyz.Y + 3 * xyz.Z;
  if (denominator == 0) return fallback;
  return {4 * xyz.X / denominator, 9 * xyz.Y / denominator};
}

const std::pair<double, double> kWhiteUvPrime = uvPrime(kLuvWhite, {0, 0});

// Lightness on a 0-to-1 scale (L* / 100); u and v scale with it.
Luv xyzToLuv(const Xyz& xyz) {
  const double relativeY = xyz.Y / kLuvWhite.Y;
  const double l = relativeY <= kLuvEpsilon ? kLuvKappa * relativeY / 100
                                            : (116 * std::cbrt(relativeY) - 16) / 100;
  const auto [uPrime, vPrime] = uvPrime(xyz, kWhiteUvPrime);
  return Luv{l, 13 * l * (uPrime - kWhiteUvPrime.first), 13 * l * (vPrime - kWhiteUvPrime.second)};
}

Xyz luvToXyz(const Luv& luv) {
  if (luv.L == 0) return Xyz{};
  const double lightness = luv.L * 100;
  const double cube = (lightness + 16) / 116;
  const double y = kLuvWhite.Y * (lightness > kLuvKappa * kLuvEpsilon ? cube * cube * cube
                                                                      : lightness / kLuvKappa);
  const double uPrime = luv.U / (13 * luv.L) + kWhiteUvPrime.first;
  const double vPrime = luv.V / (13 * luv.L) + kWhiteUvPrime.second;
  return Xyz{y * 9 * uPrime / (4 * vPrime), y, y * (12 - 3 * uPrime - 20 * vPrime) / (4 * vPrime)};
}

constexpr std::int64_t kMinKelvin = 1000;
constexpr std::int64_t kMaxKelvin = 12000;
constexpr std::int64_t kKelvinStep = 100;

// Black-body colours for 1000 K to 12000 K in steps of 100; the jump at 10000 K is real data.
constexpr std::array<RGB, 111> kelvinRGBTable = {{
    {1.000, 0.220, 0.000}, {1.000, 0.278, 0.000}, {1.000, 0.325, 0.000}, {1.000, 0.365, 0.000},
    {1.000, 0.396, 0.000}, {1.000, 0.427, 0.000}, {1.000, 0.451, 0.000}, {1.000, 0.475, 0.000},
    {1.000, 0.494, 0.000}, {1.000, 0.514, 0.000}, {1.000, 0.541, 0.071}, {1.000, 0.557, 0.129},
    {1.000, 0.576, 0.173}, {1.000, 0.596, 0.212}, {1.000, 0.616, 0.247}, {1.000, 0.631, 0.282},
    {1.000, 0.647, 0.310}, {1.000, 0.663, 0.341}, {1.000, 0.678, 0.369}, {1.000, 0.694, 0.396},
    {1.000, 0.706, 0.420}, {1.000, 0.722, 0.447}, {1.000, 0.733, 0.471}, {1.000, 0.745, 0.494},
    {1.000, 0.757, 0.518}, {1.000, 0.769, 0.537}, {1.000, 0.780, 0.561}, {1.000, 0.788, 0.580},
    {1.000, 0.800, 0.600}, {1.000, 0.808, 0.624}, {1.000, 0.820, 0.639}, {1.000, 0.827, 0.659},
    {1.000, 0.835, 0.678}, {1.000, 0.843, 0.694}, {1.000, 0.851, 0.714}, {1.000, 0.859, 0.729},
    {1.000, 0.867, 0.745}, {1.000, 0.875, 0.761}, {1.000, 0.882, 0.776}, {1.000, 0.890, 0.792},
    {1.000, 0.894, 0.808}, {1.000, 0.902, 0.824}, {1.000, 0.910, 0.835}, {1.000, 0.914, 0.851},
    {1.000, 0.922, 0.863}, {1.000, 0.925, 0.878}, {1.000, 0.933, 0.890}, {1.000, 0.937, 0.902},
    {1.000, 0.941, 0.914}, {1.000, 0.949, 0.925}, {1.000, 0.953, 0.937}, {1.000, 0.957, 0.949},
    {1.000, 0.961, 0.961}, {1.000, 0.965, 0.969}, {1.000, 0.973, 0.984}, {1.000, 0.976, 0.992},
    {0.996, 0.976, 1.000}, {0.988, 0.969, 1.000}, {0.976, 0.965, 1.000}, {0.969, 0.961, 1.000},
    {0.961, 0.953, 1.000}, {0.953, 0.949, 1.000}, {0.941, 0.945, 1.000}, {0.937, 0.941, 1.000},
    {0.929, 0.937, 1.000}, {0.922, 0.933, 1.000}, {0.914, 0.929, 1.000}, {0.906, 0.925, 1.000},
    {0.902, 0.922, 1.000}, {0.894, 0.918, 1.000}, {0.890, 0.914, 1.000}, {0.882, 0.910, 1.000},
    {0.878, 0.906, 1.000}, {0.871, 0.902, 1.000}, {0.867, 0.902, 1.000}, {0.863, 0.898, 1.000},
    {0.855, 0.898, 1.000}, {0.851, 0.890, 1.000}, {0.847, 0.890, 1.000}, {0.843, 0.886, 1.000},
    {0.839, 0.882, 1.000}, {0.831, 0.882, 1.000}, {0.827, 0.878, 1.000}, {0.824, 0.875, 1.000},
    {0.820, 0.875, 1.000}, {0.816, 0.871, 1.000}, {0.812, 0.867, 1.000}, {0.812, 0.867, 1.000},
    {0.808, 0.863, 1.000}, {0.804, 0.863, 1.000}, {0.812, 0.855, 1.000}, {0.812, 0.855, 1.000},
    {0.808, 0.851, 1.000}, {0.804, 0.851, 1.000}, {0.800, 0.847, 1.000}, {0.800, 0.847, 1.000},
    {0.796, 0.843, 1.000}, {0.792, 0.843, 1.000}, {0.792, 0.839, 1.000}, {0.788, 0.839, 1.000},
    {0.784, 0.835, 1.000}, {0.784, 0.835, 1.000}, {0.780, 0.831, 1.000}, {0.776, 0.831, 1.000},
    {0.776, 0.831, 1.000}, {0.773, 0.827, 1.000}, {0.773, 0.827, 1.000}, {0.773, 0.824, 1.000},
    {0.769, 0.824, 1.000}, {0.765, 0.824, 1.000}, {0.765, 0.820, 1.000},
}};
static_assert(kelvinRGBTable.size() == (kMaxKelvin - kMinKelvin) / kKelvinStep + 1);

const RGB& kelvinEntry(std::int64_t kelvin) {
  return kelvinRGBTable[static_cast<std::size_t>((kelvin - kMinKelvin) / kKelvinStep)];
}

constexpr std::int64_t kDefaultKelvin = 4000;

// `kelvin` as an integer, held within the integer range; NaN (from a NaN factor) gives `fallback`.
std::int64_t saturatingKelvin(double kelvin, std::int64_t fallback) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(kelvin)) return fallback;
  if (kelvin >= limit) return std::numeric_limits<std::int64_t>::max();
  if (kelvin < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(kelvin);
}

// Decimal numbers only: an optional sign, no spaces, no hexadecimal, nothing infinite or NaN.
template <typename T>
std::optional<T> readDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  return value;
}

// The decimal numbers before the rest of `parts`; nullopt when one does not read.
template <std::size_t N>
std::optional<std::array<double, N>> readFloats(const std::vector<std::string_view>& parts) {
  std::array<double, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto value = readDecimal<double>(parts[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

// Upper-case digits are read too: "#FF8000" is as plain as "#ff8000".
std::optional<int> hexDigit(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "#rrggbb" or "#rgb"; a character that is no hex digit is bad input.
Result<RGB> parseHexRgb(std::string_view text) {
  const std::size_t digitsPerComponent = text.size() == 7 ? 2 : text.size() == 4 ? 1 : 0;
  if (digitsPerComponent == 0) return Fail(ErrUnknownColorFormat);
  const double scale = digitsPerComponent == 2 ? 255 : 15;
  std::array<double, 3> components{};
  for (std::size_t i = 0; i < 3; ++i) {
    int value = 0;
    for (std::size_t d = 0; d < digitsPerComponent; ++d) {
      const auto digit = hexDigit(text[1 + i * digitsPerComponent + d]);
      if (!digit) return Fail(ErrBadColorInput);
      value = value * 16 + *digit;
    }
    components[i] = value / scale;
  }
  return RGB{components[0], components[1], components[2]};
}

Result<RGB> parseRgb(std::string_view value) {
  RGB rgb;
  if (value.starts_with('#')) {
    auto hex = parseHexRgb(value);
    if (!hex) return hex;
    rgb = *hex;
  } else {
    const auto parts = platform::Split(value, ',');
    if (parts.size() < 3) return Fail(ErrUnknownColorFormat);
    const auto numbers = readFloats<3>(parts);
    if (!numbers) return Fail(ErrBadColorInput);
    rgb = RGB{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
  }
  return rgb.ToHS().ToRGB();
}

// The colour part of the text syntax, before any "|".
Result<Color> parseForm(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(ErrBadColorInput);
  const std::string_view form = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  Color color;
  if (form == "k" || form == "kelvin") {
    color.K = readDecimal<std::int64_t>(value);
  } else if (form == "hs" || form == "xy") {
    const auto parts = platform::Split(value, ',');
    if (parts.size() < 2) return Fail(ErrUnknownColorFormat);
    const auto numbers = readFloats<2>(parts);
    if (!numbers) return Fail(ErrBadColorInput);
    if (form == "hs") {
      color.HS = HueSat{(*numbers)[0], (*numbers)[1]};
    } else {
      color.XY = XY{(*numbers)[0], (*numbers)[1]};
    }
  } else if (form == "hsk") {
    const auto parts = platform::Split(value, ',');
    if (parts.size() < 3) return Fail(ErrUnknownColorFormat);
    const auto numbers = readFloats<2>(parts);
    const auto kelvin = readDecimal<std::int64_t>(parts[2]);
    if (!numbers || !kelvin) return Fail(ErrBadColorInput);
    color.HS = HueSat{(*numbers)[0], (*numbers)[1]};
    color.K = kelvin;
  } else if (form == "rgb") {
    auto rgb = parseRgb(value);
    if (!rgb) return tl::unexpected(rgb.error());
    color.RGB = *rgb;
  } else {
    return Fail(ErrUnknownColorFormat);
  }
  return color;
}

std::optional<Color> convertTo(const Color& color, std::string_view target) {
  if (target == "rgb") return color.ToRGB();
  if (target == "hs") return color.ToHS();
  if (target == "xy") return color.ToXY();
  return std::nullopt;
}

// The RGB a colour is blended from.
RGB workingRgb(const Color& color) {
  if (color.K) {
    const auto xy = color.ToXY();
    return xyzToRgb(xyYToXyz(xy->XY->X, xy->XY->Y, kXyLuminance));
  }
  if (color.HS) return hsvToRgb(Hsv{color.HS->Hue, color.HS->Sat, 1});
  if (color.RGB) return *color.RGB;
  if (color.XY) return xyzToRgb(xyYToXyz(color.XY->X, color.XY->Y, kXyLuminance));
  return RGB{1, 1, 1};
}

}  // namespace

HueSat RGB::ToHS() const {
  const Hsv hsv = rgbToHsv(*this);
  return HueSat{hsv.H, hsv.S};
}

XY RGB::ToXY() const {
  const Xyz xyz = rgbToXyz(*this);
  const double sum = xyz.X + xyz.Y + xyz.Z;
  if (sum == 0) return kD65WhitePoint;
  return XY{xyz.X / sum, xyz.Y / sum};
}

RGB RGB::AtIntensity(double intensity) const {
  const Hsv hsv = rgbToHsv(*this);
  return hsvToRgb(Hsv{hsv.H, hsv.S, intensity});
}

std::pair<RGB, double> RGB::Normalize() const {
  const Hsv hsv = rgbToHsv(*this);
  return {HueSat{hsv.H, hsv.S}.ToRGB(), hsv.V};
}

RGB RGB::Round() const {
  const auto round3 = [](double v) { return atLeastZero(std::round(v * 1000) / 1000); };
  return RGB{round3(Red), round3(Green), round3(Blue)};
}

std::array<std::uint8_t, 3> RGB::Bytes() const {
  // Components outside 0 to 1 are clamped to the byte range rather than wrapped.
  const auto byte = [](double v) {
    const double scaled = std::trunc(v * 255);
    return static_cast<std::uint8_t>(scaled >= 255 ? 255 : scaled > 0 ? scaled : 0);
  };
  return {byte(Red), byte(Green), byte(Blue)};
}

RGB HueSat::ToRGB() const { return atLeastZero(hsvToRgb(Hsv{Hue, Sat, 1})); }

XY HueSat::ToXY() const { return ToRGB().ToXY(); }

RGB XY::ToRGB() const {
  const Hsv hsv = rgbToHsv(xyzToRgb(xyYToXyz(X, std::max(Y, 0.0001), kXyLuminance)));
  return atLeastZero(hsvToRgb(Hsv{std::fmod(hsv.H, 360.0), hsv.S, 1}));
}

HueSat XY::ToHS() const {
  const Hsv hsv = rgbToHsv(xyzToRgb(xyYToXyz(X, Y, kXyLuminance)));
  return HueSat{std::fmod(hsv.H, 360.0), hsv.S};
}

XY XY::Round() const { return XY{std::round(X * 10000) / 10000, std::round(Y * 10000) / 10000}; }

double XY::DistanceTo(const XY& other) const {
  return std::abs(X - other.X) + std::abs(Y - other.Y);
}

std::string Color::String() const {
  if (RGB) return fmt::format("rgb:{:.3f},{:.3f},{:.3f}", RGB->Red, RGB->Green, RGB->Blue);
  if (XY) return fmt::format("xy:{:.4f},{:.4f}", XY->X, XY->Y);
  if (HS && K) return fmt::format("hsk:{:.2f},{:.3f},{}", HS->Hue, HS->Sat, *K);
  if (HS) return fmt::format("hs:{:.2f},{:.3f}", HS->Hue, HS->Sat);
  if (K) return fmt::format("k:{}", *K);
  return {};
}

std::string_view Color::Kind() const {
  if (RGB) return "rgb";
  if (XY) return "xy";
  if (HS) return K ? "hsk" : "hs";
  if (K) return "k";
  return {};
}

void Color::SetK(std::int64_t kelvin) { *this = Color{.K = kelvin}; }

void Color::SetXY(const color::XY& xy) { *this = Color{.XY = xy}; }

std::optional<Color> Color::ToRGB() const {
  color::RGB rgb;
  if (RGB) {
    rgb = *RGB;
  } else if (HS) {
    rgb = HS->ToRGB();
  } else if (XY) {
    rgb = XY->ToRGB();
  } else if (K) {
    rgb = KtoRGB(*K);
  } else {
    return std::nullopt;
  }
  return Color{.RGB = atLeastZero(rgb)};
}

std::optional<Color> Color::ToHS() const {
  if (HS) return Color{.HS = *HS};
  if (RGB) return Color{.HS = RGB->ToHS()};
  if (XY) return Color{.HS = XY->ToHS()};
  if (K) return Color{.HS = KtoRGB(*K).ToHS()};
  return std::nullopt;
}

std::optional<Color> Color::ToHSK() const {
  if (HS) return Color{.HS = *HS, .K = K.value_or(kDefaultKelvin)};
  if (RGB) return Color{.HS = RGB->ToHS(), .K = kDefaultKelvin};
  if (XY) return Color{.HS = XY->ToHS(), .K = kDefaultKelvin};
  if (K) return Color{.HS = HueSat{0, 0}, .K = K};
  return std::nullopt;
}

std::optional<Color> Color::ToXY() const {
  if (XY) return Color{.XY = *XY};
  if (HS) return Color{.XY = HS->ToXY()};
  if (RGB) return Color{.XY = RGB->ToXY()};
  if (K) return Color{.XY = KtoRGB(*K).ToXY()};
  return std::nullopt;
}

bool Color::AlmostEquals(const Color& other) const {
  if (HS && other.HS) {
    if (std::abs(HS->Hue - other.HS->Hue) > 0.01 || std::abs(HS->Sat - other.HS->Sat) > 0.01)
      return false;
    return !(K && other.K && *K != *other.K);
  }
  if (K) return other.K == K;
  if (RGB && other.RGB) {
    return std::abs(RGB->Red - other.RGB->Red) <= 0.01 &&
           std::abs(RGB->Green - other.RGB->Green) <= 0.01 &&
           std::abs(RGB->Blue - other.RGB->Blue) <= 0.01;
  }
  const auto xy = ToXY();
  const auto otherXY = other.ToXY();
  return xy && otherXY && xy->XY->DistanceTo(*otherXY->XY) < 0.001;
}

Color Color::Interpolate(const Color& other, double factor) const {
  if (AlmostEquals(other)) {
    platform::LogPrint(fmt::format("ALMOST EQUAL {} {}", String(), other.String()));
    return *this;
  }
  if (K && other.K) {
    // In double, where the difference of two extreme Kelvin values cannot overflow; exact for
    // every temperature a lamp could have.
    const double k1 = double(*K);
    const double k2 = double(*other.K);
    const double k =
        k2 > k1 ? k1 + std::trunc(factor * (k2 - k1)) : k1 - std::trunc(factor * (k1 - k2));
    return Color{.K = saturatingKelvin(k, *K)};
  }
  if (factor < 0.000001) return *this;
  if (factor > 0.999999) return other;

  const Luv from = xyzToLuv(rgbToXyz(workingRgb(*this)));
  const Luv to = xyzToLuv(rgbToXyz(workingRgb(other)));
  const Luv mixed{from.L + factor * (to.L - from.L), from.U + factor * (to.U - from.U),
                  from.V + factor * (to.V - from.V)};
  const HueSat blend = xyzToRgb(luvToXyz(mixed)).ToHS();

  const std::string_view kind = Kind();
  if (kind == "rgb") return Color{.RGB = blend.ToRGB()};
  if (kind == "xy") return Color{.XY = blend.ToXY()};
  return Color{.HS = blend};
}

Result<Color> Parse(std::string_view text) {
  Color color;
  if (auto status = ParseInto(text, color); !status) return tl::unexpected(status.error());
  return color;
}

Status ParseInto(std::string_view text, Color& color) {
  color = Color{};
  if (text.empty()) return {};
  const std::size_t bar = text.find('|');
  auto parsed = parseForm(text.substr(0, bar));
  if (!parsed) return tl::unexpected(parsed.error());
  color = *parsed;
  if (bar == std::string_view::npos) return {};
  const auto converted = convertTo(color, text.substr(bar + 1));
  if (!converted) return Fail(ErrUnknownColorFormat);
  color = *converted;
  return {};
}

RGB KtoRGB(std::int64_t kelvin) {
  kelvin = std::clamp(kelvin, kMinKelvin, kMaxKelvin);
  if (kelvin % kKelvinStep == 0) return kelvinEntry(kelvin);
  const std::int64_t below = kelvin / kKelvinStep * kKelvinStep;
  const double a = double(kelvin - below) / kKelvinStep;
  const RGB& low = kelvinEntry(below);
  const RGB& high = kelvinEntry(below + kKelvinStep);
  return RGB{high.Red * a + low.Red * (1 - a), high.Green * a + low.Green * (1 - a),
             high.Blue * a + low.Blue * (1 - a)};
}

nlohmann::json ToJson(const Color& color) { return color.String(); }

void AppendJson(std::string& out, const Color& color) {
  jsontools::AppendJson(out, color.String());
}

Status FromJson(const nlohmann::json& json, Color& color) {
  if (json.is_null()) return {};
  if (!json.is_string()) return Fail(jsontools::TypeError("a color string", json));
  return ParseInto(json.get_ref<const std::string&>(), color);
}

nlohmann::json ToMemberJson(const Color& color) {
  nlohmann::json json = nlohmann::json::object();
  jsontools::Put(json, "rgb", color.RGB, jsontools::WhenEmpty::LeaveOut);
  jsontools::Put(json, "hs", color.HS, jsontools::WhenEmpty::LeaveOut);
  jsontools::Put(json, "k", color.K, jsontools::WhenEmpty::LeaveOut);
  jsontools::Put(json, "xy", color.XY, jsontools::WhenEmpty::LeaveOut);
  return json;
}

Status FromMemberJson(const nlohmann::json& json, Color& color) {
  return jsontools::ReadObject(json, "rgb", color.RGB, "hs", color.HS, "k", color.K, "xy",
                               color.XY);
}

nlohmann::json ToJson(const RGB& rgb) {
  return {{"red", rgb.Red}, {"green", rgb.Green}, {"blue", rgb.Blue}};
}

void AppendJson(std::string& out, const RGB& rgb) {
  jsontools::AppendObject(out, "blue", rgb.Blue, "green", rgb.Green, "red", rgb.Red);
}

Status FromJson(const nlohmann::json& json, RGB& rgb) {
  return jsontools::ReadObject(json, "red", rgb.Red, "green", rgb.Green, "blue", rgb.Blue);
}

nlohmann::json ToJson(const HueSat& hs) { return {{"hue", hs.Hue}, {"sat", hs.Sat}}; }

Status FromJson(const nlohmann::json& json, HueSat& hs) {
  return jsontools::ReadObject(json, "hue", hs.Hue, "sat", hs.Sat);
}

nlohmann::json ToJson(const XY& xy) { return {{"x", xy.X}, {"y", xy.Y}}; }

Status FromJson(const nlohmann::json& json, XY& xy) {
  return jsontools::ReadObject(json, "x", xy.X, "y", xy.Y);
}

}  // namespace quorbel::color
