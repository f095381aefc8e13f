// The server binary stopped and started again on the same database: what clients set over HTTP
// comes back, replayed in the order that lets each service rebuild, and a stored assignment that
// cannot be read is reported once and left alone.
#include <csignal>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/persistence/on_test_database.h"
#include "integration/persistence/posted_changes.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/server_on_database.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kHubKey[] = "hub-key-0123456789";

// A lamp its hub reported before: the server learns it from its own replay.
void storeLamp(mysqlgen::Queries& queries, const std::string& id) {
  ASSERT_TRUE(queries.ReplaceDeviceInfo(Context::Background(), id, "hardware_state",
                                        StoredHardwareState(id, "Desk lamp")));
}

// A known lamp and its hub's credentials, as the server would have them after pairing.
void storeKnownLamp(mysqlgen::Queries& queries) {
  storeLamp(queries, "hue:b1:1");
  ASSERT_TRUE(queries.ReplaceDeviceAuth(Context::Background(), "hue:b1", kHubKey, "{}"));
}

// One row in each table that the commands below write.
bool storedEverything(mysqlgen::Queries& queries) {
  auto one = [](const auto& rows) { return rows && rows->size() == 1; };
  const Context& context = Context::Background();
  return one(queries.ListDeviceAliases(context)) && one(queries.ListDeviceAssignments(context)) &&
         one(queries.ListScripts(context)) && one(queries.ListScriptTriggers(context)) &&
         one(queries.ListScriptVariables(context));
}

// The alias, the assignment (with the desired state the enforcer gave the lamp), the script and
// the trigger are all in the snapshot.
bool showsEverything(const nlohmann::json& state) {
  if (!state.is_object()) return false;
  const nlohmann::json& lamp = state["devices"]["hue:b1:1"];
  return lamp.is_object() && lamp["aliases"].size() == 2 && !lamp["desiredState"].is_null() &&
         state["assignments"].size() == 1 && state["scripts"].size() == 1 &&
         state["triggers"].size() == 1;
}

// The replayed commands: everything but the hidden verbose ones.
std::vector<std::string> commandLines(const std::vector<std::string>& lines) {
  std::vector<std::string> commands;
  for (const std::string& line : lines) {
    if (line.starts_with("[COMMAND] ")) commands.push_back(line.substr(10));
  }
  return commands;
}

using Restart = OnTestDatabase;

// What of the posted changes a server started anew on the database does not show (once its replay
// is through); empty when it shows all.
std::vector<std::string> missingAfterARestart(const DatabaseSettings& settings,
                                              const PostedChanges& changes) {
  ServerOnDatabase restarted(settings);
  if (!restarted.Started()) return {"no restart"};
  std::vector<std::string> missing;
  WaitUntil([&] {
    missing = changes.MissingFrom(restarted.State());
    return missing.empty();
  });
  return missing;
}

// Whether the server's replay shows the lamps the posted changes name.
bool showsTheLamps(const ServerOnDatabase& server) {
  for (int lamp = 1; lamp <= PostedChanges::kLamps; ++lamp) {
    if (!server.WaitForDevice(PostedChanges::LampID(lamp))) return false;
  }
  return true;
}

TEST_F(Restart, StateSetOverHttpComesBackInReplayOrder) {
  if (!queries) return;
  const DatabaseSettings& settings = Settings();
  storeKnownLamp(*queries);

  nlohmann::json before;
  std::string triggerID;
  {
    ServerOnDatabase first(settings);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForDevice("hue:b1:1"));
    for (const char* command : {
             R"({"addAlias":{"match":"hue:b1:1","alias":"quorbel:room:Study"}})",
             R"({"assign":{"match":"quorbel:room:Study",)"
             R"("effect":{"manual":{"power":true,"color":"k:2700","intensity":0.8}}}})",
             R"({"updateScript":{"name":"evening",)"
             R"("lines":[{"set":{"scope":"global","key":"mode","value":"evening"}}]}})",
             R"({"executeScript":{"name":"evening","match":"hue:b1:1"}})",
         }) {
      ASSERT_EQ(first.Command(command).status, 200) << command;
    }
    auto trigger = first.Command(
        R"({"updateTrigger":{"name":"Switch","event":"Button","deviceMatch":"hue:b1:1",)"
        R"("parameter":"on","scriptTarget":"quorbel:room:Study","scriptName":"evening"}})");
    ASSERT_EQ(trigger.status, 200);
    triggerID = nlohmann::json::parse(trigger.body)["updateTrigger"]["id"];

    ASSERT_TRUE(WaitUntil([&] { return storedEverything(*queries); })) << first.Output();
    ASSERT_TRUE(WaitUntil([&] {
      before = first.State();
      return showsEverything(before);
    })) << before.dump();
    first.Process().Signal(SIGTERM);
    ASSERT_EQ(first.Process().WaitForExit(kGenerous), 0);
  }
  const std::string assignmentID = before["assignments"].begin().key();

  // Older than the live assignment, so it is replayed first.
  const auto unreadableID = platform::Uuid::Random();
  const std::string unreadableEffect = R"({"sparkle":{"speed":3}})";
  ASSERT_TRUE(queries->ReplaceDeviceAssignment(
      Context::Background(), {unreadableID, std::chrono::sys_days(std::chrono::year(2020) / 1 / 1),
                              "hue:**", unreadableEffect}));

  // Since when a hub has not answered is a time of each server's own.
  for (auto& [id, hub] : before["hubs"].items()) hub.erase("since");
  ServerOnDatabase second(settings);
  ASSERT_TRUE(second.Started());
  nlohmann::json after;
  EXPECT_TRUE(WaitUntil([&] {
    after = second.State();
    for (auto& [id, hub] : after["hubs"].items()) hub.erase("since");
    return after == before;
  })) << "before: "
      << before.dump() << "\nafter: " << after.dump();

  const std::string lastReplayed =
      "script.UpdateTrigger(" + triggerID + R"(, Button("hue:b1:1", "on")))";
  ASSERT_TRUE(second.WaitForStdout(lastReplayed + "\n")) << second.Process().Stdout();
  EXPECT_THAT(
      commandLines(second.LinesAfterStarted()),
      ElementsAre(StartsWith("ConnectDevice(hue:b1, "), "AddAlias(hue:b1:1, quorbel:room:Study)",
                  "Assign(quorbel:room:Study, Manual(on, 80.0%, k:2700), id=" + assignmentID + ")",
                  "script.Update(evening, [1 lines...])",
                  "script.SetVariable(global, mode, evening)", lastReplayed));
  EXPECT_THAT(second.Process().Stdout(), ::testing::Not(HasSubstr(kHubKey)));

  EXPECT_EQ(second.CountStdoutLines("level:error code:database_could_not_deserialize_effect "), 1)
      << second.Process().Stdout();
  auto assignments = queries->ListDeviceAssignments(Context::Background());
  ASSERT_TRUE(assignments);
  ASSERT_EQ(assignments->size(), 2u);
  EXPECT_EQ(assignments->front().ID, unreadableID);
  EXPECT_EQ(assignments->front().Effect, unreadableEffect) << "left as it was";
}

// The server tells apart keys that differ only by a trailing space (device IDs, aliases, script
// names, trigger names, variable names and scopes), and so does what it stores: after a restart
// both of each pair are back.
TEST_F(Restart, KeysThatDifferOnlyInTrailingSpacesStayApart) {
  if (!queries) return;
  const DatabaseSettings& settings = Settings();
  const std::vector<std::string> lamps = {"hue:b1:1", "hue:b1:1 "};
  for (const std::string& lamp : lamps) storeLamp(*queries, lamp);
  // Each script sets a variable whose name ends like the script's, in the match scope of the
  // lamp it runs on.
  const std::vector<std::string> variableLines = {
      "script.SetVariable(global, k, plain)", "script.SetVariable(global, k , padded)",
      "script.SetVariable(tag(hue:b1:1), mode, plain)",
      "script.SetVariable(tag(hue:b1:1 ), mode, padded)"};
  auto stored = [&] {
    auto count = [](const auto& rows) { return rows ? rows->size() : 0; };
    const Context& context = Context::Background();
    return count(queries->ListDeviceAliases(context)) == 4 &&
           count(queries->ListScripts(context)) == 2 &&
           count(queries->ListScriptTriggers(context)) == 2 &&
           count(queries->ListScriptVariables(context)) == 4;
  };
  auto showsBoth = [](const nlohmann::json& state) {
    if (!state.is_object() || state["scripts"].size() != 2 || state["triggers"].size() != 2)
      return false;
    for (const char* lamp : {"hue:b1:1", "hue:b1:1 "}) {
      const nlohmann::json& device = state["devices"][lamp];
      if (!device.is_object() || device["aliases"].size() != 3) return false;
    }
    return true;
  };

  nlohmann::json before;
  {
    ServerOnDatabase first(settings);
    ASSERT_TRUE(first.Started());
    for (const std::string& lamp : lamps) ASSERT_TRUE(first.WaitForDevice(lamp));
    for (const auto& [lamp, padding, value] :
         {std::tuple("hue:b1:1", "", "plain"), std::tuple("hue:b1:1 ", " ", "padded")}) {
      const std::string pad = padding;
      const nlohmann::json lines = {
          {{"set", {{"scope", "global"}, {"key", "k" + pad}, {"value", value}}}},
          {{"set", {{"scope", "match"}, {"key", "mode"}, {"value", value}}}}};
      for (const std::string& target : lamps) {
        const nlohmann::json add = {
            {"addAlias", {{"match", target}, {"alias", "quorbel:tag:pad" + pad}}}};
        ASSERT_EQ(first.Command(add.dump()).status, 200) << add.dump();
      }
      for (const nlohmann::json& command : {
               nlohmann::json{{"updateScript", {{"name", "evening" + pad}, {"lines", lines}}}},
               nlohmann::json{{"executeScript", {{"name", "evening" + pad}, {"match", lamp}}}},
               nlohmann::json{{"updateTrigger",
                               {{"name", "Switch" + pad},
                                {"event", "Button"},
                                {"deviceMatch", lamp},
                                {"parameter", "on"},
                                {"scriptTarget", lamp},
                                {"scriptName", "evening" + pad}}}},
           }) {
        ASSERT_EQ(first.Command(command.dump()).status, 200) << command.dump();
      }
    }
    ASSERT_TRUE(WaitUntil(stored)) << first.Output();
    ASSERT_TRUE(WaitUntil([&] {
      before = first.State();
      return showsBoth(before);
    })) << before.dump();
    first.Process().Signal(SIGTERM);
    ASSERT_EQ(first.Process().WaitForExit(kGenerous), 0);
  }

  ServerOnDatabase second(settings);
  ASSERT_TRUE(second.Started());
  nlohmann::json after;
  EXPECT_TRUE(WaitUntil([&] {
    after = second.State();
    return after == before;
  })) << "before: "
      << before.dump() << "\nafter: " << after.dump();
  for (const std::string& line : variableLines) {
    EXPECT_TRUE(second.WaitForStdout("[COMMAND] " + line + "\n")) << line;
  }
}

// A kill -9 at once after the answer loses nothing that was answered as stored: twenty kills, four
// of each kind of change, each kind on its own way to the database.
TEST_F(Restart, AChangeAnsweredAsStoredOutlivesAKillRightAfterTheAnswer) {
  if (!queries) return;
  ASSERT_TRUE(PostedChanges::StoreLamps(*queries));
  PostedChanges changes(PostedChanges::Answer::WhenStored);
  for (int kill = 1; kill <= 20; ++kill) {
    SCOPED_TRACE(kill);
    ServerOnDatabase server(Settings());
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(showsTheLamps(server));
    ASSERT_TRUE(changes.Post(server, 1));
    server.Process().Signal(SIGKILL);
    server.Process().WaitForExit(kGenerous);
    ASSERT_THAT(changes.MissingFrom(*queries), IsEmpty()) << server.Output();
  }
  EXPECT_THAT(missingAfterARestart(Settings(), changes), IsEmpty());
}

TEST_F(Restart, EveryChangeAnsweredBeforeASigtermComesBackAfterTheRestart) {
  if (!queries) return;
  ASSERT_TRUE(PostedChanges::StoreLamps(*queries));
  PostedChanges changes;
  {
    // The stop's time limit has a test of its own; here every write must get through, however
    // slow the machine.
    ServerOnDatabase first(Settings(), {"QUORBEL4_STOP_TIMEOUT_SECONDS=30"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(showsTheLamps(first));
    ASSERT_TRUE(changes.Post(first, 300));
    first.Process().Signal(SIGTERM);  // at once after the last answer
    ASSERT_EQ(first.Process().WaitForExit(kGenerous), 0);
    EXPECT_THAT(first.Process().StderrLines(),
                Contains(MatchesRegex(".* Stopped: [0-9]+ database writes flushed, 0 left")))
        << first.Process().Stderr();
  }
  EXPECT_THAT(changes.MissingFrom(*queries), IsEmpty());
  EXPECT_THAT(missingAfterARestart(Settings(), changes), IsEmpty());
}

}  // namespace
}  // namespace quorbel::testsupport
