// Reading JSON the way the whole server does: member names match without regard to case
// (an exact match wins), unknown members are ignored, and outside text is parsed with limits.
// Stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace quorbel::platform {

// Nesting deeper than this is refused before parsing: no legitimate input comes close.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The member of `object` named `key`: the exactly named one if present, else the first whose name
// equals `key` ignoring ASCII case. Null when absent or when `object` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// Parses outside text: invalid JSON, invalid UTF-8 and nesting beyond kMaxJsonDepth are errors.
Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace quorbel::platform
