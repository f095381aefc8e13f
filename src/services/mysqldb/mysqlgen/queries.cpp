#include "services/mysqldb/mysqlgen/queries.h"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "platform/mysql/mysql_pool.h"

namespace quorbel::mysqlgen {
namespace {

using platform::mysql::Row;
using platform::mysql::Value;

constexpr std::string_view kListDeviceAliases =
    "-- name: ListDeviceAliases :many\nSELECT id, alias\nFROM device_alias\n";
constexpr std::string_view kInsertDeviceAlias =
    "-- name: InsertDeviceAlias :exec\nINSERT INTO device_alias (id, alias)\nVALUES (?, ?)\n"
    "ON DUPLICATE KEY UPDATE alias=alias\n";
constexpr std::string_view kDeleteDeviceAlias =
    "-- name: DeleteDeviceAlias :exec\nDELETE\nFROM device_alias\nWHERE id = ?\n  AND alias = ?\n";
constexpr std::string_view kDeleteDeviceAliasByID =
    "-- name: DeleteDeviceAliasByID :exec\nDELETE\nFROM device_alias\nWHERE id = ?\n";
constexpr std::string_view kDeleteDeviceAliasByIDLike =
    "-- name: DeleteDeviceAliasByIDLike :exec\nDELETE\nFROM device_alias\nWHERE id LIKE ?\n";
constexpr std::string_view kListDeviceAuth =
    "-- name: ListDeviceAuth :many\nSELECT id, api_key, extras\nFROM device_auth\n";
constexpr std::string_view kReplaceDeviceAuth =
    "-- name: ReplaceDeviceAuth :exec\nREPLACE INTO device_auth (id, api_key, extras)\nVALUES (?, "
    "?, ?)\n";
constexpr std::string_view kDeleteDeviceAuth =
    "-- name: DeleteDeviceAuth :exec\nDELETE\nFROM device_auth\nWHERE id = ?\n";
constexpr std::string_view kDeleteDeviceAuthByIDLike =
    "-- name: DeleteDeviceAuthByIDLike :exec\nDELETE\nFROM device_auth\nWHERE id LIKE ?\n";
constexpr std::string_view kListDeviceInfos =
    "-- name: ListDeviceInfos :many\nSELECT id, kind, data\nFROM device_info\n";
constexpr std::string_view kReplaceDeviceInfo =
    "-- name: ReplaceDeviceInfo :exec\nREPLACE INTO device_info (id, kind, data)\nVALUES (?, ?, "
    "?)\n";
constexpr std::string_view kDeleteDeviceInfoByID =
    "-- name: DeleteDeviceInfoByID :exec\nDELETE\nFROM device_info\nWHERE id = ?\n";
constexpr std::string_view kDeleteDeviceInfoByIDLike =
    "-- name: DeleteDeviceInfoByIDLike :exec\nDELETE\nFROM device_info\nWHERE id LIKE ?\n";
constexpr std::string_view kListDeviceAssignments =
    "-- name: ListDeviceAssignments :many\nSELECT id, created_date, `match`, effect\nFROM "
    "device_assignment\n"
    "ORDER BY created_date\n";
constexpr std::string_view kReplaceDeviceAssignment =
    "-- name: ReplaceDeviceAssignment :exec\nREPLACE INTO device_assignment (id, created_date, "
    "`match`, effect)\n"
    "VALUES (?, ?, ?, ?)\n";
constexpr std::string_view kDeleteDeviceAssignment =
    "-- name: DeleteDeviceAssignment :exec\nDELETE\nFROM device_assignment\nWHERE id = ?\n";
constexpr std::string_view kUpdateDeviceAssignmentMatch =
    "-- name: UpdateDeviceAssignmentMatch :exec\nUPDATE device_assignment\nSET `match` = ?\nWHERE "
    "id = ?\n";
constexpr std::string_view kListDeviceAssignmentOrigins =
    "-- name: ListDeviceAssignmentOrigins :many\nSELECT id, origin\nFROM "
    "device_assignment_origin\n";
constexpr std::string_view kReplaceDeviceAssignmentOrigin =
    "-- name: ReplaceDeviceAssignmentOrigin :exec\nREPLACE INTO device_assignment_origin (id, "
    "origin)\nVALUES (?, ?)\n";
constexpr std::string_view kDeleteDeviceAssignmentOrigin =
    "-- name: DeleteDeviceAssignmentOrigin :exec\nDELETE\nFROM device_assignment_origin\nWHERE id "
    "= ?\n";
constexpr std::string_view kListScripts =
    "-- name: ListScripts :many\nSELECT name, data FROM script\n";
constexpr std::string_view kSaveScript =
    "-- name: SaveScript :exec\nREPLACE INTO script (name, data) VALUES (?, ?)\n";
constexpr std::string_view kDeleteScript =
    "-- name: DeleteScript :exec\nDELETE FROM script WHERE name = ?\n";
constexpr std::string_view kListScriptTriggers =
    "-- name: ListScriptTriggers :many\nSELECT id, event, device_match, parameter, script_target, "
    "script_name, "
    "script_pre, script_post, name FROM script_trigger\n";
constexpr std::string_view kReplaceScriptTrigger =
    "-- name: ReplaceScriptTrigger :exec\nREPLACE INTO script_trigger (id, name, event, "
    "device_match, parameter, "
    "script_target, script_name, script_pre, script_post)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n";
constexpr std::string_view kDeleteScriptTrigger =
    "-- name: DeleteScriptTrigger :exec\nDELETE FROM script_trigger WHERE id = ?\n";
constexpr std::string_view kListScriptVariables =
    "-- name: ListScriptVariables :many\nSELECT scope, name, value FROM script_variable\n";
constexpr std::string_view kUpdateScriptVariables =
    "-- name: UpdateScriptVariables :exec\nREPLACE INTO script_variable (scope, name, value) "
    "VALUES (?, ?, ?)\n";

constexpr std::string_view kDeleteScriptVariable =
    "-- name: DeleteScriptVariable :exec\nDELETE FROM script_variable WHERE scope = ? AND name = "
    "?\n";
// The device tables whose rows a hub's move takes along, each keyed by its `id` column.
constexpr std::string_view kDeviceTables[] = {"device_alias", "device_auth", "device_info"};

Value text(std::string_view value) { return std::string(value); }
Value text(const Uuid& id) { return id.String(); }

// Reads the columns of one row in select-list order; the first column that does not fit its
// field stops the reading and names itself.
class RowReader {
 public:
  explicit RowReader(Row& read) : row(read) {}

  void operator()(std::string& field) {
    if (auto* value = next<std::string>("text")) field = std::move(*value);
  }
  void operator()(DateTime& field) {
    if (auto* value = next<DateTime>("date-time")) field = *value;
  }
  void operator()(Uuid& field) {
    if (auto* value = next<std::string>("text")) {
      auto parsed = Uuid::Parse(*value);
      if (parsed) {
        field = *parsed;
      } else {
        error = Error(fmt::format("cannot read column {} as a UUID: \"{}\"", index - 1, *value));
      }
    }
  }
  Status Done() const {
    if (error) return Fail(*error);
    if (index != row.size())
      return Fail(fmt::format("row has {} columns, {} expected", row.size(), index));
    return {};
  }

 private:
  template <typename T>
  T* next(const char* kind) {
    if (error) return nullptr;
    std::size_t column = index++;
    T* value = column < row.size() ? std::get_if<T>(&row[column]) : nullptr;
    if (value == nullptr) error = Error(fmt::format("cannot read column {} as {}", column, kind));
    return value;
  }

  Row& row;
  std::size_t index = 0;
  std::optional<Error> error;
};

// The fields of each record in result-column order.
auto columns(DeviceAlias& r) { return std::tie(r.ID, r.Alias); }
auto columns(DeviceAuth& r) { return std::tie(r.ID, r.ApiKey, r.Extras); }
auto columns(DeviceInfo& r) { return std::tie(r.ID, r.Kind, r.Data); }
auto columns(DeviceAssignment& r) { return std::tie(r.ID, r.CreatedDate, r.Match, r.Effect); }
auto columns(DeviceAssignmentOrigin& r) { return std::tie(r.ID, r.Origin); }
auto columns(Script& r) { return std::tie(r.Name, r.Data); }
auto columns(ScriptTrigger& r) {
  return std::tie(r.ID, r.Event, r.DeviceMatch, r.Parameter, r.ScriptTarget, r.ScriptName,
                  r.ScriptPre, r.ScriptPost, r.Name);
}
auto columns(ScriptVariable& r) { return std::tie(r.Scope, r.Name, r.Value); }

template <typename Record>
Result<std::vector<Record>> many(platform::mysql::Pool& db, const Context& context,
                                 std::string_view statement) {
  auto rows = db.Query(context, statement, {});
  if (!rows) return Fail(rows.error());
  std::vector<Record> records(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    RowReader reader((*rows)[i]);
    std::apply([&](auto&... field) { (reader(field), ...); }, columns(records[i]));
    if (auto read = reader.Done(); !read) return Fail(read.error());
  }
  return records;
}

}  // namespace

Result<std::vector<DeviceAlias>> Queries::ListDeviceAliases(const Context& context) {
  return many<DeviceAlias>(db, context, kListDeviceAliases);
}

Status Queries::InsertDeviceAlias(const Context& context, std::string_view id,
                                  std::string_view alias) {
  return db.Exec(context, kInsertDeviceAlias, {text(id), text(alias)});
}

Status Queries::DeleteDeviceAlias(const Context& context, std::string_view id,
                                  std::string_view alias) {
  return db.Exec(context, kDeleteDeviceAlias, {text(id), text(alias)});
}

Status Queries::DeleteDeviceAliasByID(const Context& context, std::string_view id) {
  return db.Exec(context, kDeleteDeviceAliasByID, {text(id)});
}

Status Queries::DeleteDeviceAliasByIDLike(const Context& context, std::string_view pattern) {
  return db.Exec(context, kDeleteDeviceAliasByIDLike, {text(pattern)});
}

Result<std::vector<DeviceAuth>> Queries::ListDeviceAuth(const Context& context) {
  return many<DeviceAuth>(db, context, kListDeviceAuth);
}

Status Queries::ReplaceDeviceAuth(const Context& context, std::string_view id,
                                  std::string_view apiKey, std::string_view extras) {
  return db.Exec(context, kReplaceDeviceAuth, {text(id), text(apiKey), text(extras)});
}

Status Queries::DeleteDeviceAuth(const Context& context, std::string_view id) {
  return db.Exec(context, kDeleteDeviceAuth, {text(id)});
}

Status Queries::DeleteDeviceAuthByIDLike(const Context& context, std::string_view pattern) {
  return db.Exec(context, kDeleteDeviceAuthByIDLike, {text(pattern)});
}

Result<std::vector<DeviceInfo>> Queries::ListDeviceInfos(const Context& context) {
  return many<DeviceInfo>(db, context, kListDeviceInfos);
}

Status Queries::ReplaceDeviceInfo(const Context& context, std::string_view id,
                                  std::string_view kind, std::string_view data) {
  return db.Exec(context, kReplaceDeviceInfo, {text(id), text(kind), text(data)});
}

Status Queries::DeleteDeviceInfoByID(const Context& context, std::string_view id) {
  return db.Exec(context, kDeleteDeviceInfoByID, {text(id)});
}

Status Queries::DeleteDeviceInfoByIDLike(const Context& context, std::string_view pattern) {
  return db.Exec(context, kDeleteDeviceInfoByIDLike, {text(pattern)});
}

Result<std::vector<DeviceAssignment>> Queries::ListDeviceAssignments(const Context& context) {
  return many<DeviceAssignment>(db, context, kListDeviceAssignments);
}

Status Queries::ReplaceDeviceAssignment(const Context& context,
                                        const ReplaceDeviceAssignmentParams& params) {
  return db.Exec(context, kReplaceDeviceAssignment,
                 {text(params.ID), params.CreatedDate, params.Match, params.Effect});
}

Status Queries::DeleteDeviceAssignment(const Context& context, const Uuid& id) {
  return db.Exec(context, kDeleteDeviceAssignment, {text(id)});
}

Status Queries::UpdateDeviceAssignmentMatch(const Context& context, const Uuid& id,
                                            std::string_view match) {
  return db.Exec(context, kUpdateDeviceAssignmentMatch, {text(match), text(id)});
}

Result<std::vector<DeviceAssignmentOrigin>> Queries::ListDeviceAssignmentOrigins(
    const Context& context) {
  return many<DeviceAssignmentOrigin>(db, context, kListDeviceAssignmentOrigins);
}

Status Queries::ReplaceDeviceAssignmentOrigin(const Context& context, const Uuid& id,
                                              std::string_view origin) {
  return db.Exec(context, kReplaceDeviceAssignmentOrigin, {text(id), text(origin)});
}

Status Queries::DeleteDeviceAssignmentOrigin(const Context& context, const Uuid& id) {
  return db.Exec(context, kDeleteDeviceAssignmentOrigin, {text(id)});
}

Result<std::vector<Script>> Queries::ListScripts(const Context& context) {
  return many<Script>(db, context, kListScripts);
}

Status Queries::SaveScript(const Context& context, std::string_view name, std::string_view data) {
  return db.Exec(context, kSaveScript, {text(name), text(data)});
}

Status Queries::DeleteScript(const Context& context, std::string_view name) {
  return db.Exec(context, kDeleteScript, {text(name)});
}

Result<std::vector<ScriptTrigger>> Queries::ListScriptTriggers(const Context& context) {
  return many<ScriptTrigger>(db, context, kListScriptTriggers);
}

Status Queries::ReplaceScriptTrigger(const Context& context,
                                     const ReplaceScriptTriggerParams& params) {
  return db.Exec(context, kReplaceScriptTrigger,
                 {text(params.ID), params.Name, params.Event, params.DeviceMatch, params.Parameter,
                  params.ScriptTarget, params.ScriptName, params.ScriptPre, params.ScriptPost});
}

Status Queries::DeleteScriptTrigger(const Context& context, const Uuid& id) {
  return db.Exec(context, kDeleteScriptTrigger, {text(id)});
}

Result<std::vector<ScriptVariable>> Queries::ListScriptVariables(const Context& context) {
  return many<ScriptVariable>(db, context, kListScriptVariables);
}

Status Queries::UpdateScriptVariables(const Context& context, std::string_view scope,
                                      std::string_view name, std::string_view value) {
  return db.Exec(context, kUpdateScriptVariables, {text(scope), text(name), text(value)});
}

Status Queries::MoveHub(const Context& context, const HubMove& move) {
  using platform::mysql::Statement;
  std::vector<Statement> statements;
  for (std::string_view table : kDeviceTables) {
    statements.push_back({fmt::format("DELETE FROM {} WHERE id = ? OR id LIKE ?", table),
                          {text(move.To), SubDevicePattern(move.To)}});
    // SUBSTRING counts from 1: the rest of the ID after the hub's own.
    statements.push_back(
        {fmt::format("UPDATE {} SET id = CONCAT(?, SUBSTRING(id, ?)) WHERE id = ? OR id LIKE ?",
                     table),
         {text(move.To), static_cast<std::int64_t>(move.From.size() + 1), text(move.From),
          SubDevicePattern(move.From)}});
  }
  for (const auto& [id, match] : move.AssignmentMatches) {
    statements.push_back({std::string(kUpdateDeviceAssignmentMatch), {text(match), text(id)}});
  }
  for (const Script& script : move.Scripts) {
    statements.push_back({std::string(kSaveScript), {text(script.Name), text(script.Data)}});
  }
  for (const ReplaceScriptTriggerParams& trigger : move.Triggers) {
    statements.push_back(
        {std::string(kReplaceScriptTrigger),
         {text(trigger.ID), text(trigger.Name), text(trigger.Event), text(trigger.DeviceMatch),
          text(trigger.Parameter), text(trigger.ScriptTarget), text(trigger.ScriptName),
          text(trigger.ScriptPre), text(trigger.ScriptPost)}});
  }
  for (const ScriptVariable& variable : move.VariablesGone) {
    statements.push_back(
        {std::string(kDeleteScriptVariable), {text(variable.Scope), text(variable.Name)}});
  }
  for (const ScriptVariable& variable : move.VariablesNew) {
    statements.push_back({std::string(kUpdateScriptVariables),
                          {text(variable.Scope), text(variable.Name), text(variable.Value)}});
  }
  return db.ExecAll(context, statements);
}

std::string SubDevicePattern(std::string_view id) {
  std::string pattern;
  pattern.reserve(id.size() + 4);
  for (char c : id) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += ":%";
  return pattern;
}

}  // namespace quorbel::mysqlgen
