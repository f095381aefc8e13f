#include "services/mysqldb/database.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "device/moved_hub.h"
#include "effects/serializable.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/started.h"
#include "internal/jsontools/json_fields.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/script/commands.h"
#include "services/script/line.h"
#include "services/script/variables.h"

namespace quorbel::mysqldb {
namespace {

using namespace std::chrono_literals;
using platform::Context;

constexpr auto kEventDeadline = 5s;
constexpr auto kCommandDeadline = 500ms;
constexpr auto kReplayDeadline = 90s;

constexpr std::string_view kHardwareStateKind = "hardware_state";
constexpr std::string_view kHardwareMetadataKind = "hardware_metadata";

// JSON text as stored; a text that cannot be encoded (invalid UTF-8) is an error, not an exception.
Result<std::string> jsonText(const nlohmann::json& json) {
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& failure) {
    return Fail(failure.what());
  }
}

template <typename T>
Result<T> readJson(std::string_view text) {
  // EffectPtr's reader lives apart from the Effect type, out of reach of argument-dependent lookup.
  using effects::FromJson;
  auto json = jsontools::ParseJson(text);
  if (!json) return Fail(json.error());
  T value{};
  if (auto read = FromJson(*json, value); !read) return Fail(read.error());
  return value;
}

// Lines as stored, naming a moved hub's new ID; nothing when they name none of it.
Result<std::optional<std::string>> movedLines(std::string_view stored, std::string_view from,
                                              std::string_view to) {
  auto lines = readJson<script::LineList>(stored);
  if (!lines) return Fail(lines.error());
  auto text = jsonText(ToJson(script::MovedLineList(*lines, from, to)));
  if (!text) return Fail(text.error());
  if (*text == jsonText(ToJson(*lines)).value_or("")) return std::optional<std::string>();
  return std::optional(std::move(*text));
}

WriteKey row(std::string table, std::string id, std::string detail = "") {
  return {std::move(table), WriteKey::Rows::One, std::move(id), std::move(detail)};
}

class database final : public Database {
 public:
  database(std::unique_ptr<platform::mysql::Pool> pool, std::size_t backlogLimit)
      : db(std::move(pool)),
        queries(*db),
        writer(backlogLimit, [this](const Context& context) { return db->Ping(context); }) {}

  bool Active() const override { return true; }

  Writer::Drained Drain(platform::Clock::time_point deadline) override {
    return writer.Drain(deadline);
  }

  Writer::Reachability Reached() const override { return writer.Reached(); }

  void HandleEvent(EventBus* bus, const EventPtr& event) override {
    if (As<events::Started>(event)) {
      replay(*bus);
      return;
    }
    if (auto* added = As<events::AliasAdded>(event)) {
      write(
          *bus, row("device_alias", added->ID, added->Alias), kEventDeadline,
          [this, id = added->ID, alias = added->Alias](const Context& context) {
            return queries.InsertDeviceAlias(context, id, alias);
          },
          "database_could_not_save_alias", "");
    } else if (auto* removed = As<events::AliasRemoved>(event)) {
      write(
          *bus, row("device_alias", removed->ID, removed->Alias), kEventDeadline,
          [this, id = removed->ID, alias = removed->Alias](const Context& context) {
            return queries.DeleteDeviceAlias(context, id, alias);
          },
          "database_could_not_remove_alias", "");
    } else if (auto* accepted = As<events::DeviceAccepted>(event)) {
      saveAuth(*bus, *accepted);
    } else if (auto* state = As<events::HardwareState>(event)) {
      saveReport(*bus, *state, stateCodes);
    } else if (auto* metadata = As<events::HardwareMetadata>(event)) {
      saveReport(*bus, *metadata, metadataCodes);
    } else if (auto* created = As<events::AssignmentCreated>(event)) {
      saveAssignment(*bus, *created);
    } else if (auto* narrowed = As<events::AssignmentNarrowed>(event)) {
      // Only the match changes, keyed apart from the whole row: the row's newest write, whatever
      // it is, still goes too.
      write(
          *bus, row("device_assignment", narrowed->ID.String(), "match"), kEventDeadline,
          [this, id = narrowed->ID, match = narrowed->Match](const Context& context) {
            return queries.UpdateDeviceAssignmentMatch(context, id, match);
          },
          "database_could_not_save_assignment", "");
    } else if (auto* ended = As<events::AssignmentRemoved>(event)) {
      write(
          *bus, row("device_assignment", ended->ID.String()), kEventDeadline,
          [this, id = ended->ID](const Context& context) {
            return queries.DeleteDeviceAssignment(context, id);
          },
          "database_could_not_remove_assignment", "");
      // Unlogged: most assignments have no origin row, and a database made before origins were
      // kept has no table for them.
      write(
          *bus, row("device_assignment_origin", ended->ID.String()), kEventDeadline,
          [this, id = ended->ID](const Context& context) {
            return queries.DeleteDeviceAssignmentOrigin(context, id);
          },
          "", "");
    } else if (auto* forgotten = As<events::DeviceForgotten>(event)) {
      forget(*bus, forgotten->ID);
    } else if (auto* moved = As<events::HubMoved>(event)) {
      // Reckoned when the write runs, from the rows as they are then: every earlier write of the
      // hub's rows has been stored by then.
      write(
          *bus, row("hub_move", moved->From), kEventDeadline,
          [this, from = moved->From, to = moved->To](const Context& context) -> Status {
            auto move = hubMove(context, from, to);
            if (!move) return Fail(move.error());
            return queries.MoveHub(context, *move);
          },
          "database_could_not_move_hub", "Failed to move the hub's rows: ");
    }
  }

  void HandleCommand(EventBus* bus, const CommandPtr& command) override {
    if (auto* trigger = As<script::UpdateTrigger>(command)) {
      saveTrigger(*bus, *trigger);
    } else if (auto* update = As<script::Update>(command)) {
      saveScript(*bus, *update);
    } else if (auto* set = As<script::SetVariable>(command)) {
      saveVariable(*bus, *set);
    } else if (auto* deleted = As<script::DeleteTrigger>(command)) {
      write(
          *bus, row("script_trigger", deleted->ID.String()), kCommandDeadline,
          [this, id = deleted->ID](const Context& context) {
            return queries.DeleteScriptTrigger(context, id);
          },
          "database_could_not_delete_trigger", "Failed to delete trigger: ");
    } else if (auto* forget = As<commands::ForgetDevice>(command)) {
      // Nothing else acts on the request: it becomes the event, whose handling (back through this
      // service's own queue) drops the device's rows.
      bus->RunEvent(std::make_shared<const events::DeviceForgotten>(forget->ID));
    }
  }

 private:
  static void logError(EventBus& bus, std::string code, std::string message) {
    bus.RunEvent(std::make_shared<const events::Log>("", std::string(events::LogError),
                                                     std::move(code), std::move(message)));
  }

  // The text, or nothing once its failure is logged.
  static std::optional<std::string> serialized(EventBus& bus, Result<std::string> text,
                                               std::string code, std::string_view prefix) {
    if (text) return std::move(*text);
    logError(bus, std::move(code), std::string(prefix) + text.error().Text());
    return std::nullopt;
  }

  // Hands one write to the writer, as work of the trails of the message being handled. `timeout`
  // bounds each attempt, as it bounded the handler that once ran the statement itself. An empty
  // `failureCode` leaves a refusal unlogged.
  void write(EventBus& bus, WriteKey key, platform::Clock::duration timeout,
             std::function<Status(const Context&)> run, std::string failureCode,
             std::string failurePrefix, std::function<void()> notStored = {}) {
    Write made{std::move(key),           std::move(run),       timeout, std::move(failureCode),
               std::move(failurePrefix), std::move(notStored), {}};
    made.holds = TakeHolds(CurrentTrails(), "database: " + made.key.Describe());
    writer.Add(bus, std::move(made));
  }

  void saveAuth(EventBus& bus, const events::DeviceAccepted& accepted) {
    auto extras = serialized(bus, jsonText(nlohmann::json(accepted.Extras)),
                             "database_could_not_save_device_auth", "Device auth save failed: ");
    if (!extras) return;
    write(
        bus, row("device_auth", accepted.ID), kEventDeadline,
        [this, id = accepted.ID, key = accepted.APIKey, extras = std::move(*extras)](
            const Context& context) { return queries.ReplaceDeviceAuth(context, id, key, extras); },
        "database_could_not_save_device_auth", "Device auth save failed: ");
  }

  struct ReportCodes {
    std::string_view kind;
    const char* serializeCode;
    const char* serializePrefix;
    const char* saveCode;
    const char* savePrefix;
  };
  static constexpr ReportCodes stateCodes{
      kHardwareStateKind, "database_could_not_serialize_hardware_state",
      "Hardware State serialization failed: ", "database_could_not_save_hardware_state", ""};
  static constexpr ReportCodes metadataCodes{
      kHardwareMetadataKind, "database_could_not_serialize_hardware_metadata",
      "Hardware Metadata serialization failed: ", "database_could_not_save_hardware_metadata",
      "Hardware Metadata save failed: "};

  // Only fresh reports are stored, always marked stale so that the replay marks them so.
  template <typename Report>
  void saveReport(EventBus& bus, const Report& report, const ReportCodes& codes) {
    if (report.Stale) return;
    Report stored = report;
    stored.Stale = true;
    auto data =
        serialized(bus, jsonText(ToJson(stored)), codes.serializeCode, codes.serializePrefix);
    if (!data) return;
    write(
        bus, row("device_info", report.ID, std::string(codes.kind)), kEventDeadline,
        [this, id = report.ID, kind = codes.kind, data = std::move(*data)](const Context& context) {
          return queries.ReplaceDeviceInfo(context, id, kind, data);
        },
        codes.saveCode, codes.savePrefix);
  }

  // The creation time is the moment the assignment came, whenever the database takes it.
  void saveAssignment(EventBus& bus, const events::AssignmentCreated& created) {
    auto effect = effects::WriteJson(created.Effect);
    auto text = serialized(bus, effect ? jsonText(*effect) : Fail(effect.error()),
                           "database_could_not_serialize_effect", "");
    if (!text) return;
    write(
        bus, row("device_assignment", created.ID.String()), kEventDeadline,
        [this, params = mysqlgen::ReplaceDeviceAssignmentParams{created.ID,
                                                                std::chrono::system_clock::now(),
                                                                created.Match, std::move(*text)}](
            const Context& context) { return queries.ReplaceDeviceAssignment(context, params); },
        "database_could_not_save_assignment", "");
    if (created.Origin.empty()) return;
    write(
        bus, row("device_assignment_origin", created.ID.String()), kEventDeadline,
        [this, id = created.ID, origin = created.Origin](const Context& context) {
          return queries.ReplaceDeviceAssignmentOrigin(context, id, origin);
        },
        "database_could_not_save_assignment_origin", "Failed to save assignment origin: ");
  }

  // The device and the devices behind it (IDs that continue its ID with ":"): their reports,
  // credentials and aliases, so that none of them comes back at the next start. Each step runs
  // whatever became of the one before; a failure to drop the device's own credentials is not
  // logged.
  void forget(EventBus& bus, const std::string& id) {
    using Rows = WriteKey::Rows;
    using Statement = Status (mysqlgen::Queries::*)(const Context&, std::string_view);
    struct Removal {
      WriteKey key;
      Statement statement;
      std::string argument;
      const char* failureCode;
      const char* failurePrefix;
    };
    const std::string subDevices = mysqlgen::SubDevicePattern(id);
    const std::string subDevicePrefix = id + ":";
    const Removal removals[] = {
        {{"device_info", Rows::OfID, id, ""},
         &mysqlgen::Queries::DeleteDeviceInfoByID,
         id,
         "database_could_not_remove_info",
         "Failed to remove device info: "},
        {row("device_auth", id), &mysqlgen::Queries::DeleteDeviceAuth, id, "", ""},
        {{"device_alias", Rows::OfID, id, ""},
         &mysqlgen::Queries::DeleteDeviceAliasByID,
         id,
         "database_could_not_remove_aliases",
         "Failed to remove device aliases: "},
        {{"device_alias", Rows::OfIDPrefix, subDevicePrefix, ""},
         &mysqlgen::Queries::DeleteDeviceAliasByIDLike,
         subDevices,
         "database_could_not_remove_sub_aliases",
         "Failed to remove sub-device aliases: "},
        {{"device_info", Rows::OfIDPrefix, subDevicePrefix, ""},
         &mysqlgen::Queries::DeleteDeviceInfoByIDLike,
         subDevices,
         "database_could_not_remove_sub_info",
         "Failed to remove sub-device info: "},
        {{"device_auth", Rows::OfIDPrefix, subDevicePrefix, ""},
         &mysqlgen::Queries::DeleteDeviceAuthByIDLike,
         subDevices,
         "database_could_not_remove_sub_auth",
         "Failed to remove sub-device auth: "},
    };
    for (const Removal& removal : removals) {
      write(
          bus, removal.key, kEventDeadline,
          [this, statement = removal.statement, argument = removal.argument](
              const Context& context) { return (queries.*statement)(context, argument); },
          removal.failureCode, removal.failurePrefix);
    }
  }

  Result<mysqlgen::HubMove> hubMove(const Context& context, const std::string& from,
                                    const std::string& to) {
    mysqlgen::HubMove move{from, to, {}, {}, {}, {}, {}};
    auto assignments = queries.ListDeviceAssignments(context);
    auto scripts = queries.ListScripts(context);
    auto triggers = queries.ListScriptTriggers(context);
    auto variables = queries.ListScriptVariables(context);
    if (!assignments) return Fail(assignments.error());
    if (!scripts) return Fail(scripts.error());
    if (!triggers) return Fail(triggers.error());
    if (!variables) return Fail(variables.error());
    for (const auto& assignment : *assignments) {
      std::string match = device::MovedPattern(assignment.Match, from, to);
      if (match != assignment.Match) move.AssignmentMatches.emplace_back(assignment.ID, match);
    }
    for (const auto& script : *scripts) {
      auto lines = movedLines(script.Data, from, to);
      if (!lines) return Fail(lines.error());
      if (*lines) move.Scripts.push_back({script.Name, std::move(**lines)});
    }
    for (const auto& trigger : *triggers) {
      auto pre = movedLines(trigger.ScriptPre, from, to);
      auto post = movedLines(trigger.ScriptPost, from, to);
      if (!pre) return Fail(pre.error());
      if (!post) return Fail(post.error());
      mysqlgen::ReplaceScriptTriggerParams moved{
          trigger.ID,
          trigger.Name,
          trigger.Event,
          device::MovedPattern(trigger.DeviceMatch, from, to),
          trigger.Parameter,
          device::MovedPattern(trigger.ScriptTarget, from, to),
          trigger.ScriptName,
          pre->value_or(trigger.ScriptPre),
          post->value_or(trigger.ScriptPost)};
      if (moved.DeviceMatch != trigger.DeviceMatch || moved.ScriptTarget != trigger.ScriptTarget ||
          *pre || *post) {
        move.Triggers.push_back(std::move(moved));
      }
    }
    for (const auto& variable : *variables) {
      const std::string scope = script::MovedScopeKey(variable.Scope, from, to);
      if (scope == variable.Scope) continue;
      move.VariablesGone.push_back(variable);
      move.VariablesNew.push_back({scope, variable.Name, variable.Value});
    }
    return move;
  }

  void saveTrigger(EventBus& bus, const script::UpdateTrigger& trigger) {
    auto pre = jsonText(ToJson(trigger.ScriptPre));
    auto post = jsonText(ToJson(trigger.ScriptPost));
    if (!serialized(bus, !pre ? pre : post, "database_could_not_save_trigger",
                    "Failed to save trigger: ")) {
      return;
    }
    write(
        bus, row("script_trigger", trigger.ID.String()), kCommandDeadline,
        [this, params =
                   mysqlgen::ReplaceScriptTriggerParams{
                       trigger.ID, trigger.Name, trigger.Event, trigger.DeviceMatch,
                       trigger.Parameter, trigger.ScriptTarget, trigger.ScriptName, std::move(*pre),
                       std::move(*post)}](const Context& context) {
          return queries.ReplaceScriptTrigger(context, params);
        },
        "database_could_not_save_trigger", "Failed to save trigger: ");
  }

  void saveScript(EventBus& bus, const script::Update& update) {
    if (script::LinesOf(update.Lines).empty()) {
      write(
          bus, row("script", update.Name), kCommandDeadline,
          [this, name = update.Name](const Context& context) {
            return queries.DeleteScript(context, name);
          },
          "database_could_not_delete_script", "Failed to delete script: ");
      return;
    }
    auto data = serialized(bus, jsonText(ToJson(update.Lines)), "database_could_not_save_script",
                           "Failed to save script: ");
    if (!data) return;
    write(
        bus, row("script", update.Name), kCommandDeadline,
        [this, name = update.Name, data = std::move(*data)](const Context& context) {
          return queries.SaveScript(context, name, data);
        },
        "database_could_not_save_script", "Failed to save script: ");
  }

  // The value counts as stored once the writer has it. One the database refuses or the writer
  // drops is forgotten again, so that the next SetVariable with the same value writes it.
  void saveVariable(EventBus& bus, const script::SetVariable& set) {
    std::string scope = set.ScopeKey();
    std::string key = scope + "::" + set.Key;
    {
      std::lock_guard lock(variablesMu);
      auto known = scriptVariables.find(key);
      if ((known == scriptVariables.end() ? std::string() : known->second) == set.Value) {
        // The same value is stored, or on its way: whoever follows this change waits for that.
        const WriteKey rows = row("script_variable", scope, set.Key);
        writer.JoinWrite(rows, TakeHolds(CurrentTrails(), "database: " + rows.Describe()));
        return;
      }
      scriptVariables[key] = set.Value;
    }
    write(
        bus, row("script_variable", scope, set.Key), kCommandDeadline,
        [this, scope, name = set.Key, value = set.Value](const Context& context) {
          return queries.UpdateScriptVariables(context, scope, name, value);
        },
        "database_could_not_save_variables", "Failed to save variable: ",
        [this, key = std::move(key), value = set.Value] {
          std::lock_guard lock(variablesMu);
          if (auto known = scriptVariables.find(key);
              known != scriptVariables.end() && known->second == value) {
            scriptVariables.erase(known);
          }
        });
  }

  // Puts everything stored back on the bus, in the order that lets each consumer rebuild: hub
  // connections, device reports, aliases (the resolver knows the devices by then), assignments,
  // scripts, variables, triggers. A list that fails to load is logged and taken as empty.
  void replay(EventBus& bus) {
    const auto deadline = platform::WithTimeout(Context::Background(), kReplayDeadline);
    const Context& context = deadline.context;

    auto aliases = listed(bus, queries.ListDeviceAliases(context),
                          "database_could_not_list_aliases", "Database could not list aliases: ");

    for (auto& auth :
         listed(bus, queries.ListDeviceAuth(context), "database_could_not_list_device_auth",
                "Database could not list device auth: ")) {
      auto connect = std::make_shared<commands::ConnectDevice>();
      connect->ID = std::move(auth.ID);
      connect->APIKey = std::move(auth.ApiKey);
      // The extras hold what connecting needs beyond the key (a bridge's certificate pin);
      // unreadable ones are left out rather than holding the connection back.
      if (auto extras = jsontools::ParseJson(auth.Extras);
          !extras || !jsontools::Read(*extras, connect->Extras)) {
        connect->Extras.clear();
      }
      bus.RunCommand(std::move(connect));
    }

    for (const auto& info :
         listed(bus, queries.ListDeviceInfos(context), "database_could_not_list_device_infos",
                "Database could not list device infos: ")) {
      if (info.Kind == kHardwareStateKind) {
        replayReport<events::HardwareState>(bus, info.Data);
      } else if (info.Kind == kHardwareMetadataKind) {
        replayReport<events::HardwareMetadata>(bus, info.Data);
      }
    }

    for (auto& alias : aliases) {
      auto add = std::make_shared<commands::AddAlias>();
      add->Match = std::move(alias.ID);
      add->Alias = std::move(alias.Alias);
      bus.RunCommand(std::move(add));
    }

    // Without them (a database made before origins were kept) the assignments still come back.
    std::map<platform::Uuid, std::string> origins;
    for (auto& origin : listed(bus, queries.ListDeviceAssignmentOrigins(context),
                               "database_could_not_list_assignment_origins",
                               "Database could not list assignment origins: ")) {
      origins.insert_or_assign(origin.ID, std::move(origin.Origin));
    }
    for (auto& assignment :
         listed(bus, queries.ListDeviceAssignments(context), "database_could_not_list_assignments",
                "Database could not list assignments: ")) {
      auto effect = readJson<EffectPtr>(assignment.Effect);
      if (!effect) {
        logError(bus, "database_could_not_deserialize_effect", effect.error().Text());
        continue;
      }
      auto assign = std::make_shared<commands::Assign>();
      assign->ID = assignment.ID;
      assign->Match = std::move(assignment.Match);
      assign->Effect = std::move(*effect);
      if (auto origin = origins.find(assignment.ID); origin != origins.end()) {
        assign->Origin = std::move(origin->second);
      }
      bus.RunCommand(std::move(assign));
    }

    for (auto& stored : listed(bus, queries.ListScripts(context), "database_could_not_list_scripts",
                               "Database could not list scripts: ")) {
      auto lines = readJson<script::LineList>(stored.Data);
      if (!lines) {
        logError(bus, "database_could_not_read_script",
                 "Database could not read script: " + lines.error().Text());
        continue;
      }
      auto update = std::make_shared<script::Update>();
      update->Name = std::move(stored.Name);
      update->Lines = std::move(*lines);
      bus.RunCommand(std::move(update));
    }

    for (auto& variable : listed(bus, queries.ListScriptVariables(context),
                                 "database_could_not_list_script_variables",
                                 "Database could not list script variables: ")) {
      {
        std::lock_guard lock(variablesMu);
        scriptVariables[variable.Scope + "::" + variable.Name] = variable.Value;
      }
      auto set = std::make_shared<script::SetVariable>();
      // A scope this server did not write reads as the global one, as it always has.
      set->SetScopeKey(variable.Scope);
      set->Key = std::move(variable.Name);
      set->Value = std::move(variable.Value);
      bus.RunCommand(std::move(set));
    }

    for (auto& stored :
         listed(bus, queries.ListScriptTriggers(context), "database_could_not_list_script_triggers",
                "Database could not list script triggers: ")) {
      auto trigger = std::make_shared<script::UpdateTrigger>();
      trigger->ID = stored.ID;
      trigger->Name = std::move(stored.Name);
      trigger->Event = std::move(stored.Event);
      trigger->DeviceMatch = std::move(stored.DeviceMatch);
      trigger->Parameter = std::move(stored.Parameter);
      trigger->ScriptTarget = std::move(stored.ScriptTarget);
      trigger->ScriptName = std::move(stored.ScriptName);
      // A stored null is an absent list (rows of any age read so); an unreadable one is taken
      // as empty.
      const script::LineList unreadable = std::vector<script::Line>{};
      trigger->ScriptPre = readJson<script::LineList>(stored.ScriptPre).value_or(unreadable);
      trigger->ScriptPost = readJson<script::LineList>(stored.ScriptPost).value_or(unreadable);
      bus.RunCommand(std::move(trigger));
    }
    deadline.cancel();  // releases its timer at once
  }

  template <typename Record>
  static std::vector<Record> listed(EventBus& bus, Result<std::vector<Record>> rows,
                                    std::string code, std::string_view prefix) {
    if (!rows) {
      logError(bus, std::move(code), std::string(prefix) + rows.error().Text());
      return {};
    }
    return std::move(*rows);
  }

  // A stored report that cannot be read is skipped without a message.
  template <typename Report>
  static void replayReport(EventBus& bus, std::string_view data) {
    auto report = readJson<Report>(data);
    if (!report) return;
    report->Stale = true;
    bus.RunEvent(std::make_shared<const Report>(std::move(*report)));
  }

  const std::unique_ptr<platform::mysql::Pool> db;
  mysqlgen::Queries queries;

  std::mutex variablesMu;
  // Guarded by variablesMu (the worker records, the writer forgets): the last stored value of
  // each script variable, by scope "::" name.
  std::map<std::string, std::string> scriptVariables;

  // Last: destroyed first, so no write runs on a half-destroyed service.
  Writer writer;
};

}  // namespace

Result<std::shared_ptr<Database>> Connect(const DatabaseOptions& options) {
  if (options.port < 1 || options.port > 65535)
    return Fail("invalid database port " + std::to_string(options.port));
  auto pool = platform::mysql::Pool::Open({options.host, static_cast<int>(options.port),
                                           options.user, options.password, options.databaseName});
  if (!pool) return Fail(pool.error());
  auto [context, cancel] = platform::WithTimeout(Context::Background(), kConnectDeadline);
  auto pinged = (*pool)->Ping(context);
  cancel();
  if (!pinged) return Fail(pinged.error());
  return std::make_shared<database>(std::move(*pool), options.backlogLimit);
}

}  // namespace quorbel::mysqldb
