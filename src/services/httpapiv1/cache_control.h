// How long browsers may keep the files of the web user interface. Its build names every asset
// after a hash of the asset's content ("assets/index-Dw6CFVPr.js"), so an asset never changes
// under its name and may be kept for good; index.html, and any file without such a name, names
// or is what the current build holds, and is checked again on every use.
//
// A pure function; any thread.
#pragma once

#include <string_view>

namespace quorbel::httpapiv1 {

inline constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kCacheRevalidate = "no-cache";

// The Cache-Control value for a file served at `path` (the request path).
std::string_view CacheControlFor(std::string_view path);

}  // namespace quorbel::httpapiv1
