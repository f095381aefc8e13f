#include "internal/formattools/formattools.h"

#include <algorithm>

namespace quorbel::formattools {

std::string Asterisks(std::string_view key) {
  constexpr std::size_t shown = 16;
  if (key.size() < shown) return std::string(key.size(), '*');
  return std::string(shown, '*') + "...";
}

std::string CompactMatch(const std::vector<std::string>& ids) {
  if (ids.empty()) return "";
  if (ids.size() == 1) return ids.front();
  std::string_view prefix = ids.front();
  for (std::size_t i = 1; i < ids.size(); i++) {
    const std::string_view id = ids[i];
    prefix = prefix.substr(0, std::min(prefix.size(), id.size()));
    prefix = prefix.substr(
        0, std::mismatch(prefix.begin(), prefix.end(), id.begin()).first - prefix.begin());
  }
  std::string pattern(prefix);
  pattern += '{';
  for (std::size_t i = 0; i < ids.size(); i++) {
    if (i > 0) pattern += ',';
    pattern.append(ids[i], prefix.size());
  }
  pattern += '}';
  return pattern;
}

}  // namespace quorbel::formattools
