/*
 * Picks the Cache-Control value from the path alone: immutable when the file name ends in a build
 * hash, otherwise revalidate.
 */
#include "services/httpapiv1/cache_control.h"

#include <algorithm>

namespace quorbel::httpapiv1 {
namespace {

// The build's hashes: eight characters of the URL-safe base-64 alphabet, after a "-".
constexpr std::size_t kHashLength = 8;
constexpr std::string_view kAssetFolder = "/assets/";

bool hashCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool hashedAsset(std::string_view path) {
  const auto folder = path.rfind(kAssetFolder);
  if (folder == std::string_view::npos) return false;
  std::string_view name = path.substr(folder + kAssetFolder.size());
  if (name.find('/') != std::string_view::npos) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view stem = name.substr(0, dot);
  // Counts from the end because the hash may itself contain "-". In "index-Dw6CFVPr.js" the stem
  // has 14 characters, so the dash must be at index 5. The minimum of 10 leaves at least one
  // character before the dash.
  if (stem.size() < kHashLength + 2 || stem[stem.size() - kHashLength - 1] != '-') return false;
  const std::string_view hash = stem.substr(stem.size() - kHashLength);
  return std::all_of(hash.begin(), hash.end(), hashCharacter);
}

}  // namespace

std::string_view CacheControlFor(std::string_view path) {
  return hashedAsset(path) ? kCacheImmutable : kCacheRevalidate;
}

}  // namespace quorbel::httpapiv1
