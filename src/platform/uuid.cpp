#include "platform/uuid.h"

#include <random>

#include <nlohmann/json.hpp>

namespace quorbel::platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::Random() {
  // One engine per thread, seeded from the system's entropy: no lock, no shared state.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.bytes.size(); i += 8) {
    std::uint64_t bits = engine();
    for (std::size_t j = 0; j < 8; ++j)
      uuid.bytes[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::String() const {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hexDigits[bytes[i] >> 4]);
    text.push_back(hexDigits[bytes[i] & 0x0f]);
  }
  return text;
}

bool Uuid::IsNil() const { return *this == Uuid(); }

nlohmann::json ToJson(const Uuid& uuid) { return uuid.String(); }

Status FromJson(const nlohmann::json& value, Uuid& out) {
  if (!value.is_string()) return Fail("expected a uuid text");
  auto parsed = Uuid::Parse(value.get_ref<const std::string&>());
  if (!parsed) return Fail("invalid uuid \"" + value.get<std::string>() + "\"");
  out = *parsed;
  return {};
}

}  // namespace quorbel::platform
