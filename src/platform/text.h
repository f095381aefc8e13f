// Small text helpers for protocol and configuration texts: ASCII case, spaces, splitting, sizes,
// and the hash that lets string-keyed maps be searched with a string_view.
//
// Only ASCII letters change case; other bytes, UTF-8 included, stay as they are. Pure functions;
// safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::platform {

std::string AsciiLower(std::string_view text);

// Equal when ASCII letters are compared without regard to case ("Content-Type", "content-type").
bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b);

// Whether the bytes are UTF-8: shortest forms only, no surrogates, nothing beyond U+10FFFF.
bool IsUtf8(std::string_view text);

// Without the spaces and tabs at either end.
std::string_view TrimSpaces(std::string_view text);

// The pieces between the separators, empty ones included: "a,,b" gives {"a", "", "b"} and "" gives
// {""}. The pieces point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

// A list setting: the pieces without their spaces, empty ones left out: " a, b,,c ," gives
// {"a", "b", "c"}.
std::vector<std::string> SplitList(std::string_view text, char separator);

// A size in bytes as a person reads it in a limit: "8 MiB", "512 KiB" or "1000 bytes".
std::string SizeText(std::size_t bytes);

// For unordered maps keyed by std::string, so that `find` takes a string_view without a copy
// (with std::equal_to<> as the key equality).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace quorbel::platform
