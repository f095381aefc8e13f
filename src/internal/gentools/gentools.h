// Small generic helpers used throughout, for any value type.
//
// Values are copied by assignment, so no helper copies through pointers; an optional field that a
// patch carries is applied with `ApplyUpdate`. The text helpers are in platform/text.h.
// Pure functions; safe from any thread as long as their arguments are not changed meanwhile.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorbel::gentools {

namespace detail {

template <typename Flag>
constexpr std::uint64_t flagBits(const Flag& flag) {
  if constexpr (std::is_enum_v<Flag>) {
    return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<Flag>>(flag));
  } else if constexpr (std::is_integral_v<Flag>) {
    return static_cast<std::uint64_t>(flag);
  } else {
    return static_cast<std::uint64_t>(flag.Bits());
  }
}

std::string flagNames(std::uint64_t value, std::span<const std::uint64_t> flags,
                      std::span<const std::string_view> names);

}  // namespace detail

// "(none)" for no bits; otherwise the names of the set flags, in list order, joined by "|".
// `Flag` is an integer, an enum, or a bit set with Bits(); `names[i]` names `flags[i]`.
template <typename Flag>
std::string FlagString(const Flag& value, std::span<const std::type_identity_t<Flag>> flags,
                       std::span<const std::string_view> names) {
  assert(flags.size() == names.size());
  std::vector<std::uint64_t> bits;
  bits.reserve(flags.size());
  for (const Flag& flag : flags) bits.push_back(detail::flagBits(flag));
  return detail::flagNames(detail::flagBits(value), bits, names);
}

// The slot takes the source's value when it has one; otherwise it stays as it is.
template <typename T>
void ApplyUpdate(std::optional<T>& slot, const std::optional<T>& source) {
  if (source) slot = source;
}

// A copy with room for one more entry where the map kind has a notion of room.
template <typename MapType>
MapType CopyMap(const MapType& source) {
  MapType copy;
  if constexpr (requires { copy.reserve(source.size()); }) copy.reserve(source.size() + 1);
  copy.insert(source.begin(), source.end());
  return copy;
}

// The keys, in the map's own order (no particular order for a hash map).
template <typename MapType>
std::vector<typename MapType::key_type> MapKeys(const MapType& map) {
  std::vector<typename MapType::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// The function's result for each element, in order.
template <typename T, typename Function>
auto Map(const std::vector<T>& list, Function&& function) {
  std::vector<std::decay_t<std::invoke_result_t<Function&, const T&>>> results;
  results.reserve(list.size());
  for (const T& element : list) results.push_back(function(element));
  return results;
}

// All elements, sub-list by sub-list.
template <typename T>
std::vector<T> Flatten(const std::vector<std::vector<T>>& lists) {
  std::vector<T> flat;
  flat.reserve(128);
  for (const auto& list : lists) flat.insert(flat.end(), list.begin(), list.end());
  return flat;
}

template <typename K, typename V>
std::map<K, V> OneItemMap(K key, V value) {
  std::map<K, V> map;
  map.emplace(std::move(key), std::move(value));
  return map;
}

}  // namespace quorbel::gentools
