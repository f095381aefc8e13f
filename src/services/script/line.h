// Script lines and scripts: the data of what a script does, with their JSON forms.
//
// Plain values, built once and then only read; any thread may read them. JSON reading matches
// member names without regard to case, ignores unknown members and returns errors as values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "services/script/condition.h"

namespace quorbel::script {

struct Line;

// A list of lines where its key is always written: absent (JSON null) and empty ([]) are kept
// apart, so that what a client sent comes back as it was. Both run nothing.
using LineList = std::optional<std::vector<Line>>;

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
  LineList Then;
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

// The lines of a list; none when it is absent.
std::span<const Line> LinesOf(const LineList& lines);

// Nothing when every text of the lines fits where the database keeps it (a variable's name and
// value, a pattern) and every effect is one a client may give; otherwise an error naming the first
// misfit by its path below `field`: "updateScript.lines[2].set.value is longer than 65535 bytes".
// The lines are stored as one document, so a text that cannot be kept would fail only later,
// when the line runs.
[[nodiscard]] Status CheckInput(std::string_view field, std::span<const Line> lines);

// The lines with every match pattern that names a moved hub naming its new ID
// (device::MovedPattern), at every depth.
std::vector<Line> MovedLines(std::span<const Line> lines, std::string_view from,
                             std::string_view to);
LineList MovedLineList(const LineList& lines, std::string_view from, std::string_view to);

nlohmann::json ToJson(const Line& line);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Line& line);

// A list of lines: null when absent, otherwise an array (empty included); read alike.
nlohmann::json ToJson(const LineList& lines);
[[nodiscard]] Status FromJson(const nlohmann::json& json, LineList& lines);

nlohmann::json ToJson(const Script& script);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Script& script);

}  // namespace quorbel::script
