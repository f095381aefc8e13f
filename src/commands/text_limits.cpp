#include "commands/text_limits.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace quorbel::commands {
namespace {

// Every byte that does not continue a UTF-8 sequence starts a character.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

Status CheckLength(std::string_view field, std::string_view text, TextLimit limit) {
  if (limit.bytes != 0 && text.size() > limit.bytes)
    return Fail(fmt::format("{} is longer than {} bytes", field, limit.bytes));
  // A text has no more characters than bytes.
  if (limit.characters != 0 && text.size() > limit.characters &&
      characterCount(text) > limit.characters) {
    return Fail(fmt::format("{} is longer than {} characters", field, limit.characters));
  }
  return {};
}

}  // namespace quorbel::commands
