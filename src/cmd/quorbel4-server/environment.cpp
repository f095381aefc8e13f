#include "cmd/quorbel4-server/environment.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/log.h"

namespace quorbel::server {

namespace {

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') platform::LogFatal(std::string("Expected env: ") + name);
  return value;
}

std::int64_t envInt(const char* name) {
  const char* value = std::getenv(name);
  const std::optional<std::int64_t> number = value == nullptr ? std::nullopt : parseDecimal(value);
  if (!number) platform::LogFatal(std::string("Expected numeric env: ") + name);
  return *number;
}

std::int64_t envCount(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::optional<std::int64_t> number = parseDecimal(value);
  if (!number || *number < 1) platform::LogFatal(std::string("Expected numeric env: ") + name);
  return *number;
}

}  // namespace quorbel::server
