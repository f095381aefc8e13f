// Script lines and scripts: the data of what a script does, with their JSON forms.
//
// Plain values, built once and then only read; any thread may read them. JSON reading matches
// member names without regard to case, ignores unknown members and returns errors as values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "services/script/condition.h"

namespace quorbel::script {

struct Line;

// A conditional line.
struct LineIf {
  std::optional<script::Condition> Condition;
  std::vector<Line> Then;
  std::vector<Line> Else;
};

// Assigns an effect to the devices of the current set that `Match` selects ("*": all of them).
struct LineAssign {
  std::string Match;
  EffectPtr Effect;  // null when absent
};

// Sets (or, with an empty value, deletes) a variable in the scope "global", "match" or "devices".
struct LineSet {
  std::string Scope;
  std::string Key;
  std::string Value;
};

// Runs `Then` over the devices of the current set that `Match` selects.
struct LineSelect {
  std::string Match;
  std::vector<Line> Then;
};

// Exactly one kind is meant to be present; the first in the order If, Assign, Set, Select is the
// one that runs, and a line with none does nothing.
struct Line {
  std::optional<LineIf> If;
  std::optional<LineAssign> Assign;
  std::optional<LineSet> Set;
  std::optional<LineSelect> Select;
};

struct Script {
  std::string Name;
  std::vector<Line> Lines;
};

nlohmann::json ToJson(const Line& line);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Line& line);

// A list of lines: written as an array, read from an array or null (an empty list).
nlohmann::json ToJson(const std::vector<Line>& lines);
[[nodiscard]] Status FromJson(const nlohmann::json& json, std::vector<Line>& lines);

nlohmann::json ToJson(const Script& script);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Script& script);

}  // namespace quorbel::script
