#include "services/mysqldb/database.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "effects/effects.h"
#include "effects/serializable.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/started.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/script/commands.h"
#include "services/script/variables.h"
#include "support/bus_recorder.h"
#include "support/test_database.h"

namespace quorbel::mysqldb {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testsupport::TestDatabase;

using testsupport::RecordedMessage;

// Put on the bus after an action: once the recorder sees it, it has seen all the action sent.
struct Marker final : Event {
  std::string EventDescription() const override { return "Marker()"; }
};

// The message's name: its description without the arguments.
std::string kind(const RecordedMessage& message) {
  const std::string text =
      message.event ? message.event->EventDescription() : message.command->CommandDescription();
  return text.substr(0, text.find('('));
}

std::vector<std::string> logs(const std::vector<RecordedMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (auto log = message.As<events::Log>()) texts.push_back(log->Code + " " + log->Message);
  }
  return texts;
}

// Points into `messages`, which must outlive the result.
template <typename T>
std::vector<const T*> all(const std::vector<RecordedMessage>&& messages) = delete;
template <typename T>
std::vector<const T*> all(const std::vector<RecordedMessage>& messages) {
  std::vector<const T*> found;
  for (const auto& message : messages) {
    if (auto item = message.As<T>()) found.push_back(item.get());
  }
  return found;
}

platform::Uuid uuid(std::string_view text) { return *platform::Uuid::Parse(text); }

EffectPtr solidEffect() {
  auto solid = std::make_shared<effects::Solid>();
  device::State on;
  on.Power = true;
  solid->States = {on};
  return solid;
}

std::vector<script::Line> setLines(std::string value) {
  script::Line line;
  line.Set = script::LineSet{"global", "mode", std::move(value)};
  return {line};
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testDatabase = TestDatabase::Require();
    if (!testDatabase) return;
    const auto& s = testDatabase->Settings();
    auto connected = Connect({s.host, s.port, s.user, s.password, s.schema});
    ASSERT_TRUE(connected) << connected.error().Text();
    service = *connected;
    auto pool = testsupport::OpenPool(s);
    ASSERT_TRUE(pool);
    inspector = std::move(*pool);
    stored = std::make_unique<mysqlgen::Queries>(*inspector);
    bus.Join(recorder);
  }

  // Hands the message to the service on this thread, waits for the writes it caused, then returns
  // what it sent.
  std::vector<RecordedMessage> handle(EventPtr event) {
    service->HandleEvent(&bus, event);
    return flush();
  }
  std::vector<RecordedMessage> handle(CommandPtr command) {
    service->HandleCommand(&bus, command);
    return flush();
  }
  // Everything the service sent since the last flush.
  std::vector<RecordedMessage> flush() {
    EXPECT_EQ(service->Drain(platform::Clock::now() + 30s).left, 0u) << "the writes did not end";
    bus.RunEvent(std::make_shared<Marker>());
    const std::size_t from = taken;
    if (!recorder->AwaitNext<Marker>(taken)) return {};
    return recorder->Messages(from, taken - 1);
  }
  std::vector<RecordedMessage> replay() { return handle(std::make_shared<events::Started>()); }

  void sql(std::string_view statement) {
    auto done = inspector->Exec(Context::Background(), statement, {});
    ASSERT_TRUE(done) << done.error().Text();
  }

  template <typename T>
  T must(Result<T> result) {
    EXPECT_TRUE(result) << result.error().Text();
    return result ? std::move(*result) : T{};
  }

  std::unique_ptr<TestDatabase> testDatabase;
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<testsupport::BusRecorder> recorder = std::make_shared<testsupport::BusRecorder>();
  std::size_t taken = 0;  // the recorder's position after the last flush
  std::shared_ptr<Database> service;
  std::unique_ptr<platform::mysql::Pool> inspector;
  std::unique_ptr<mysqlgen::Queries> stored;
};

TEST_F(DatabaseTest, FreshHardwareReportsAreStoredStaleAndReplayedStale) {
  auto state = std::make_shared<events::HardwareState>();
  state->ID = "hue:b1:1";
  state->InternalName = "Desk \"lamp\"";
  state->Buttons = std::vector<std::string>{"on"};
  auto replayed = std::make_shared<events::HardwareState>(*state);
  replayed->ID = "hue:b1:2";
  replayed->Stale = true;
  auto metadata = std::make_shared<events::HardwareMetadata>();
  metadata->ID = "hue:b1:1";
  metadata->SerialNumber = "S1";
  EXPECT_TRUE(logs(handle(state)).empty());
  EXPECT_TRUE(logs(handle(replayed)).empty());
  EXPECT_TRUE(logs(handle(metadata)).empty());

  auto infos = must(stored->ListDeviceInfos(Context::Background()));
  ASSERT_EQ(infos.size(), 2u) << "a stale report is not stored again";
  for (const auto& info : infos) {
    EXPECT_EQ(info.ID, "hue:b1:1");
    EXPECT_EQ(nlohmann::json::parse(info.Data).value("stale", false), true) << info.Data;
  }

  auto messages = replay();
  auto states = all<events::HardwareState>(messages);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0]->Stale);
  auto expected = *state;
  expected.Stale = true;
  EXPECT_EQ(ToJson(*states[0]), ToJson(expected));
  auto metadatas = all<events::HardwareMetadata>(messages);
  ASSERT_EQ(metadatas.size(), 1u);
  EXPECT_EQ(metadatas[0]->SerialNumber, "S1");
  EXPECT_TRUE(metadatas[0]->Stale);
}

TEST_F(DatabaseTest, TextsThatCannotBeWrittenAsJsonAreLoggedNotStored) {
  const std::string invalidUtf8 = "Desk \xff";
  auto state = std::make_shared<events::HardwareState>();
  state->ID = "hue:b1:1";
  state->InternalName = invalidUtf8;
  auto metadata = std::make_shared<events::HardwareMetadata>();
  metadata->ID = "hue:b1:1";
  metadata->Icon = invalidUtf8;
  auto accepted = std::make_shared<events::DeviceAccepted>();
  accepted->ID = "tradfri:10.0.0.40";
  accepted->Extras = {{"identity", invalidUtf8}};
  const std::pair<EventPtr, std::string> cases[] = {
      {state, "database_could_not_serialize_hardware_state Hardware State serialization failed: "},
      {metadata,
       "database_could_not_serialize_hardware_metadata Hardware Metadata serialization failed: "},
      {accepted, "database_could_not_save_device_auth Device auth save failed: "},
  };
  for (const auto& [event, prefix] : cases) {
    SCOPED_TRACE(prefix);
    auto errors = logs(handle(event));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(prefix)) << errors[0];
  }
  EXPECT_TRUE(must(stored->ListDeviceInfos(Context::Background())).empty());
  EXPECT_TRUE(must(stored->ListDeviceAuth(Context::Background())).empty());
}

TEST_F(DatabaseTest, CredentialsAreStoredAndReplayedAsConnectDevice) {
  auto plain = std::make_shared<events::DeviceAccepted>();
  plain->ID = "nanoleaf:10.0.0.30";
  plain->APIKey = "0123456789abcdef0123";
  auto withExtras = std::make_shared<events::DeviceAccepted>();
  withExtras->ID = "tradfri:10.0.0.40";
  withExtras->APIKey = "psk";
  withExtras->Extras = {{"identity", "quorbel"}};
  handle(plain);
  handle(withExtras);
  auto auths = must(stored->ListDeviceAuth(Context::Background()));
  std::sort(auths.begin(), auths.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(auths, (std::vector<mysqlgen::DeviceAuth>{
                       {"nanoleaf:10.0.0.30", "0123456789abcdef0123", "{}"},
                       {"tradfri:10.0.0.40", "psk", R"({"identity":"quorbel"})"}}));
  auto replayed = replay();
  auto connects = all<commands::ConnectDevice>(replayed);
  ASSERT_EQ(connects.size(), 2u);
  using Extras = std::map<std::string, std::string>;
  std::vector<std::tuple<std::string, std::string, Extras>> got;
  for (auto* connect : connects) got.emplace_back(connect->ID, connect->APIKey, connect->Extras);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, Extras>>{
                     {"nanoleaf:10.0.0.30", "0123456789abcdef0123", {}},
                     {"tradfri:10.0.0.40", "psk", {{"identity", "quorbel"}}}}));
}

TEST_F(DatabaseTest, SetVariableWritesOnlyChangesAndRetriesAFailedWrite) {
  auto set = [](std::string value) {
    auto command = std::make_shared<script::SetVariable>();
    command->Key = "mode";
    command->Value = std::move(value);
    return command;
  };
  auto variables = [&] { return must(stored->ListScriptVariables(Context::Background())); };

  handle(set(""));
  EXPECT_TRUE(variables().empty()) << "an empty value for a variable never stored writes nothing";
  handle(set("day"));
  ASSERT_TRUE(
      stored->UpdateScriptVariables(Context::Background(), "global", "mode", "changed elsewhere"));
  handle(set("day"));
  EXPECT_EQ(variables(),
            (std::vector<mysqlgen::ScriptVariable>{{"global", "mode", "changed elsewhere"}}))
      << "the same value again writes nothing";

  sql("RENAME TABLE script_variable TO script_variable_away");
  EXPECT_EQ(logs(handle(set("night"))).size(), 1u);
  sql("RENAME TABLE script_variable_away TO script_variable");
  auto messages = handle(set("night"));
  EXPECT_TRUE(logs(messages).empty());
  EXPECT_EQ(variables(), (std::vector<mysqlgen::ScriptVariable>{{"global", "mode", "night"}}))
      << "a value whose write failed is written by the next try";
}

TEST_F(DatabaseTest, StoredVariablesReplayWithTheirScope) {
  struct Case {
    std::string scope;
    std::optional<std::string> match;
    std::optional<std::vector<std::string>> devices;
  };
  const Case cases[] = {
      {"global", std::nullopt, std::nullopt},
      {"match:hue:b1:*", "hue:b1:*", std::nullopt},
      {"devices:hue:b1:1;nanoleaf:x:2", std::nullopt,
       std::vector<std::string>{"hue:b1:1", "nanoleaf:x:2"}},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(stored->UpdateScriptVariables(Context::Background(), c.scope, "k", "v"));
  auto replayed = replay();
  auto sets = all<script::SetVariable>(replayed);
  ASSERT_EQ(sets.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto found = std::find_if(sets.begin(), sets.end(),
                              [&](auto* set) { return set->ScopeKey() == c.scope; });
    ASSERT_NE(found, sets.end());
    EXPECT_EQ((*found)->Match, c.match);
    EXPECT_EQ((*found)->Devices, c.devices);
    EXPECT_EQ((*found)->Key, "k");
    EXPECT_EQ((*found)->Value, "v");
  }
  auto again = std::make_shared<script::SetVariable>(*sets.front());
  ASSERT_TRUE(stored->UpdateScriptVariables(Context::Background(), again->ScopeKey(), "k",
                                            "changed elsewhere"));
  handle(again);
  auto rows = must(stored->ListScriptVariables(Context::Background()));
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& row) {
    return row.Value == "changed elsewhere";
  })) << "a replayed value counts as stored";
}

TEST_F(DatabaseTest, ScriptsAreSavedDeletedAndReplayed) {
  auto update = std::make_shared<script::Update>();
  update->Name = "evening";
  update->Lines = setLines("night");
  handle(update);
  auto replayed = replay();
  auto updates = all<script::Update>(replayed);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]->Name, "evening");
  EXPECT_EQ(ToJson(updates[0]->Lines), ToJson(update->Lines));

  auto empty = std::make_shared<script::Update>();
  empty->Name = "evening";
  handle(empty);
  EXPECT_TRUE(must(stored->ListScripts(Context::Background())).empty());
}

TEST_F(DatabaseTest, AssignmentsAreStoredAndUnreadableOnesSkipped) {
  auto created = std::make_shared<events::AssignmentCreated>();
  created->ID = uuid("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  created->Match = "hue:*";
  created->Effect = solidEffect();
  EXPECT_TRUE(logs(handle(created)).empty());
  ASSERT_TRUE(stored->ReplaceDeviceAssignment(
      Context::Background(), {uuid("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"),
                              std::chrono::system_clock::now(), "*", R"({"unknown":{}})"}));

  auto messages = replay();
  auto assigns = all<commands::Assign>(messages);
  ASSERT_EQ(assigns.size(), 1u);
  EXPECT_EQ(assigns[0]->ID, created->ID);
  EXPECT_EQ(assigns[0]->Match, "hue:*");
  EXPECT_EQ(effects::ToJson(assigns[0]->Effect), effects::ToJson(created->Effect));
  auto errors = logs(messages);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("database_could_not_deserialize_effect ")) << errors[0];
  EXPECT_EQ(must(stored->ListDeviceAssignments(Context::Background())).size(), 2u)
      << "the bad row stays";

  auto removed = std::make_shared<events::AssignmentRemoved>();
  removed->ID = created->ID;
  handle(removed);
  EXPECT_EQ(must(stored->ListDeviceAssignments(Context::Background())).size(), 1u);
}

// An assignment comes back at the next start as made, except for the devices released from it,
// and with who made it; a database without the table of origins still brings it back.
TEST_F(DatabaseTest, AssignmentsComeBackNarrowedAndWithTheirOrigin) {
  const auto background = Context::Background();
  auto created = std::make_shared<events::AssignmentCreated>();
  created->ID = uuid("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  created->Match = "hue:*";
  created->Effect = solidEffect();
  created->Origin = "script:evening";
  EXPECT_TRUE(logs(handle(created)).empty());
  auto narrowed = std::make_shared<events::AssignmentNarrowed>();
  narrowed->ID = created->ID;
  narrowed->Match = "hue:{1,3}";
  EXPECT_TRUE(logs(handle(narrowed)).empty());

  auto replayed = replay();
  auto assigns = all<commands::Assign>(replayed);
  ASSERT_EQ(assigns.size(), 1u);
  EXPECT_EQ(assigns[0]->Match, "hue:{1,3}");
  EXPECT_EQ(assigns[0]->Origin, "script:evening");

  auto removed = std::make_shared<events::AssignmentRemoved>();
  removed->ID = created->ID;
  EXPECT_TRUE(logs(handle(removed)).empty());
  EXPECT_TRUE(must(stored->ListDeviceAssignmentOrigins(background)).empty());

  sql("DROP TABLE device_assignment_origin");
  std::vector<std::string> errors = logs(handle(created));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("database_could_not_save_assignment_origin Failed to save "
                            "assignment origin: Error 1146"))
      << errors[0];
  auto messages = replay();
  assigns = all<commands::Assign>(messages);
  ASSERT_EQ(assigns.size(), 1u);
  EXPECT_EQ(assigns[0]->Origin, "");
  errors = logs(messages);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("database_could_not_list_assignment_origins ")) << errors[0];
  EXPECT_TRUE(logs(handle(removed)).empty());
  EXPECT_TRUE(must(stored->ListDeviceAssignments(background)).empty());
}

TEST_F(DatabaseTest, AnUnreadableStoredIDFailsItsWholeList) {
  const auto now = std::chrono::system_clock::now();
  const std::string effect = effects::ToJson(solidEffect()).dump();
  ASSERT_TRUE(stored->ReplaceDeviceAssignment(
      Context::Background(), {uuid("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"), now, "*", effect}));
  ASSERT_TRUE(inspector->Exec(Context::Background(),
                              "INSERT INTO device_assignment VALUES ('not-a-uuid', ?, '*', ?)",
                              {now, effect}));
  auto messages = replay();
  EXPECT_TRUE(all<commands::Assign>(messages).empty());
  auto errors = logs(messages);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "database_could_not_list_assignments Database could not list assignments: "))
      << errors[0];
  EXPECT_TRUE(errors[0].ends_with("as a UUID: \"not-a-uuid\"")) << errors[0];
}

TEST_F(DatabaseTest, ReplayPutsEverythingBackInOrder) {
  const auto background = Context::Background();
  ASSERT_TRUE(stored->InsertDeviceAlias(background, "hue:b1:1", "quorbel:name:Desk"));
  ASSERT_TRUE(stored->ReplaceDeviceAuth(background, "hue:10.0.0.20", "key", "{}"));
  events::HardwareState state;
  state.ID = "hue:b1:1";
  ASSERT_TRUE(
      stored->ReplaceDeviceInfo(background, "hue:b1:1", "hardware_state", ToJson(state).dump()));
  ASSERT_TRUE(stored->ReplaceDeviceInfo(background, "hue:b1:1", "other_kind", "{}"));
  ASSERT_TRUE(stored->ReplaceDeviceAssignment(
      background, {uuid("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"), std::chrono::system_clock::now(),
                   "hue:*", effects::ToJson(solidEffect()).dump()}));
  ASSERT_TRUE(stored->SaveScript(background, "evening", ToJson(setLines("night")).dump()));
  ASSERT_TRUE(stored->UpdateScriptVariables(background, "global", "mode", "day"));
  ASSERT_TRUE(stored->ReplaceScriptTrigger(
      background, {uuid("3c1f9e2a-7b6d-4c5e-8f90-a1b2c3d4e5f6"), "Press", "Button", "hue:b1:switch",
                   "on", "hue:b1:*", "evening", "not json", ToJson(setLines("x")).dump()}));

  auto messages = replay();
  std::vector<std::string> kinds;
  for (const auto& message : messages) kinds.push_back(kind(message));
  EXPECT_EQ(kinds, (std::vector<std::string>{"ConnectDevice", "HardwareState", "AddAlias", "Assign",
                                             "script.Update", "script.SetVariable",
                                             "script.UpdateTrigger"}));
  auto alias = all<commands::AddAlias>(messages);
  ASSERT_EQ(alias.size(), 1u);
  EXPECT_EQ(alias[0]->Match, "hue:b1:1");
  EXPECT_EQ(alias[0]->Alias, "quorbel:name:Desk");
  auto triggers = all<script::UpdateTrigger>(messages);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0]->Name, "Press");
  EXPECT_EQ(triggers[0]->ScriptName, "evening");
  EXPECT_EQ(ToJson(triggers[0]->ScriptPre), nlohmann::json::array())
      << "an unreadable script is taken as empty";
  EXPECT_EQ(ToJson(triggers[0]->ScriptPost), ToJson(setLines("x")));

  auto again = std::make_shared<script::UpdateTrigger>(*triggers[0]);
  handle(again);
  auto rows = must(stored->ListScriptTriggers(background));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ScriptPre, "[]");
  auto deleted = std::make_shared<script::DeleteTrigger>();
  deleted->ID = again->ID;
  handle(deleted);
  EXPECT_TRUE(must(stored->ListScriptTriggers(background)).empty());
}

// Rows keep absent and empty lists apart: null reads as absent (the form the earlier code wrote for
// an effect without states), [] as empty (its form for a trigger without lines), and both are
// written back as they were read.
TEST_F(DatabaseTest, StoredListsReadAsAbsentOrEmptyAndAreWrittenSo) {
  const auto background = Context::Background();
  const std::string absent = "3c1f9e2a-7b6d-4c5e-8f90-a1b2c3d4e5f6";
  const std::string empty = "4d2a0f3b-8c7e-4d6f-9a01-b2c3d4e5f6a7";
  for (const auto& [id, states] : {std::pair(absent, "null"), std::pair(empty, "[]")}) {
    ASSERT_TRUE(stored->ReplaceScriptTrigger(
        background, {uuid(id), "t", "Button", "", "", "", "", states, states}));
    ASSERT_TRUE(stored->ReplaceDeviceAssignment(
        background,
        {uuid(id), std::chrono::system_clock::now(), "*",
         std::string(R"({"solid":{"states":)") + states + R"(,"animationMs":0,"interleave":0}})"}));
  }
  ASSERT_TRUE(stored->SaveScript(background, "s",
                                 R"([{"select":{"match":"*","then":null}},)"
                                 R"({"select":{"match":"*","then":[]}}])"));
  auto messages = replay();

  std::map<std::string, const script::UpdateTrigger*> triggers;
  for (const auto* trigger : all<script::UpdateTrigger>(messages)) {
    triggers[trigger->ID.String()] = trigger;
  }
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_FALSE(triggers[absent]->ScriptPre);
  EXPECT_FALSE(triggers[absent]->ScriptPost);
  EXPECT_EQ(script::LinesOf(triggers[empty]->ScriptPre).size(), 0u);
  EXPECT_TRUE(triggers[empty]->ScriptPre);
  std::map<std::string, const effects::Solid*> effects;
  for (const auto* assign : all<commands::Assign>(messages)) {
    effects[assign->ID->String()] = dynamic_cast<const effects::Solid*>(assign->Effect.get());
  }
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_FALSE(effects[absent]->States);
  ASSERT_TRUE(effects[empty]->States);
  EXPECT_TRUE(effects[empty]->States->empty());
  const auto updates = all<script::Update>(messages);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(ToJson(updates[0]->Lines), nlohmann::json::parse(R"([
      {"select":{"match":"*","then":null}},{"select":{"match":"*","then":[]}}])"));

  for (const auto& [id, trigger] : triggers)
    handle(std::make_shared<script::UpdateTrigger>(*trigger));
  std::map<std::string, std::string> written;
  for (const auto& row : must(stored->ListScriptTriggers(background))) {
    written[row.ID.String()] = row.ScriptPre + " " + row.ScriptPost;
  }
  EXPECT_EQ(written, (std::map<std::string, std::string>{{absent, "null null"}, {empty, "[] []"}}));
}

TEST_F(DatabaseTest, ForgetDeviceDropsItsRowsAndThoseOfItsSubDevices) {
  const auto background = Context::Background();
  // The "_" of the hub ID must match only itself.
  for (const char* id : {"tradfri:gw_1", "tradfri:gw_1:65537", "tradfri:gwx1:65537"}) {
    ASSERT_TRUE(stored->InsertDeviceAlias(background, id, "quorbel:room:Hall"));
    ASSERT_TRUE(stored->ReplaceDeviceAuth(background, id, "psk", "{}"));
    ASSERT_TRUE(stored->ReplaceDeviceInfo(background, id, "hardware_state", "{}"));
    ASSERT_TRUE(stored->ReplaceDeviceInfo(background, id, "hardware_metadata", "{}"));
  }

  auto forget = std::make_shared<commands::ForgetDevice>();
  forget->ID = "tradfri:gw_1";
  auto messages = handle(forget);
  auto sent = all<events::DeviceForgotten>(messages);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->EventDescription(), "DeviceForgotten(id:tradfri:gw_1)");

  EXPECT_TRUE(logs(handle(std::make_shared<events::DeviceForgotten>(*sent[0]))).empty());
  auto aliases = must(stored->ListDeviceAliases(background));
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].ID, "tradfri:gwx1:65537");
  auto auths = must(stored->ListDeviceAuth(background));
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].ID, "tradfri:gwx1:65537");
  auto infos = must(stored->ListDeviceInfos(background));
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& info : infos) EXPECT_EQ(info.ID, "tradfri:gwx1:65537");
}

// A moved hub's rows, and the rows whose patterns name it, follow it in one transaction; rows
// that only look alike stay as they were.
TEST_F(DatabaseTest, AMovedHubsRowsFollowIt) {
  const auto background = Context::Background();
  for (const char* id : {"hue:10.0.0.2", "hue:10.0.0.2:lamp", "hue:10.0.0.20:lamp"}) {
    ASSERT_TRUE(stored->InsertDeviceAlias(background, id, "quorbel:room:Hall"));
    ASSERT_TRUE(stored->ReplaceDeviceInfo(background, id, "hardware_state", "{}"));
  }
  ASSERT_TRUE(stored->ReplaceDeviceAuth(background, "hue:10.0.0.2", "key", R"({"pin":"x"})"));
  // A row left under the new address by an earlier pairing there gives way.
  ASSERT_TRUE(stored->ReplaceDeviceAuth(background, "hue:10.0.0.9", "old", "{}"));
  const auto assignment = platform::Uuid::Random();
  ASSERT_TRUE(stored->ReplaceDeviceAssignment(
      background, {assignment, std::chrono::system_clock::now(), "hue:10.0.0.2:*", "{}"}));
  ASSERT_TRUE(stored->SaveScript(background, "evening",
                                 R"([{"select":{"match":"hue:10.0.0.2:lamp","then":[]}}])"));
  ASSERT_TRUE(stored->SaveScript(background, "other",
                                 R"([{"set":{"scope":"global","key":"k","value":"v"}}])"));
  const auto trigger = platform::Uuid::Random();
  ASSERT_TRUE(stored->ReplaceScriptTrigger(
      background, {trigger, "dim", "Button", "hue:10.0.0.2:dimmer", "On", "quorbel:room:Hall",
                   "evening", "null", "null"}));
  ASSERT_TRUE(stored->UpdateScriptVariables(background, "devices:hue:10.0.0.2:lamp", "k", "v"));

  EXPECT_TRUE(
      logs(handle(std::make_shared<events::HubMoved>("hue:10.0.0.2", "hue:10.0.0.9"))).empty());

  std::set<std::string> aliases;
  for (const auto& alias : must(stored->ListDeviceAliases(background))) aliases.insert(alias.ID);
  EXPECT_EQ(aliases,
            (std::set<std::string>{"hue:10.0.0.9", "hue:10.0.0.9:lamp", "hue:10.0.0.20:lamp"}));
  const auto auths = must(stored->ListDeviceAuth(background));
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].ID, "hue:10.0.0.9");
  EXPECT_EQ(auths[0].ApiKey, "key");
  EXPECT_EQ(must(stored->ListDeviceAssignments(background))[0].Match, "hue:10.0.0.9:*");
  for (const auto& script : must(stored->ListScripts(background))) {
    if (script.Name == "evening") {
      EXPECT_NE(script.Data.find("hue:10.0.0.9:lamp"), std::string::npos) << script.Data;
    }
  }
  EXPECT_EQ(must(stored->ListScriptTriggers(background))[0].DeviceMatch, "hue:10.0.0.9:dimmer");
  const auto variables = must(stored->ListScriptVariables(background));
  ASSERT_EQ(variables.size(), 1u);
  EXPECT_EQ(variables[0].Scope, "devices:hue:10.0.0.9:lamp");
}

TEST_F(DatabaseTest, FailuresAreLoggedAndTheServiceRecovers) {
  sql("RENAME TABLE device_alias TO device_alias_away");
  auto added = std::make_shared<events::AliasAdded>("hue:b1:1", "quorbel:name:Desk");
  auto removed = std::make_shared<events::AliasRemoved>("hue:b1:1", "quorbel:name:Desk");
  // The code names the operation; the message is the database error alone.
  const std::pair<EventPtr, std::string> cases[] = {
      {added, "database_could_not_save_alias Error 1146 (42S02)"},
      {removed, "database_could_not_remove_alias Error 1146 (42S02)"},
  };
  std::vector<std::string> errors;
  for (const auto& [event, start] : cases) {
    errors = logs(handle(event));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(start)) << errors[0];
  }
  errors = logs(replay());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "database_could_not_list_aliases Database could not list aliases: Error 1146"))
      << errors[0];

  sql("RENAME TABLE device_alias_away TO device_alias");
  EXPECT_TRUE(logs(handle(added)).empty());
  EXPECT_EQ(must(stored->ListDeviceAliases(Context::Background())).size(), 1u);
  EXPECT_TRUE(logs(handle(removed)).empty());
  EXPECT_TRUE(must(stored->ListDeviceAliases(Context::Background())).empty());
}

TEST(DatabaseConnect, FailsWhenTheServerRefuses) {
  auto database = TestDatabase::Require();
  if (!database) return;
  const auto& s = database->Settings();
  auto wrongPassword = Connect({s.host, s.port, s.user, s.password + "x", s.schema});
  ASSERT_FALSE(wrongPassword);
  EXPECT_TRUE(wrongPassword.error().Text().starts_with("Error 1045 (28000): Access denied"))
      << wrongPassword.error().Text();
  EXPECT_EQ(wrongPassword.error().Text().find(s.password), std::string::npos);
  for (std::int64_t port :
       {std::int64_t{0}, std::int64_t{65536}, std::int64_t{s.port} + (std::int64_t{1} << 32)}) {
    auto refused = Connect({s.host, port, s.user, s.password, s.schema});
    ASSERT_FALSE(refused) << port;
    EXPECT_EQ(refused.error().Text(), "invalid database port " + std::to_string(port));
  }
}

}  // namespace
}  // namespace quorbel::mysqldb
