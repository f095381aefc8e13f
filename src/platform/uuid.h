// Random (version 4) UUIDs, identifying assignments and triggers. Values; `Random` is safe from
// any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace quorbel::platform {

class Uuid {
 public:
  // The nil UUID (all zero).
  Uuid() = default;

  static Uuid Random();
  // The canonical 8-4-4-4-12 hexadecimal form, either case; anything else is nullopt.
  static std::optional<Uuid> Parse(std::string_view text);

  // Canonical 36-character lower-case form.
  std::string String() const;
  bool IsNil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  friend struct std::hash<Uuid>;
  std::array<std::uint8_t, 16> bytes{};
};

// JSON: the canonical text.
nlohmann::json ToJson(const Uuid& uuid);
Status FromJson(const nlohmann::json& value, Uuid& out);

}  // namespace quorbel::platform

template <>
struct std::hash<quorbel::platform::Uuid> {
  std::size_t operator()(const quorbel::platform::Uuid& uuid) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : uuid.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
