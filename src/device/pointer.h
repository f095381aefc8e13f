// A device as the resolver knows it (`Pointer`: its ID and its sorted aliases), and the two
// contracts through which other services ask the resolver for devices (`PointerMatcher`,
// `Resolver`).
//
// `Pointer` carries no lock: its owner (the resolver) changes it under its own lock and hands
// out copies. Implementations of `PointerMatcher` and `Resolver` must be safe to call from any
// thread; a matcher is immutable once compiled and may be shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace quorbel::device {

// Every user alias begins with this; the name alias with the longer one.
inline constexpr std::string_view AliasPrefix = "quorbel:";
inline constexpr std::string_view NameAliasPrefix = "quorbel:name:";

class PointerMatcher {
 public:
  virtual ~PointerMatcher() = default;
  virtual bool Match(std::string_view text) const = 0;
};

using PointerMatcherPtr = std::shared_ptr<const PointerMatcher>;

// What `AddAlias` did: the alias added, and the one it displaced (same exclusive prefix).
struct AliasChange {
  std::optional<std::string> Added;
  std::optional<std::string> Displaced;

  bool operator==(const AliasChange&) const = default;
};

struct Pointer {
  std::string ID;
  // Ascending byte order, no duplicates.
  std::vector<std::string> Aliases;
  // The hub's own groups of the device, as its last report named them: matched like aliases,
  // never stored, never changed by alias commands.
  std::vector<std::string> HubGroups{};

  // Adds a "quorbel:" alias not yet held, displacing the alias that shares its exclusive
  // prefix ("quorbel:name:", ":icon:", ":room:", ":group:"); anything else changes nothing.
  AliasChange AddAlias(const std::string& alias);

  // Removes the alias; false when absent or when it is the name alias, which can only be
  // replaced through AddAlias.
  bool RemoveAlias(std::string_view alias);

  // Whether the matcher matches the ID, any alias or any hub group, tried in that order. A failure
  // thrown inside the matcher is logged once as "[PANIC] ..." and makes the whole pointer a
  // non-match.
  bool Matches(const PointerMatcher& matcher) const;

  // The first alias that begins with "quorbel:name:", whole; nullopt when there is none. Points
  // into Aliases.
  std::optional<std::string_view> NameAlias() const;

  bool operator==(const Pointer&) const = default;
};

// {"id", "aliases"}.
nlohmann::json ToJson(const Pointer& pointer);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Pointer& pointer);

// The device registry as other services see it. Called from their worker threads.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // The compiled glob (":" the only separator) for the pattern; a pattern that does not
  // compile is an error, which callers treat as matching nothing.
  virtual Result<PointerMatcherPtr> CompileMatcher(std::string_view pattern) = 0;

  // Copies of every known device that matches the pattern, in the resolver's order.
  virtual std::vector<Pointer> Resolve(std::string_view pattern) = 0;
};

}  // namespace quorbel::device
