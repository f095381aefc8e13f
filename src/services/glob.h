// Glob patterns over device IDs and aliases, compiled once and matched many times.
//
// Syntax: `*` is any run of characters without a separator, `**` any run at all, `?` one
// character that is not a separator, `[abc]`, `[a-z]` and `[!…]` one character from (or not
// from) a list or range, `{a,b}` one of the alternatives (each a pattern itself, nesting
// allowed), `\x` the character x taken literally; everything else stands for itself. A pattern
// must match the whole text, case-sensitively. Texts are read as UTF-8, and `?`, `*` and lists
// work on characters; a byte that starts no valid UTF-8 sequence counts as one character.
//
// Matching runs in time linear in the text: plain texts, literal prefixes and suffixes and a
// single star are checked directly, everything else by a simulation of the pattern's automaton
// that never backtracks.
//
// A compiled `Glob` is an immutable value, cheap to copy (it shares its program); `Match` may be
// called from any number of threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace quorbel::services {

namespace detail {
struct GlobProgram;
}

class Glob {
 public:
  // Fails for an unclosed "[" or "{", a trailing "\", an empty list, a reversed range, or
  // alternatives nested deeper than kMaxGlobNesting.
  [[nodiscard]] static Result<Glob> Compile(std::string_view pattern, std::string_view separators);

  bool Match(std::string_view text) const;

 private:
  explicit Glob(std::shared_ptr<const detail::GlobProgram> compiled)
      : program(std::move(compiled)) {}
  std::shared_ptr<const detail::GlobProgram> program;
};

// No real pattern nests alternatives this deep; the limit keeps compiling off the deep end of
// the stack for hostile input.
inline constexpr int kMaxGlobNesting = 32;

}  // namespace quorbel::services
