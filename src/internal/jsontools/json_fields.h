// The one way the server and its simulated hubs read and write JSON: how outside text is parsed
// (with limits), how values, optionals, lists, maps with text keys and time stamps are written and
// read, how members are found (names match without regard to case, an exact match wins, unknown
// members are ignored) and which values count as empty for keys that are left out when empty.
//
// A type T takes part by offering, in its own namespace, `nlohmann::json ToJson(const T&)` and
// `Status FromJson(const nlohmann::json&, T&)`; `Write`, `Read`, `Put` and `Get` find those by
// argument-dependent lookup and handle bool, numbers, texts, std::optional (and
// std::shared_ptr<const T> like it), std::vector, maps with text keys and system_clock time points
// themselves, nested in any way. An object type's pair is usually two lines:
// `WriteObject("id", x.ID, "icon", OmitEmpty(x.Icon))` and `ReadObject(json, "id", x.ID, "icon",
// x.Icon)`.
//
// Reading never throws: a JSON value of the wrong type is an error whose text names the member
// path ("state: power: expected a boolean, got string"). A failed read may leave `out` partly
// filled; callers drop the value on error. A JSON null reads as "nothing": it empties an optional
// or a container and leaves any other value as it was.
//
// This header includes the whole of <nlohmann/json.hpp>: include it from .cpp files only, while
// headers keep to <nlohmann/json_fwd.hpp>. Stateless functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quorbel::jsontools {

using TimePoint = std::chrono::system_clock::time_point;

// Nesting deeper than this is refused before parsing: no legitimate input comes close.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses outside text: invalid JSON, invalid UTF-8 and nesting beyond kMaxJsonDepth are errors.
Result<nlohmann::json> ParseJson(std::string_view text);

// The member of `object` named `key`: the exactly named one if present, else the first whose name
// equals `key` ignoring ASCII case. Null when absent or when `object` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// How `Put` treats a value that is absent, empty, zero or false: written as it is (an absent
// optional as null), or left out.
enum class WhenEmpty { WriteNull, LeaveOut };

// RFC 3339 in UTC with the fraction of the second to the nanosecond, trailing zeros dropped
// ("2026-12-20T05:50:21.5Z"; no fraction when it is zero).
std::string FormatTime(TimePoint time);
// RFC 3339 with any offset, with or without a fraction (digits beyond nanoseconds are cut).
Result<TimePoint> ParseTime(std::string_view text);

// "expected <what>, got <the JSON type of value>".
Error TypeError(std::string_view expected, const nlohmann::json& value);

// For FromJson of object types: an error unless `value` is an object (or null, which reads as
// nothing).
Status ExpectObject(const nlohmann::json& value);

template <typename T>
struct LeftOutWhenEmpty;

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A value shared between copies of the record that holds it; written and read like an optional.
template <typename T>
struct IsSharedValue : std::false_type {};
template <typename T>
struct IsSharedValue<std::shared_ptr<const T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsTextMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsLeftOutWhenEmpty : std::false_type {};
template <typename T>
struct IsLeftOutWhenEmpty<LeftOutWhenEmpty<T>> : std::true_type {};

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

Result<std::int64_t> ReadSigned(const nlohmann::json& value, std::int64_t lowest,
                                std::int64_t highest);
Result<std::uint64_t> ReadUnsigned(const nlohmann::json& value, std::uint64_t highest);
Error AtIndex(const Error& error, std::size_t index);

}  // namespace detail

// True for what a key "left out when empty" omits: absent optionals, false, zero, empty texts,
// lists and maps. Other values are never empty.
template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (detail::IsOptional<T>::value || detail::IsSharedValue<T>::value) {
    return !value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (detail::kIsText<T>) {
    return std::string_view(value).empty();
  } else if constexpr (detail::IsVector<T>::value || detail::IsTextMap<T>::value) {
    return value.empty();
  } else {
    return false;
  }
}

template <typename T>
nlohmann::json Write(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSharedValue<T>::value) {
    return value ? Write(*value) : nlohmann::json(nullptr);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return nlohmann::json(value);
  } else if constexpr (detail::kIsText<T>) {
    return nlohmann::json(std::string(std::string_view(value)));
  } else if constexpr (detail::IsVector<T>::value) {
    auto array = nlohmann::json::array();
    for (const auto& element : value) array.push_back(Write(element));
    return array;
  } else if constexpr (detail::IsTextMap<T>::value) {
    auto object = nlohmann::json::object();
    for (const auto& [key, element] : value) object[key] = Write(element);
    return object;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return nlohmann::json(FormatTime(value));
  } else {
    return ToJson(value);
  }
}

// Writes `value` as member `key` of `object`, or leaves the key out when the rule says so.
template <typename T>
void Put(nlohmann::json& object, std::string_view key, const T& value,
         WhenEmpty rule = WhenEmpty::WriteNull) {
  if (rule == WhenEmpty::LeaveOut && IsEmpty(value)) return;
  object[std::string(key)] = Write(value);
}

// Marks a member of `WriteObject` as left out when empty.
template <typename T>
struct LeftOutWhenEmpty {
  const T& value;
};

template <typename T>
LeftOutWhenEmpty<T> OmitEmpty(const T& value) {
  return {value};
}

inline void PutEach(nlohmann::json&) {}

// `Put` for each (key, value) pair in turn; a value wrapped in `OmitEmpty` is left out when empty.
template <typename T, typename... Rest>
void PutEach(nlohmann::json& object, std::string_view key, const T& value, const Rest&... rest) {
  if constexpr (detail::IsLeftOutWhenEmpty<T>::value) {
    Put(object, key, value.value, WhenEmpty::LeaveOut);
  } else {
    Put(object, key, value);
  }
  PutEach(object, rest...);
}

// ToJson of an object type in one line: `WriteObject("id", x.ID, "icon", OmitEmpty(x.Icon))`.
template <typename... Pairs>
nlohmann::json WriteObject(const Pairs&... pairs) {
  nlohmann::json object = nlohmann::json::object();
  PutEach(object, pairs...);
  return object;
}

template <typename T>
[[nodiscard]] Status Read(const nlohmann::json& value, T& out) {
  if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Read(value, *out);
  } else if constexpr (detail::IsSharedValue<T>::value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    std::remove_const_t<typename T::element_type> read{};
    if (auto status = Read(value, read); !status) return status;
    out = std::make_shared<const decltype(read)>(std::move(read));
    return {};
  } else if constexpr (detail::IsVector<T>::value || detail::IsTextMap<T>::value) {
    out.clear();
    if (value.is_null()) return {};
    if constexpr (detail::IsVector<T>::value) {
      if (!value.is_array()) return Fail(TypeError("an array", value));
      out.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        typename T::value_type element{};
        if (auto status = Read(value[i], element); !status)
          return Fail(detail::AtIndex(status.error(), i));
        out.push_back(std::move(element));
      }
    } else {
      if (!value.is_object()) return Fail(TypeError("an object", value));
      for (const auto& [key, member] : value.items()) {
        typename T::mapped_type element{};
        if (auto status = Read(member, element); !status) return Fail(status.error().Wrap(key));
        out.emplace(key, std::move(element));
      }
    }
    return {};
  } else if (value.is_null()) {
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return Fail(TypeError("a boolean", value));
    out = value.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto number =
        detail::ReadSigned(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!number) return Fail(number.error());
    out = static_cast<T>(*number);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto number = detail::ReadUnsigned(value, std::numeric_limits<T>::max());
    if (!number) return Fail(number.error());
    out = static_cast<T>(*number);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return Fail(TypeError("a number", value));
    out = value.template get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Fail(TypeError("a string", value));
    out = value.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (!value.is_string()) return Fail(TypeError("a time stamp string", value));
    auto time = ParseTime(value.template get_ref<const std::string&>());
    if (!time) return Fail(time.error());
    out = *time;
    return {};
  } else {
    return FromJson(value, out);
  }
}

// Reads member `key` of `object` (matched ignoring case) into `out`; an absent member leaves
// `out` as it was.
template <typename T>
[[nodiscard]] Status Get(const nlohmann::json& object, std::string_view key, T& out) {
  const nlohmann::json* member = FindMember(object, key);
  if (member == nullptr) return {};
  if (auto status = Read(*member, out); !status) return Fail(status.error().Wrap(key));
  return {};
}

inline Status GetEach(const nlohmann::json&) { return {}; }

// `Get` for each (key, out) pair in turn; the first error ends the reading.
template <typename T, typename... Rest>
[[nodiscard]] Status GetEach(const nlohmann::json& object, std::string_view key, T& out,
                             Rest&... rest) {
  if (auto status = Get(object, key, out); !status) return status;
  return GetEach(object, rest...);
}

// FromJson of an object type in one line: `ExpectObject`, then `GetEach` over the members.
template <typename... Pairs>
[[nodiscard]] Status ReadObject(const nlohmann::json& object, Pairs&... pairs) {
  if (auto status = ExpectObject(object); !status) return status;
  return GetEach(object, pairs...);
}

}  // namespace quorbel::jsontools
