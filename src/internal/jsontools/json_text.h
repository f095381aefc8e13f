// JSON texts appended straight to a string, byte for byte as nlohmann's dump() writes the same
// values, without building a value first: for the records that are written many times a second.
// A type that offers `void AppendJson(std::string&, const T&)` in its own namespace takes part in
// `AppendJson` of optionals. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::jsontools {

void AppendJson(std::string& out, bool value);
// NaN and infinities as null, like dump().
void AppendJson(std::string& out, double number);
// Quoted, with the escapes dump() writes (it refuses invalid UTF-8 by throwing, and so does this).
void AppendJson(std::string& out, std::string_view text);

// An absent value as null.
template <typename T>
requires requires(std::string& out, const T& value) { AppendJson(out, value); }
void AppendJson(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "null";
    return;
  }
  AppendJson(out, *value);
}

inline void appendMembers(std::string&, char) {}

template <typename T, typename... Rest>
void appendMembers(std::string& out, char separator, std::string_view key, const T& value,
                   const Rest&... rest) {
  out += separator;
  out += '"';
  out += key;
  out += "\":";
  AppendJson(out, value);
  appendMembers(out, ',', rest...);
}

// An object of the (key, value) pairs, in the order given: nlohmann writes an object's members in
// the order of their keys, so give them in that order. The keys must need no escapes.
template <typename... Pairs>
void AppendObject(std::string& out, const Pairs&... pairs) {
  appendMembers(out, '{', pairs...);
  out += '}';
}

}  // namespace quorbel::jsontools
