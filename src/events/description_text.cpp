#include "events/description_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace quorbel::events {
namespace {

// Length of the well-formed UTF-8 sequence at `i` (its code point in `codePoint`), 0 if invalid.
std::size_t utf8Sequence(std::string_view text, std::size_t i, char32_t& codePoint) {
  auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size() || byte > 0xF4) return 0;
  codePoint = byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  static constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  bool overlong = codePoint < lowest[length];
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  return overlong || surrogate || codePoint > 0x10FFFF ? 0 : length;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      char32_t codePoint = 0;
      std::size_t length = utf8Sequence(text, i, codePoint);
      if (length == 0) {
        quoted += fmt::format("\\x{:02x}", byte);
        ++i;
      } else {
        bool unprintable = codePoint < 0xA0 || codePoint == 0x2028 || codePoint == 0x2029;
        quoted += unprintable ? fmt::format("\\u{:04x}", static_cast<std::uint32_t>(codePoint))
                              : std::string(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\a':
        quoted += "\\a";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\v':
        quoted += "\\v";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          quoted += fmt::format("\\x{:02x}", byte);
        else
          quoted += c;
    }
    ++i;
  }
  return quoted + "\"";
}

std::string ListText(const std::vector<std::string>& texts) {
  return "[" + fmt::format("{}", fmt::join(texts, " ")) + "]";
}

std::string EffectText(const EffectPtr& effect) {
  return effect ? effect->EffectDescription() : "<nil>";
}

}  // namespace quorbel::events
