// The fixed set of named statements over the eight tables: one row record per table, one
// parameter record per statement with many arguments, one operation per statement.
//
// Each operation sends its statement text as it stands (leading "-- name:" comment included) with
// its arguments bound as parameters, under the given context, and returns the database error
// unchanged: it neither logs, nor retries, nor wraps. "List" operations return every row in the
// order the server gives (only ListDeviceAssignments orders: oldest first); a row that cannot be
// read fails the whole list (a UUID column, stored as its canonical text, must read as a UUID).
//
// Thread-safety: as the pool's; a Queries holds only a reference to a pool that must outlive it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace quorbel::platform::mysql {
class Pool;
}

namespace quorbel::mysqlgen {

using platform::Context;
using platform::Uuid;
using DateTime = std::chrono::system_clock::time_point;

// JSON texts are stored and handed back unread.
using RawJson = std::string;

struct DeviceAlias {
  std::string ID;
  std::string Alias;
  bool operator==(const DeviceAlias&) const = default;
};

struct DeviceAuth {
  std::string ID;
  std::string ApiKey;
  RawJson Extras;
  bool operator==(const DeviceAuth&) const = default;
};

struct DeviceInfo {
  std::string ID;
  std::string Kind;
  RawJson Data;
  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceAssignment {
  Uuid ID;
  DateTime CreatedDate;
  std::string Match;
  RawJson Effect;
  bool operator==(const DeviceAssignment&) const = default;
};

// Who made an assignment; a table apart, so that a database made before it existed still lists
// its assignments.
struct DeviceAssignmentOrigin {
  Uuid ID;
  std::string Origin;
  bool operator==(const DeviceAssignmentOrigin&) const = default;
};

struct Script {
  std::string Name;
  RawJson Data;
  bool operator==(const Script&) const = default;
};

// Fields in result-column order: the name comes last.
struct ScriptTrigger {
  Uuid ID;
  std::string Event;
  std::string DeviceMatch;
  std::string Parameter;
  std::string ScriptTarget;
  std::string ScriptName;
  RawJson ScriptPre;
  RawJson ScriptPost;
  std::string Name;
  bool operator==(const ScriptTrigger&) const = default;
};

struct ScriptVariable {
  std::string Scope;
  std::string Name;
  std::string Value;
  bool operator==(const ScriptVariable&) const = default;
};

// The arguments come in the order of the record's fields.
using ReplaceDeviceAssignmentParams = DeviceAssignment;

struct ReplaceScriptTriggerParams {
  Uuid ID;
  std::string Name;
  std::string Event;
  std::string DeviceMatch;
  std::string Parameter;
  std::string ScriptTarget;
  std::string ScriptName;
  RawJson ScriptPre;
  RawJson ScriptPost;
};

// What a hub's move changes, stored as one transaction (Queries::MoveHub): every row of the
// device tables whose ID is the hub's or one behind it takes the new hub ID (rows already there
// under the new IDs give way), and the rows that name the hub in their patterns are stored anew.
struct HubMove {
  std::string From;
  std::string To;
  std::vector<std::pair<Uuid, std::string>> AssignmentMatches;  // by assignment ID
  std::vector<Script> Scripts;
  std::vector<ReplaceScriptTriggerParams> Triggers;
  std::vector<ScriptVariable> VariablesGone;  // removed before VariablesNew are stored
  std::vector<ScriptVariable> VariablesNew;
};

class Queries {
 public:
  explicit Queries(platform::mysql::Pool& pool) : db(pool) {}

  [[nodiscard]] Result<std::vector<DeviceAlias>> ListDeviceAliases(const Context& context);
  // Inserting a pair that exists changes nothing and is no error.
  [[nodiscard]] Status InsertDeviceAlias(const Context& context, std::string_view id,
                                         std::string_view alias);
  [[nodiscard]] Status DeleteDeviceAlias(const Context& context, std::string_view id,
                                         std::string_view alias);
  [[nodiscard]] Status DeleteDeviceAliasByID(const Context& context, std::string_view id);
  // `pattern` is a LIKE pattern (see SubDevicePattern).
  [[nodiscard]] Status DeleteDeviceAliasByIDLike(const Context& context, std::string_view pattern);

  [[nodiscard]] Result<std::vector<DeviceAuth>> ListDeviceAuth(const Context& context);
  [[nodiscard]] Status ReplaceDeviceAuth(const Context& context, std::string_view id,
                                         std::string_view apiKey, std::string_view extras);
  [[nodiscard]] Status DeleteDeviceAuth(const Context& context, std::string_view id);
  // `pattern` is a LIKE pattern (see SubDevicePattern).
  [[nodiscard]] Status DeleteDeviceAuthByIDLike(const Context& context, std::string_view pattern);

  [[nodiscard]] Result<std::vector<DeviceInfo>> ListDeviceInfos(const Context& context);
  [[nodiscard]] Status ReplaceDeviceInfo(const Context& context, std::string_view id,
                                         std::string_view kind, std::string_view data);
  [[nodiscard]] Status DeleteDeviceInfoByID(const Context& context, std::string_view id);
  // `pattern` is a LIKE pattern (see SubDevicePattern).
  [[nodiscard]] Status DeleteDeviceInfoByIDLike(const Context& context, std::string_view pattern);

  [[nodiscard]] Result<std::vector<DeviceAssignment>> ListDeviceAssignments(const Context& context);
  [[nodiscard]] Status ReplaceDeviceAssignment(const Context& context,
                                               const ReplaceDeviceAssignmentParams& params);
  [[nodiscard]] Status DeleteDeviceAssignment(const Context& context, const Uuid& id);
  // Changes only the match, so the assignment keeps its place in the order.
  [[nodiscard]] Status UpdateDeviceAssignmentMatch(const Context& context, const Uuid& id,
                                                   std::string_view match);

  [[nodiscard]] Result<std::vector<DeviceAssignmentOrigin>> ListDeviceAssignmentOrigins(
      const Context& context);
  [[nodiscard]] Status ReplaceDeviceAssignmentOrigin(const Context& context, const Uuid& id,
                                                     std::string_view origin);
  [[nodiscard]] Status DeleteDeviceAssignmentOrigin(const Context& context, const Uuid& id);

  [[nodiscard]] Result<std::vector<Script>> ListScripts(const Context& context);
  [[nodiscard]] Status SaveScript(const Context& context, std::string_view name,
                                  std::string_view data);
  [[nodiscard]] Status DeleteScript(const Context& context, std::string_view name);

  [[nodiscard]] Result<std::vector<ScriptTrigger>> ListScriptTriggers(const Context& context);
  [[nodiscard]] Status ReplaceScriptTrigger(const Context& context,
                                            const ReplaceScriptTriggerParams& params);
  [[nodiscard]] Status DeleteScriptTrigger(const Context& context, const Uuid& id);

  [[nodiscard]] Result<std::vector<ScriptVariable>> ListScriptVariables(const Context& context);
  [[nodiscard]] Status UpdateScriptVariables(const Context& context, std::string_view scope,
                                             std::string_view name, std::string_view value);

  // All of the move, or (on the first failure) nothing of it.
  [[nodiscard]] Status MoveHub(const Context& context, const HubMove& move);

 private:
  platform::mysql::Pool& db;
};

// The LIKE pattern for the IDs that begin with `id` and ":": "%", "_" and "\" of the ID escaped.
std::string SubDevicePattern(std::string_view id);

}  // namespace quorbel::mysqlgen
