// Input: a pattern, a zero byte, a text. Compiling must never crash, and a pattern must match
// exactly what it matches inside braces (which sends it through the automaton instead of the
// direct checks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? "" : input.substr(split + 1);

  const auto glob = quorbel::services::Glob::Compile(pattern, ":");
  if (!glob) return 0;
  const bool matches = glob->Match(text);
  if (pattern.find_first_of(",}") != std::string_view::npos) return 0;
  const auto braced = quorbel::services::Glob::Compile("{" + std::string(pattern) + "}", ":");
  // Braces may push a pattern past the nesting limit; that is no disagreement.
  if (braced && braced->Match(text) != matches) std::abort();
  return 0;
}
