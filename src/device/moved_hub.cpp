#include "device/moved_hub.h"

namespace quorbel::device {

namespace {

// The text with the glob characters escaped, as a pattern names it literally.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("*?[]{},\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool endsMention(std::string_view pattern, std::size_t at) {
  return at == pattern.size() || pattern[at] == ':' || pattern[at] == ',' || pattern[at] == '}';
}

}  // namespace

bool BelongsToHub(std::string_view id, std::string_view hub) {
  return id.starts_with(hub) && (id.size() == hub.size() || id[hub.size()] == ':');
}

std::string MovedID(std::string_view id, std::string_view from, std::string_view to) {
  if (!BelongsToHub(id, from)) return std::string(id);
  return std::string(to) + std::string(id.substr(from.size()));
}

std::string MovedPattern(std::string_view pattern, std::string_view from, std::string_view to) {
  const std::string fromEscaped = escaped(from);
  const std::string toEscaped = escaped(to);
  std::string out;
  std::size_t at = 0;
  bool mentionMayBegin = true;
  while (at < pattern.size()) {
    if (mentionMayBegin) {
      bool replaced = false;
      for (const auto& [form, replacement] :
           {std::pair<std::string_view, std::string_view>{from, to}, {fromEscaped, toEscaped}}) {
        if (pattern.substr(at).starts_with(form) && endsMention(pattern, at + form.size())) {
          out += replacement;
          at += form.size();
          replaced = true;
          break;
        }
      }
      if (replaced) {
        mentionMayBegin = false;
        continue;
      }
    }
    const char c = pattern[at];
    out.push_back(c);
    ++at;
    if (c == '\\' && at < pattern.size()) {
      out.push_back(pattern[at]);
      ++at;
      mentionMayBegin = false;
      continue;
    }
    mentionMayBegin = c == '{' || c == ',';
  }
  return out;
}

}  // namespace quorbel::device
