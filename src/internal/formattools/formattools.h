// Text helpers for log descriptions and scripts: key masking and compact match patterns.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorbel::formattools {

// As many "*" as the key has bytes, up to 15; from 16 bytes on, 16 "*" and "...".
std::string Asterisks(std::string_view key);

// One glob pattern naming exactly `ids`: a single ID as it is, otherwise the common prefix and
// the rests in braces ("hue:b1:1{0,1}"). Glob characters inside the IDs are not escaped.
// An empty list gives the empty pattern, which names no device.
std::string CompactMatch(const std::vector<std::string>& ids);

}  // namespace quorbel::formattools
