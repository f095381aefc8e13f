// The capability bit sets of a device: `SupportFlags` (what it can take or sense) and
// `ColorFlags` (the colour forms it accepts). Both are unsigned 32-bit sets, plain numbers in
// JSON, with letters for logs ("P|I|C"; "(none)" when empty; bits outside the table not shown).
//
// Constexpr value types; safe to copy and use from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace quorbel::device {

// The operations both sets share; `Derived` keeps the two sets from mixing.
template <typename Derived>
class FlagSet {
 public:
  constexpr FlagSet() = default;
  constexpr explicit FlagSet(std::uint32_t value) : bits(value) {}

  constexpr std::uint32_t Bits() const { return bits; }
  constexpr bool HasAny(Derived flags) const { return (bits & flags.Bits()) != 0; }
  constexpr bool HasAll(Derived flags) const { return (bits & flags.Bits()) == flags.Bits(); }

  friend constexpr Derived operator|(Derived a, Derived b) { return Derived(a.Bits() | b.Bits()); }
  friend constexpr Derived operator&(Derived a, Derived b) { return Derived(a.Bits() & b.Bits()); }
  constexpr bool operator==(const FlagSet&) const = default;

 private:
  std::uint32_t bits = 0;
};

class SupportFlags : public FlagSet<SupportFlags> {
 public:
  using FlagSet::FlagSet;

  static const SupportFlags Power;              // "P": the enforcer sends Power only with it
  static const SupportFlags Intensity;          // "I"
  static const SupportFlags Color;              // "C": any colour form, colour temperature included
  static const SupportFlags Temperature;        // "T": a temperature set point
  static const SupportFlags SensorButtons;      // "SB"
  static const SupportFlags SensorTemperature;  // "ST"
  // "SLL": taken to mean a light-level sensor; nothing in the server sets or reads it.
  static const SupportFlags SensorLightLevel;
  static const SupportFlags SensorPresence;  // "SP": motion

  std::string String() const;
};

inline constexpr SupportFlags SupportFlags::Power{1};
inline constexpr SupportFlags SupportFlags::Intensity{2};
inline constexpr SupportFlags SupportFlags::Color{4};
inline constexpr SupportFlags SupportFlags::Temperature{8};
inline constexpr SupportFlags SupportFlags::SensorButtons{16};
inline constexpr SupportFlags SupportFlags::SensorTemperature{32};
inline constexpr SupportFlags SupportFlags::SensorLightLevel{64};
inline constexpr SupportFlags SupportFlags::SensorPresence{128};

class ColorFlags : public FlagSet<ColorFlags> {
 public:
  using FlagSet::FlagSet;

  static const ColorFlags XY;   // CIE xy chromaticity
  static const ColorFlags RGB;  // red, green, blue
  static const ColorFlags HS;   // hue and saturation
  static const ColorFlags HSK;  // hue and saturation plus Kelvin
  static const ColorFlags K;    // colour temperature in Kelvin: the white form

  std::string String() const;

  // Any of the colour forms XY, RGB, HS, HSK.
  constexpr bool IsColor() const;
  constexpr bool IsWarmWhite() const;
  constexpr bool IsColorOnly() const { return IsColor() && !IsWarmWhite(); }
  constexpr bool IsWarmWhiteOnly() const { return IsWarmWhite() && !IsColor(); }
};

inline constexpr ColorFlags ColorFlags::XY{1};
inline constexpr ColorFlags ColorFlags::RGB{2};
inline constexpr ColorFlags ColorFlags::HS{4};
inline constexpr ColorFlags ColorFlags::HSK{8};
inline constexpr ColorFlags ColorFlags::K{16};

constexpr bool ColorFlags::IsColor() const { return HasAny(XY | RGB | HS | HSK); }
constexpr bool ColorFlags::IsWarmWhite() const { return HasAny(K); }

nlohmann::json ToJson(SupportFlags flags);
[[nodiscard]] Status FromJson(const nlohmann::json& json, SupportFlags& flags);
nlohmann::json ToJson(ColorFlags flags);
[[nodiscard]] Status FromJson(const nlohmann::json& json, ColorFlags& flags);

}  // namespace quorbel::device
