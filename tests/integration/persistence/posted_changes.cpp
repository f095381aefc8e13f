#include "integration/persistence/posted_changes.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/persistence/on_test_database.h"

namespace quorbel::testsupport {

using platform::Context;

std::string PostedChanges::LampID(int number) { return fmt::format("hue:b1:{}", number); }

Status PostedChanges::StoreLamps(mysqlgen::Queries& queries) {
  for (int number = 1; number <= kLamps; ++number) {
    const std::string id = LampID(number);
    auto stored =
        queries.ReplaceDeviceInfo(Context::Background(), id, "hardware_state",
                                  StoredHardwareState(id, fmt::format("Lamp {}", number)));
    if (!stored) return stored;
  }
  return {};
}

std::optional<std::string> PostedChanges::post(const ServerOnDatabase& server,
                                               const std::string& body) {
  const auto reply =
      server.Command(body, answer == Answer::WhenStored ? "/command?wait=stored" : "/command");
  EXPECT_EQ(reply.status, 200) << body << "\n" << reply.body;
  if (reply.status != 200) return std::nullopt;
  return reply.body;
}

bool PostedChanges::Post(const ServerOnDatabase& server, int count) {
  for (int i = 0; i < count; ++i) {
    const int n = posted;
    bool answered = false;
    switch (n % 5) {
      case 0: {
        const std::string alias = fmt::format("quorbel:tag:t{}", n);
        answered = !!post(server, fmt::format(R"({{"addAlias":{{"match":"{}","alias":"{}"}}}})",
                                              LampID(1), alias));
        if (answered) aliases.insert(alias);
        break;
      }
      case 1: {
        const std::string name = fmt::format("script {}", n);
        answered = !!post(
            server, fmt::format(R"({{"updateScript":{{"name":"{}","lines":[)"
                                R"({{"set":{{"scope":"global","key":"k","value":"{}"}}}}]}}}})",
                                name, n));
        if (answered) scripts.insert(name);
        break;
      }
      case 2: {
        const auto reply = post(
            server,
            fmt::format(
                R"({{"updateTrigger":{{"name":"trigger {}","event":"Button","deviceMatch":"{}",)"
                R"("parameter":"on","scriptTarget":"{}","scriptName":"script 1"}}}})",
                n, LampID(2), LampID(2)));
        answered = reply.has_value();
        if (answered) triggerIDs.insert(nlohmann::json::parse(*reply)["updateTrigger"]["id"]);
        break;
      }
      case 3: {
        // The variable is stored when the script that sets it runs.
        const std::string name = fmt::format("variables {}", n);
        const std::string key = fmt::format("v{}", n);
        answered =
            post(server,
                 fmt::format(R"({{"updateScript":{{"name":"{}","lines":[)"
                             R"({{"set":{{"scope":"global","key":"{}","value":"x{}"}}}}]}}}})",
                             name, key, n)) &&
            post(server, fmt::format(R"({{"executeScript":{{"name":"{}","match":"{}"}}}})", name,
                                     LampID(3)));
        if (answered) {
          scripts.insert(name);
          variables[key] = fmt::format("x{}", n);
        }
        break;
      }
      case 4: {
        const std::string lamp = LampID(1 + (n / 5) % kLamps);
        const std::string colour = fmt::format("k:{}", 2000 + n);
        answered =
            !!post(server, fmt::format(R"({{"assign":{{"match":"{}","effect":{{"manual":)"
                                       R"({{"power":true,"color":"{}","intensity":0.5}}}}}}}})",
                                       lamp, colour));
        if (answered) assignments[lamp] = colour;
        break;
      }
    }
    if (!answered) return false;
    ++posted;
  }
  return true;
}

std::vector<std::string> PostedChanges::MissingFrom(mysqlgen::Queries& queries) const {
  const Context& context = Context::Background();
  std::vector<std::string> missing;
  auto listed = [&](const char* what, auto rows) {
    if (!rows) missing.push_back(fmt::format("{}: {}", what, rows.error().Text()));
    return std::move(rows).value_or(typename decltype(rows)::value_type{});
  };
  std::set<std::string> stored;
  for (const auto& row : listed("aliases", queries.ListDeviceAliases(context)))
    if (row.ID == LampID(1)) stored.insert(row.Alias);
  for (const std::string& alias : aliases)
    if (!stored.contains(alias)) missing.push_back("alias " + alias);
  stored.clear();
  for (const auto& row : listed("scripts", queries.ListScripts(context))) stored.insert(row.Name);
  for (const std::string& name : scripts)
    if (!stored.contains(name)) missing.push_back("script " + name);
  stored.clear();
  for (const auto& row : listed("triggers", queries.ListScriptTriggers(context)))
    stored.insert(row.ID.String());
  for (const std::string& id : triggerIDs)
    if (!stored.contains(id)) missing.push_back("trigger " + id);
  std::map<std::string, std::string> values;
  for (const auto& row : listed("variables", queries.ListScriptVariables(context)))
    values[row.Name] = row.Value;
  for (const auto& [name, value] : variables)
    if (values[name] != value) missing.push_back(fmt::format("variable {}={}", name, value));
  std::map<std::string, std::vector<std::string>> effects;
  for (const auto& row : listed("assignments", queries.ListDeviceAssignments(context)))
    effects[row.Match].push_back(row.Effect);
  for (const auto& [lamp, colour] : assignments) {
    const auto& rows = effects[lamp];
    if (rows.size() != 1 || rows.front().find('"' + colour + '"') == std::string::npos)
      missing.push_back(fmt::format("assignment of {} to {} ({} rows)", colour, lamp, rows.size()));
  }
  return missing;
}

std::vector<std::string> PostedChanges::MissingFrom(const nlohmann::json& state) const {
  if (!state.is_object()) return {"no snapshot"};
  std::vector<std::string> missing;
  const nlohmann::json& devices = state["devices"];
  const nlohmann::json shown =
      devices.contains(LampID(1)) ? devices[LampID(1)]["aliases"] : nlohmann::json::array();
  for (const std::string& alias : aliases) {
    if (std::find(shown.begin(), shown.end(), alias) == shown.end())
      missing.push_back("alias " + alias);
  }
  for (const std::string& name : scripts)
    if (!state["scripts"].contains(name)) missing.push_back("script " + name);
  for (const std::string& id : triggerIDs)
    if (!state["triggers"].contains(id)) missing.push_back("trigger " + id);
  for (const auto& [lamp, colour] : assignments) {
    const nlohmann::json assignment =
        devices.contains(lamp) ? devices[lamp]["assignment"] : nlohmann::json();
    const bool shows =
        assignment.is_string() && state["assignments"].contains(assignment) &&
        state["assignments"][assignment.get<std::string>()]["effect"]["manual"]["color"] == colour;
    if (!shows) missing.push_back(fmt::format("assignment of {} to {}", colour, lamp));
  }
  return missing;
}

}  // namespace quorbel::testsupport
