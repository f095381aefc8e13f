#include "services/script/line.h"

#include <fmt/format.h>

#include "commands/text_limits.h"
#include "device/moved_hub.h"
#include "effects/effects.h"
#include "effects/serializable.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::script {
namespace {

using jsontools::Get;
using jsontools::Put;
using jsontools::WhenEmpty;
using nlohmann::json;

json toJson(const LineIf& line) {
  json object = json::object();
  Put(object, "condition", line.Condition, WhenEmpty::LeaveOut);
  Put(object, "then", line.Then, WhenEmpty::LeaveOut);
  Put(object, "else", line.Else, WhenEmpty::LeaveOut);
  return object;
}

json toJson(const LineAssign& line) {
  json object = json::object();
  Put(object, "match", line.Match, WhenEmpty::LeaveOut);
  object["effect"] = line.Effect ? effects::ToJson(line.Effect) : json(nullptr);
  return object;
}

json toJson(const LineSet& line) {
  json object = json::object();
  Put(object, "scope", line.Scope);
  Put(object, "key", line.Key);
  Put(object, "value", line.Value);
  return object;
}

json toJson(const LineSelect& line) {
  json object = json::object();
  Put(object, "match", line.Match);
  Put(object, "then", line.Then);
  return object;
}

Status fromJson(const json& object, LineIf& line) {
  return jsontools::GetEach(object, "condition", line.Condition, "then", line.Then, "else",
                            line.Else);
}

Status fromJson(const json& object, LineAssign& line) {
  if (auto status = Get(object, "match", line.Match); !status) return status;
  const json* effect = jsontools::FindMember(object, "effect");
  // null is how a line without an effect is written, so it reads back as that line (which does
  // nothing) instead of making the whole stored script unreadable.
  if (effect == nullptr || effect->is_null()) return {};
  if (auto status = effects::FromJson(*effect, line.Effect); !status) {
    return Fail(status.error().Wrap("effect"));
  }
  return {};
}

Status fromJson(const json& object, LineSet& line) {
  return jsontools::GetEach(object, "scope", line.Scope, "key", line.Key, "value", line.Value);
}

Status fromJson(const json& object, LineSelect& line) {
  return jsontools::GetEach(object, "match", line.Match, "then", line.Then);
}

// Reads an optional line kind: absent or null leaves it absent.
template <typename Kind>
Status getKind(const json& object, std::string_view key, std::optional<Kind>& out) {
  const json* value = jsontools::FindMember(object, key);
  if (value == nullptr || value->is_null()) return {};
  Status status = jsontools::ExpectObject(*value);
  if (status) status = fromJson(*value, out.emplace());
  if (!status) return Fail(status.error().Wrap(key));
  return {};
}

template <typename Kind>
void putKind(json& object, std::string_view key, const std::optional<Kind>& kind) {
  if (kind) object[std::string(key)] = toJson(*kind);
}

}  // namespace

std::vector<Line> MovedLines(std::span<const Line> lines, std::string_view from,
                             std::string_view to) {
  std::vector<Line> moved(lines.begin(), lines.end());
  for (Line& line : moved) {
    if (line.If) {
      line.If->Then = MovedLines(line.If->Then, from, to);
      line.If->Else = MovedLines(line.If->Else, from, to);
    }
    if (line.Assign) line.Assign->Match = device::MovedPattern(line.Assign->Match, from, to);
    if (line.Select) {
      line.Select->Match = device::MovedPattern(line.Select->Match, from, to);
      line.Select->Then = MovedLineList(line.Select->Then, from, to);
    }
  }
  return moved;
}

LineList MovedLineList(const LineList& lines, std::string_view from, std::string_view to) {
  if (!lines) return std::nullopt;
  return MovedLines(std::span<const Line>(*lines), from, to);
}

json ToJson(const Line& line) {
  json object = json::object();
  putKind(object, "if", line.If);
  putKind(object, "assign", line.Assign);
  putKind(object, "set", line.Set);
  putKind(object, "select", line.Select);
  return object;
}

Status FromJson(const json& value, Line& line) {
  Status status = jsontools::ExpectObject(value);
  if (status) status = getKind(value, "if", line.If);
  if (status) status = getKind(value, "assign", line.Assign);
  if (status) status = getKind(value, "set", line.Set);
  if (status) status = getKind(value, "select", line.Select);
  return status;
}

std::span<const Line> LinesOf(const LineList& lines) {
  if (!lines) return {};
  return *lines;
}

json ToJson(const LineList& lines) { return jsontools::Write(lines); }

Status CheckInput(std::string_view field, std::span<const Line> lines) {
  using commands::kLongTextLimit;
  using commands::kNameLimit;
  using commands::kPatternLimit;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const Line& line = lines[index];
    const std::string at = fmt::format("{}[{}].", field, index);
    Status fits;
    auto text = [&](const char* member, std::string_view value, commands::TextLimit limit) {
      if (fits) fits = commands::CheckLength(at + member, value, limit);
    };
    auto nested = [&](const char* member, std::span<const Line> then) {
      if (fits) fits = CheckInput(at + member, then);
    };
    if (line.If) {
      if (const auto& condition = line.If->Condition) {
        text("if.condition.key", condition->Key, kNameLimit);
        text("if.condition.value", condition->Value, kLongTextLimit);
      }
      nested("if.then", line.If->Then);
      nested("if.else", line.If->Else);
    }
    if (line.Assign) {
      text("assign.match", line.Assign->Match, kPatternLimit);
      if (fits) fits = effects::CheckInput(at + "assign.effect", line.Assign->Effect);
    }
    if (line.Set) {
      text("set.key", line.Set->Key, kNameLimit);
      text("set.value", line.Set->Value, kLongTextLimit);
    }
    if (line.Select) {
      text("select.match", line.Select->Match, kPatternLimit);
      nested("select.then", LinesOf(line.Select->Then));
    }
    if (!fits) return fits;
  }
  return {};
}

Status FromJson(const json& value, LineList& lines) { return jsontools::Read(value, lines); }

json ToJson(const Script& script) {
  json object = json::object();
  Put(object, "name", script.Name, WhenEmpty::LeaveOut);
  Put(object, "lines", script.Lines, WhenEmpty::LeaveOut);
  return object;
}

Status FromJson(const json& value, Script& script) {
  return jsontools::ReadObject(value, "name", script.Name, "lines", script.Lines);
}

}  // namespace quorbel::script
