#include "internal/gentools/gentools.h"

namespace quorbel::gentools::detail {

std::string flagNames(std::uint64_t value, std::span<const std::uint64_t> flags,
                      std::span<const std::string_view> names) {
  if (value == 0) return "(none)";
  std::string text;
  for (std::size_t i = 0; i < flags.size(); i++) {
    if ((value & flags[i]) == 0) continue;
    if (!text.empty()) text += '|';
    text += names[i];
  }
  return text;
}

}  // namespace quorbel::gentools::detail
