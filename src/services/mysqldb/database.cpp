#include "services/mysqldb/database.h"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "effects/serializable.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/started.h"
#include "internal/jsontools/json_fields.h"
#include "platform/json_reading.h"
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

using Lines = std::vector<script::Line>;

template <typename T>
Result<T> readJson(std::string_view text) {
  // EffectPtr's reader lives apart from the Effect type, out of reach of argument-dependent lookup.
  using effects::FromJson;
  auto json = platform::ParseJson(text);
  if (!json) return Fail(json.error());
  T value{};
  if (auto read = FromJson(*json, value); !read) return Fail(read.error());
  return value;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The deadline of one handler call, counted from its start. The context is made only when a
// statement needs it: most messages on the bus are not for this service.
class CallDeadline {
 public:
  explicit CallDeadline(platform::Clock::duration timeout)
      : end(platform::Clock::now() + timeout) {}
  ~CallDeadline() {
    if (made) made->cancel();  // releases its timer at once
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  const Context& operator()() {
    if (!made) made = platform::WithDeadline(Context::Background(), end);
    return made->context;
  }

 private:
  const platform::Clock::time_point end;
  std::optional<platform::ContextWithCancel> made;
};

class database final : public ActiveService {
 public:
  explicit database(std::unique_ptr<platform::mysql::Pool> pool)
      : db(std::move(pool)), queries(*db) {}

  bool Active() const override { return true; }

  void HandleEvent(EventBus* bus, const EventPtr& event) override {
    if (As<events::Started>(event)) {
      replay(*bus);
      return;
    }
    CallDeadline deadline(kEventDeadline);
    if (auto* added = As<events::AliasAdded>(event)) {
      logFailure(*bus, queries.InsertDeviceAlias(deadline(), added->ID, added->Alias),
                 "database_could_not_save_alias", "");
    } else if (auto* removed = As<events::AliasRemoved>(event)) {
      logFailure(*bus, queries.DeleteDeviceAlias(deadline(), removed->ID, removed->Alias),
                 "database_could_not_remove_alias", "");
    } else if (auto* accepted = As<events::DeviceAccepted>(event)) {
      saveAuth(*bus, deadline(), *accepted);
    } else if (auto* state = As<events::HardwareState>(event)) {
      saveReport(*bus, deadline(), *state, stateCodes);
    } else if (auto* metadata = As<events::HardwareMetadata>(event)) {
      saveReport(*bus, deadline(), *metadata, metadataCodes);
    } else if (auto* created = As<events::AssignmentCreated>(event)) {
      saveAssignment(*bus, deadline(), *created);
    } else if (auto* ended = As<events::AssignmentRemoved>(event)) {
      logFailure(*bus, queries.DeleteDeviceAssignment(deadline(), ended->ID),
                 "database_could_not_remove_assignment", "");
    } else if (auto* forgotten = As<events::DeviceForgotten>(event)) {
      forget(*bus, deadline(), forgotten->ID);
    }
  }

  void HandleCommand(EventBus* bus, const CommandPtr& command) override {
    CallDeadline deadline(kCommandDeadline);
    if (auto* trigger = As<script::UpdateTrigger>(command)) {
      saveTrigger(*bus, deadline(), *trigger);
    } else if (auto* update = As<script::Update>(command)) {
      saveScript(*bus, deadline(), *update);
    } else if (auto* set = As<script::SetVariable>(command)) {
      saveVariable(*bus, deadline(), *set);
    } else if (auto* deleted = As<script::DeleteTrigger>(command)) {
      logFailure(*bus, queries.DeleteScriptTrigger(deadline(), deleted->ID),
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

  static void logFailure(EventBus& bus, const Status& status, std::string code,
                         std::string_view prefix) {
    if (!status) logError(bus, std::move(code), std::string(prefix) + status.error().Text());
  }

  void saveAuth(EventBus& bus, const Context& context, const events::DeviceAccepted& accepted) {
    auto extras = jsonText(nlohmann::json(accepted.Extras));
    Status saved = extras
                       ? queries.ReplaceDeviceAuth(context, accepted.ID, accepted.APIKey, *extras)
                       : Status(Fail(extras.error()));
    logFailure(bus, saved, "database_could_not_save_device_auth", "Device auth save failed: ");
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
  void saveReport(EventBus& bus, const Context& context, const Report& report,
                  const ReportCodes& codes) {
    if (report.Stale) return;
    Report stored = report;
    stored.Stale = true;
    auto data = jsonText(ToJson(stored));
    if (!data) {
      logFailure(bus, Fail(data.error()), codes.serializeCode, codes.serializePrefix);
      return;
    }
    logFailure(bus, queries.ReplaceDeviceInfo(context, report.ID, codes.kind, *data),
               codes.saveCode, codes.savePrefix);
  }

  void saveAssignment(EventBus& bus, const Context& context,
                      const events::AssignmentCreated& created) {
    auto effect = effects::WriteJson(created.Effect);
    Result<std::string> text = effect ? jsonText(*effect) : Fail(effect.error());
    if (!text) {
      logFailure(bus, Fail(text.error()), "database_could_not_serialize_effect", "");
      return;
    }
    logFailure(bus,
               queries.ReplaceDeviceAssignment(
                   context, {created.ID, std::chrono::system_clock::now(), created.Match, *text}),
               "database_could_not_save_assignment", "");
  }

  // The device and the devices behind it (IDs that continue its ID with ":"): their reports,
  // credentials and aliases, so that none of them comes back at the next start. Each step runs
  // whatever became of the one before.
  void forget(EventBus& bus, const Context& context, const std::string& id) {
    const std::string subDevices = mysqlgen::SubDevicePattern(id);
    logFailure(bus, queries.DeleteDeviceInfoByID(context, id), "database_could_not_remove_info",
               "Failed to remove device info: ");
    (void)queries.DeleteDeviceAuth(context, id);
    logFailure(bus, queries.DeleteDeviceAliasByID(context, id), "database_could_not_remove_aliases",
               "Failed to remove device aliases: ");
    logFailure(bus, queries.DeleteDeviceAliasByIDLike(context, subDevices),
               "database_could_not_remove_sub_aliases", "Failed to remove sub-device aliases: ");
    logFailure(bus, queries.DeleteDeviceInfoByIDLike(context, subDevices),
               "database_could_not_remove_sub_info", "Failed to remove sub-device info: ");
    logFailure(bus, queries.DeleteDeviceAuthByIDLike(context, subDevices),
               "database_could_not_remove_sub_auth", "Failed to remove sub-device auth: ");
  }

  void saveTrigger(EventBus& bus, const Context& context, const script::UpdateTrigger& trigger) {
    auto pre = jsonText(ToJson(trigger.ScriptPre));
    auto post = jsonText(ToJson(trigger.ScriptPost));
    Status saved = !pre ? Status(Fail(pre.error())) : !post ? Status(Fail(post.error())) : Status();
    if (saved) {
      saved = queries.ReplaceScriptTrigger(
          context, {trigger.ID, trigger.Name, trigger.Event, trigger.DeviceMatch, trigger.Parameter,
                    trigger.ScriptTarget, trigger.ScriptName, *pre, *post});
    }
    logFailure(bus, saved, "database_could_not_save_trigger", "Failed to save trigger: ");
  }

  void saveScript(EventBus& bus, const Context& context, const script::Update& update) {
    if (update.Lines.empty()) {
      logFailure(bus, queries.DeleteScript(context, update.Name),
                 "database_could_not_delete_script", "Failed to delete script: ");
      return;
    }
    auto data = jsonText(ToJson(update.Lines));
    Status saved =
        data ? queries.SaveScript(context, update.Name, *data) : Status(Fail(data.error()));
    logFailure(bus, saved, "database_could_not_save_script", "Failed to save script: ");
  }

  // The value is recorded only once it is written, so that a failed write is tried again by the
  // next SetVariable with the same value instead of being skipped for good.
  void saveVariable(EventBus& bus, const Context& context, const script::SetVariable& set) {
    const std::string scope = set.ScopeKey();
    const std::string key = scope + "::" + set.Key;
    auto known = scriptVariables.find(key);
    if ((known == scriptVariables.end() ? std::string() : known->second) == set.Value) return;
    auto written = queries.UpdateScriptVariables(context, scope, set.Key, set.Value);
    if (!written) {
      logFailure(bus, written, "database_could_not_save_variables", "Failed to save variable: ");
      return;
    }
    scriptVariables[key] = set.Value;
  }

  // Puts everything stored back on the bus, in the order that lets each consumer rebuild: hub
  // connections, device reports, aliases (the resolver knows the devices by then), assignments,
  // scripts, variables, triggers. A list that fails to load is logged and taken as empty.
  void replay(EventBus& bus) {
    CallDeadline deadline(kReplayDeadline);
    const Context& context = deadline();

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
      if (auto extras = platform::ParseJson(auth.Extras);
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
      bus.RunCommand(std::move(assign));
    }

    for (auto& stored : listed(bus, queries.ListScripts(context), "database_could_not_list_scripts",
                               "Database could not list scripts: ")) {
      auto lines = readJson<Lines>(stored.Data);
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
      scriptVariables[variable.Scope + "::" + variable.Name] = variable.Value;
      auto set = std::make_shared<script::SetVariable>();
      std::string_view scope = variable.Scope;
      auto colon = scope.find(':');
      std::string_view kind = scope.substr(0, colon);
      std::string_view rest =
          colon == std::string_view::npos ? std::string_view() : scope.substr(colon + 1);
      if (kind == "match") {
        set->Match = std::string(rest);
      } else if (kind == "devices") {
        set->Devices = split(rest, ';');
      }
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
      // An unreadable script is taken as empty.
      trigger->ScriptPre = readJson<Lines>(stored.ScriptPre).value_or(Lines{});
      trigger->ScriptPost = readJson<Lines>(stored.ScriptPost).value_or(Lines{});
      bus.RunCommand(std::move(trigger));
    }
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

  // Worker thread only: the last stored value of each script variable, by scope "::" name.
  std::map<std::string, std::string> scriptVariables;
};

}  // namespace

Result<std::shared_ptr<ActiveService>> Connect(const std::string& host, std::int64_t port,
                                               const std::string& user, const std::string& password,
                                               const std::string& databaseName) {
  if (port < 1 || port > 65535) return Fail("invalid database port " + std::to_string(port));
  auto pool =
      platform::mysql::Pool::Open({host, static_cast<int>(port), user, password, databaseName});
  if (!pool) return Fail(pool.error());
  auto [context, cancel] = platform::WithTimeout(Context::Background(), kConnectDeadline);
  auto pinged = (*pool)->Ping(context);
  cancel();
  if (!pinged) return Fail(pinged.error());
  return std::make_shared<database>(std::move(*pool));
}

}  // namespace quorbel::mysqldb
