#include "device/pointer.h"

#include <algorithm>
#include <array>
#include <exception>

#include "internal/jsontools/json_fields.h"
#include "platform/log.h"

namespace quorbel::device {
namespace {

// A device holds at most one alias under each of these.
constexpr std::array<std::string_view, 4> exclusivePrefixes{
    "quorbel:name:",
    "quorbel:icon:",
    "quorbel:room:",
    "quorbel:group:",
};

}  // namespace

AliasChange Pointer::AddAlias(const std::string& alias) {
  if (!alias.starts_with(AliasPrefix)) return {};
  if (std::find(Aliases.begin(), Aliases.end(), alias) != Aliases.end()) return {};
  AliasChange change;
  auto prefix = std::find_if(exclusivePrefixes.begin(), exclusivePrefixes.end(),
                             [&](std::string_view p) { return alias.starts_with(p); });
  if (prefix != exclusivePrefixes.end()) {
    auto held = std::find_if(Aliases.begin(), Aliases.end(),
                             [&](const std::string& a) { return a.starts_with(*prefix); });
    if (held != Aliases.end()) {
      change.Displaced = std::move(*held);
      Aliases.erase(held);
    }
  }
  Aliases.push_back(alias);
  std::sort(Aliases.begin(), Aliases.end());
  change.Added = alias;
  return change;
}

bool Pointer::RemoveAlias(std::string_view alias) {
  if (alias.starts_with(NameAliasPrefix)) return false;
  auto held = std::find(Aliases.begin(), Aliases.end(), alias);
  if (held == Aliases.end()) return false;
  Aliases.erase(held);
  return true;
}

bool Pointer::Matches(const PointerMatcher& matcher) const {
  // A failure anywhere ends the whole test as no match, even when a later alias would match.
  try {
    if (matcher.Match(ID)) return true;
    const auto matches = [&](const std::string& name) { return matcher.Match(name); };
    return std::any_of(Aliases.begin(), Aliases.end(), matches) ||
           std::any_of(HubGroups.begin(), HubGroups.end(), matches);
  } catch (const std::exception& failure) {
    platform::LogPrint(std::string("[PANIC] ") + failure.what());
  } catch (...) {
    platform::LogPrint("[PANIC] unknown failure");
  }
  return false;
}

std::optional<std::string_view> Pointer::NameAlias() const {
  auto name = std::find_if(Aliases.begin(), Aliases.end(),
                           [](const std::string& a) { return a.starts_with(NameAliasPrefix); });
  if (name == Aliases.end()) return std::nullopt;
  return *name;
}

nlohmann::json ToJson(const Pointer& pointer) {
  return jsontools::WriteObject("id", pointer.ID, "aliases", pointer.Aliases);
}

Status FromJson(const nlohmann::json& json, Pointer& pointer) {
  return jsontools::ReadObject(json, "id", pointer.ID, "aliases", pointer.Aliases);
}

}  // namespace quorbel::device
