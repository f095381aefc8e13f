// The longest texts the system keeps: what the database's columns hold (db/schema.sql, which a
// test checks against these). Texts that come in from outside are refused beyond them before they
// go anywhere, so that nothing is accepted that cannot be stored.
//
// Constants and a pure function: safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.h"

namespace quorbel::commands {

// A text fits when it has at most `characters` Unicode characters and at most `bytes` bytes of
// UTF-8; a zero leaves that measure unlimited.
struct TextLimit {
  std::size_t characters = 0;
  std::size_t bytes = 0;
};

// Device and hub IDs, aliases, script and variable names, trigger names and kinds.
inline constexpr TextLimit kNameLimit{255, 0};
// Match patterns. A variable's scope stores one after kPatternScopePrefix.
inline constexpr std::string_view kPatternScopePrefix = "match:";
inline constexpr TextLimit kPatternLimit{0, 65535 - kPatternScopePrefix.size()};
// Hub keys and trigger parameters.
inline constexpr TextLimit kLongTextLimit{0, 65535};

// Nothing when `text` fits `limit`; otherwise an error naming the field and the limit:
// "addAlias.alias is longer than 255 characters".
[[nodiscard]] Status CheckLength(std::string_view field, std::string_view text, TextLimit limit);

}  // namespace quorbel::commands
