#include "services/uistate/data.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "effects/serializable.h"
#include "services/uistate/patch.h"
#include "services/uistate/test_states.h"

namespace quorbel::uistate {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

events::HardwareState hardwareState(const std::string& id, const std::string& internalName) {
  events::HardwareState state;
  state.ID = id;
  state.InternalName = internalName;
  return state;
}

events::HardwareMetadata metadata(const std::string& id, const std::string& icon) {
  events::HardwareMetadata event;
  event.ID = id;
  event.Icon = icon;
  return event;
}

Data applied(const std::vector<Patch>& patches) { return Data{}.WithPatch(patches); }

const Device& device(const Data& data, const std::string& id) {
  auto found = data.Devices.find(id);
  EXPECT_NE(found, data.Devices.end()) << id;
  return *found->second;
}

Patch aliasAdded(const std::string& alias) {
  return Patch(DevicePatch{.ID = "d", .AddAlias = alias});
}

TEST(DevicePatch, UnknownIDCreatesAnEmptyDeviceWithAnEmptyAliasList) {
  const Data data = applied({Patch(DevicePatch{.ID = "hue:h:1"})});
  EXPECT_EQ(ToJson(device(data, "hue:h:1")),
            json::parse(R"({"id": "hue:h:1", "name": "", "hwMetadata": null, "hwState": null,
                            "desiredColorRgb": null, "activeColorRgb": null,
                            "desiredState": null, "aliases": [], "assignment": null,
                            "sensors": {}, "icon": ""})"));
}

TEST(DevicePatch, FirstHardwareStateNamesTheDeviceAndLaterOnesDoNot) {
  const Data data = applied({
      aliasAdded("quorbel:room:kitchen"),
      Patch(DevicePatch{.ID = "d", .HWState = hardwareState("d", "Lamp")}),
      Patch(DevicePatch{.ID = "d", .HWState = hardwareState("d", "Renamed")}),
  });
  const Device& d = device(data, "d");
  EXPECT_EQ(d.Name, "Lamp");
  // Appended behind the room alias, not sorted in.
  EXPECT_THAT(d.Aliases, ElementsAre("quorbel:room:kitchen", "quorbel:name:Lamp"));
  EXPECT_EQ(d.HWState->InternalName, "Renamed");
}

TEST(DevicePatch, HardwareStateKeepsANameGivenBefore) {
  const Data data = applied({
      aliasAdded("quorbel:name:Desk"),
      Patch(DevicePatch{.ID = "d", .HWState = hardwareState("d", "Lamp")}),
  });
  EXPECT_EQ(device(data, "d").Name, "Desk");
  EXPECT_THAT(device(data, "d").Aliases, ElementsAre("quorbel:name:Desk"));
}

TEST(DevicePatch, AliasesFollowTheResolverRulesAndSetNameAndIcon) {
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> aliases;
    std::string name;
    std::string icon;
  };
  const Case cases[] = {
      {{"kitchen"}, {}, "", ""},
      {{"quorbel:tag:b", "quorbel:tag:a", "quorbel:tag:a"},
       {"quorbel:tag:a", "quorbel:tag:b"},
       "",
       ""},
      {{"quorbel:name:Old", "quorbel:name:New"}, {"quorbel:name:New"}, "New", ""},
      {{"quorbel:icon:bulb", "quorbel:room:hall"},
       {"quorbel:icon:bulb", "quorbel:room:hall"},
       "",
       "bulb"},
      // A name alias sets the name even when it was held already.
      {{"quorbel:name:A", "quorbel:name:B", "quorbel:name:A"}, {"quorbel:name:A"}, "A", ""},
  };
  for (const Case& c : cases) {
    std::vector<Patch> patches;
    for (const std::string& alias : c.added) patches.push_back(aliasAdded(alias));
    const Data data = applied(patches);
    const Device& d = device(data, "d");
    EXPECT_EQ(d.Aliases, c.aliases) << c.added.back();
    EXPECT_EQ(d.Name, c.name) << c.added.back();
    EXPECT_EQ(d.Icon, c.icon) << c.added.back();
  }
}

TEST(DevicePatch, RemovingAnAliasLeavesNameAndIcon) {
  const Data data = applied({
      aliasAdded("quorbel:name:Old"),
      aliasAdded("quorbel:name:New"),
      aliasAdded("quorbel:icon:bulb"),
      Patch(DevicePatch{.ID = "d", .RemoveAlias = "quorbel:name:New"}),
      Patch(DevicePatch{.ID = "d", .RemoveAlias = "quorbel:icon:bulb"}),
      Patch(DevicePatch{.ID = "d", .RemoveAlias = "quorbel:not-held"}),
  });
  const Device& d = device(data, "d");
  EXPECT_THAT(d.Aliases, IsEmpty());
  EXPECT_EQ(d.Name, "New");
  EXPECT_EQ(d.Icon, "bulb");
}

TEST(DevicePatch, MetadataIconYieldsToAnyIconAlias) {
  struct Case {
    std::string alias;
    std::string icon;
  };
  const Case cases[] = {
      {"quorbel:room:hall", "hub-icon"},
      {"quorbel:icon:mine", "mine"},
      {"quorbel:iconic", ""},  // the family without its colon counts too
  };
  for (const Case& c : cases) {
    const Data data = applied({
        aliasAdded(c.alias),
        Patch(DevicePatch{.ID = "d", .HWMetadata = metadata("d", "hub-icon")}),
    });
    EXPECT_EQ(device(data, "d").Icon, c.icon) << c.alias;
  }
  const Data emptied = applied({
      Patch(DevicePatch{.ID = "d", .HWMetadata = metadata("d", "first")}),
      Patch(DevicePatch{.ID = "d", .HWMetadata = metadata("d", "")}),
  });
  EXPECT_EQ(device(emptied, "d").Icon, "");
}

TEST(DevicePatch, ClearsWinOverValuesInTheSamePatch) {
  const Data data = applied({Patch(DevicePatch{.ID = "d",
                                               .Assignment = kA,
                                               .ClearAssignment = true,
                                               .ActiveColorRGB = color::RGB{1, 0, 0},
                                               .ClearActiveColorRGB = true})});
  EXPECT_FALSE(device(data, "d").Assignment);
  EXPECT_FALSE(device(data, "d").ActiveColorRGB);
}

TEST(DevicePatch, ReplacesTheFieldsItCarriesAndKeepsTheRest) {
  const device::State on = Powered(true);
  const Data data = applied({
      Patch(DevicePatch{.ID = "d",
                        .DesiredState = on,
                        .Assignment = kA,
                        .DesiredColorRGB = color::RGB{0, 1, 0},
                        .ActiveColorRGB = color::RGB{0, 0, 1}}),
      Patch(DevicePatch{.ID = "d", .Sensors = DeviceSensors{.LastMotion = 5}}),
      Patch(DevicePatch{.ID = "d", .Sensors = DeviceSensors{.Temperature = 21.5}}),
      Patch(DevicePatch{.ID = "d", .Sensors = DeviceSensors{.LastMotion = 0}}),
  });
  const Device& d = device(data, "d");
  EXPECT_EQ(d.DesiredState, on);
  EXPECT_EQ(d.Assignment, kA);
  EXPECT_EQ(d.DesiredColorRGB, (color::RGB{0, 1, 0}));
  EXPECT_EQ(d.ActiveColorRGB, (color::RGB{0, 0, 1}));
  EXPECT_EQ(d.Sensors, (DeviceSensors{.LastMotion = 0, .Temperature = 21.5}));
}

TEST(DevicePatch, DeleteRemovesTheDeviceWhateverElseItCarries) {
  const Data data = applied({
      aliasAdded("quorbel:tag:x"),
      Patch(DevicePatch{.ID = "d", .AddAlias = "quorbel:tag:y", .Delete = true}),
      Patch(DevicePatch{.ID = "never", .Delete = true}),
  });
  EXPECT_THAT(data.Devices, IsEmpty());
}

TEST(AssignmentPatch, DeviceListGrowsAndBlanksButNeverShrinks) {
  auto effect = std::make_shared<effects::Solid>();
  const Data data = applied({
      Patch(AssignmentPatch{.ID = kA, .Effect = effect}),
      Patch(AssignmentPatch{.ID = kA, .RemoveDeviceID = "x"}),
      Patch(AssignmentPatch{.ID = kA, .AddDeviceID = "x"}),
      Patch(AssignmentPatch{.ID = kA, .AddDeviceID = "y"}),
      Patch(AssignmentPatch{.ID = kA, .AddDeviceID = "x"}),
      Patch(AssignmentPatch{.ID = kA, .RemoveDeviceID = "x"}),
      Patch(AssignmentPatch{.ID = kA, .RemoveDeviceID = "unknown"}),
  });
  const Assignment& a = *data.Assignments.at(kA);
  EXPECT_EQ(a.Effect, effect);
  EXPECT_EQ(a.DeviceIDs, (std::vector<std::string>{"", "y", "x"}));
  EXPECT_FALSE(a.Variables);
}

TEST(AssignmentPatch, OnlyItsEffectBringsInAnAssignmentAndVariablesAreReplacedWhole) {
  // Patches for an assignment that is gone (or never came) leave no empty entry behind.
  const Data gone = applied({
      Patch(AssignmentPatch{.ID = kA, .RemoveDeviceID = "x"}),
      Patch(AssignmentPatch{.ID = kA, .AddDeviceID = "x"}),
      Patch(AssignmentPatch{.ID = kA, .Variables = std::map<std::string, double>{{"a", 1}}}),
      Patch(AssignmentPatch{.ID = kA}),
  });
  EXPECT_THAT(gone.Assignments, IsEmpty());

  auto effect = std::make_shared<effects::Solid>();
  const Data fresh = applied({Patch(AssignmentPatch{.ID = kA, .Effect = effect})});
  EXPECT_EQ(ToJson(*fresh.Assignments.at(kA)), json({{"id", kA.String()},
                                                     {"deviceIds", nullptr},
                                                     {"effect", effects::ToJson(effect)},
                                                     {"variables", nullptr},
                                                     {"match", ""},
                                                     {"origin", ""}}));

  const Data replaced = fresh.WithPatch(std::vector{
      Patch(AssignmentPatch{.ID = kA, .Variables = std::map<std::string, double>{{"a", 1}}}),
      Patch(AssignmentPatch{.ID = kA, .Variables = std::map<std::string, double>{{"b", 2}}}),
  });
  EXPECT_EQ(replaced.Assignments.at(kA)->Variables, (std::map<std::string, double>{{"b", 2}}));
  EXPECT_THAT(replaced.WithPatch(Patch(AssignmentPatch{.ID = kA, .Delete = true})).Assignments,
              IsEmpty());
}

TEST(AssignmentPatch, KeepsTheMatchAndOriginItCameWithUntilAPatchReplacesThem) {
  const Data data = applied({
      Patch(AssignmentPatch{.ID = kA,
                            .Effect = std::make_shared<effects::Solid>(),
                            .Match = "quorbel:room:Hall",
                            .Origin = "script:evening"}),
      Patch(AssignmentPatch{.ID = kA, .AddDeviceID = "d"}),
  });
  EXPECT_EQ(data.Assignments.at(kA)->Match, "quorbel:room:Hall");
  EXPECT_EQ(data.Assignments.at(kA)->Origin, "script:evening");
  const Data narrowed = data.WithPatch(Patch(AssignmentPatch{.ID = kA, .Match = "d"}));
  EXPECT_EQ(narrowed.Assignments.at(kA)->Match, "d");
  EXPECT_EQ(narrowed.Assignments.at(kA)->Origin, "script:evening");
}

TEST(ScriptAndTriggerPatch, LinesStoreAScriptAndNoLinesRemoveIt) {
  script::Line line;
  line.Set = script::LineSet{.Scope = "global", .Key = "k", .Value = "v"};
  const Data stored =
      applied({Patch(ScriptPatch{.Name = "evening", .Lines = std::vector{line, line}})});
  EXPECT_EQ(stored.Scripts.at("evening")->size(), 2u);
  EXPECT_THAT(stored.WithPatch(Patch(ScriptPatch{.Name = "evening"})).Scripts, IsEmpty());

  TriggerPatch trigger;
  trigger.ID = kB;
  trigger.Name = "door";
  const Data withTrigger = applied({Patch(trigger)});
  EXPECT_EQ(withTrigger.Triggers.at(kB)->Name, "door");
  TriggerPatch deletion;
  deletion.ID = kB;
  deletion.Delete = true;
  EXPECT_THAT(withTrigger.WithPatch(Patch(deletion)).Triggers, IsEmpty());
}

TEST(TriggerRunPatch, SetsTheLastRunOfAKnownTriggerAndAnEditKeepsIt) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  TriggerPatch trigger;
  trigger.ID = kB;
  trigger.Name = "door";
  const Data data = applied({
      Patch(TriggerRunPatch{.ID = kA, .Time = time}),  // no such trigger: nothing
      Patch(trigger),
      Patch(TriggerRunPatch{.ID = kB, .Time = time}),
  });
  EXPECT_EQ(data.Triggers.size(), 1u);
  EXPECT_EQ(data.Triggers.at(kB)->LastRun, time);
  EXPECT_EQ(ToJson(*data.Triggers.at(kB))["lastRun"], "2023-11-14T22:13:20Z");

  trigger.Name = "front door";
  const Data edited = data.WithPatch(Patch(trigger));
  EXPECT_EQ(edited.Triggers.at(kB)->Name, "front door");
  EXPECT_EQ(edited.Triggers.at(kB)->LastRun, time);
  EXPECT_EQ(ToJson(*applied({Patch(trigger)}).Triggers.at(kB))["lastRun"], nullptr);
}

TEST(HubAndVariablePatch, StoreAndRemoveTheirEntries) {
  HubPatch hub;
  hub.ID = "hue:10.0.0.2";
  hub.Driver = "hue";
  hub.State = "connecting";
  const Data withHub = applied({Patch(hub)});
  EXPECT_EQ(ToJson(*withHub.Hubs.at("hue:10.0.0.2")),
            json::parse(R"({"id": "hue:10.0.0.2", "driver": "hue", "state": "connecting",
                            "error": "", "lastLog": ""})"));
  hub.Delete = true;
  EXPECT_THAT(withHub.WithPatch(Patch(hub)).Hubs, IsEmpty());

  const Data variables = applied({
      Patch(VariablePatch{.Scope = "match:quorbel:room:Hall", .Key = "a", .Value = "1"}),
      Patch(VariablePatch{.Scope = "match:quorbel:room:Hall", .Key = "b", .Value = "2"}),
      Patch(VariablePatch{.Scope = "global", .Key = "gone", .Value = ""}),  // no scope comes
  });
  EXPECT_EQ(ToJson(variables)["variables"],
            json::parse(R"({"match:quorbel:room:Hall": {"a": "1", "b": "2"}})"));
  const Data emptied = variables.WithPatch(std::vector{
      Patch(VariablePatch{.Scope = "match:quorbel:room:Hall", .Key = "a", .Value = ""}),
      Patch(VariablePatch{.Scope = "match:quorbel:room:Hall", .Key = "b", .Value = ""}),
  });
  EXPECT_THAT(emptied.Variables, IsEmpty());
}

TEST(WithPatch, AppliesEveryMemberOfAPatch) {
  Patch patch(DevicePatch{.ID = "d"});
  patch.Assignment =
      AssignmentPatch{.ID = kA, .AddDeviceID = "d", .Effect = std::make_shared<effects::Solid>()};
  patch.Script = ScriptPatch{.Name = "s", .Lines = std::vector{script::Line{}}};
  TriggerPatch trigger;
  trigger.ID = kB;
  patch.Trigger = trigger;
  patch.TriggerRun = TriggerRunPatch{.ID = kB, .Time = std::chrono::system_clock::now()};
  HubPatch hub;
  hub.ID = "hue:h";
  patch.Hub = hub;
  patch.Variable = VariablePatch{.Scope = "global", .Key = "k", .Value = "v"};
  const Data data = applied({patch});
  EXPECT_EQ(data.Devices.size(), 1u);
  EXPECT_EQ(data.Assignments.size(), 1u);
  EXPECT_EQ(data.Scripts.size(), 1u);
  EXPECT_EQ(data.Triggers.size(), 1u);
  EXPECT_TRUE(data.Triggers.at(kB)->LastRun);
  EXPECT_EQ(data.Hubs.size(), 1u);
  EXPECT_EQ(data.Variables.size(), 1u);
}

TEST(WithPatch, LeavesTheReceiverAsItWas) {
  const Data before = applied({aliasAdded("quorbel:tag:a")});
  const json beforeJson = ToJson(before);
  const Data after = before.WithPatch(std::vector{
      aliasAdded("quorbel:tag:b"),
      aliasAdded("quorbel:tag:c"),
      Patch(DevicePatch{.ID = "other"}),
  });
  EXPECT_EQ(ToJson(before), beforeJson);
  EXPECT_THAT(device(after, "d").Aliases,
              ElementsAre("quorbel:tag:a", "quorbel:tag:b", "quorbel:tag:c"));
  EXPECT_EQ(ToJson(before.WithPatch(std::vector<Patch>{})), beforeJson);
  EXPECT_EQ(ToJson(before.Copy()), beforeJson);
}

TEST(Snapshot, AHeldVersionNeverChangesAndAnUnheldOneIsChangedInPlace) {
  Snapshot snapshot;
  snapshot.Apply(std::vector{aliasAdded("quorbel:tag:a"), Patch(DevicePatch{.ID = "kept"})});
  const std::shared_ptr<const Data> held = snapshot.Current();
  const json heldJson = ToJson(*held);

  snapshot.Apply(std::vector{aliasAdded("quorbel:tag:b"), Patch(DevicePatch{.ID = "e"})});
  EXPECT_EQ(ToJson(*held), heldJson);
  EXPECT_EQ(snapshot.View().Devices.size(), 3u);
  // Unchanged records stay shared between the versions.
  EXPECT_EQ(held->Devices.at("kept"), snapshot.View().Devices.at("kept"));

  const Data* current = &snapshot.View();
  snapshot.Apply(aliasAdded("quorbel:tag:c"));
  EXPECT_EQ(&snapshot.View(), current);
  EXPECT_THAT(device(snapshot.View(), "d").Aliases,
              ElementsAre("quorbel:tag:a", "quorbel:tag:b", "quorbel:tag:c"));
}

TEST(Snapshot, ReadersOnOtherThreadsSeeTheirVersionStayPut) {
  std::mutex mu;
  Snapshot snapshot;  // guarded by mu
  std::atomic<bool> done{false};
  std::atomic<int> unstable{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::shared_ptr<const Data> version;
        {
          std::lock_guard lock(mu);
          version = snapshot.Current();
        }
        if (ToJson(*version) != ToJson(*version)) ++unstable;
      }
    });
  }
  for (int step = 0; step < 2000; ++step) {
    std::lock_guard lock(mu);
    snapshot.Apply(Patch(DevicePatch{.ID = "d" + std::to_string(step % 50),
                                     .AddAlias = "quorbel:tag:" + std::to_string(step)}));
  }
  done = true;
  readers.clear();
  EXPECT_EQ(unstable.load(), 0);
  EXPECT_EQ(snapshot.View().Devices.size(), 50u);
}

TEST(DataJson, WritesEveryMapKeyedByTextAndReadsItBack) {
  EXPECT_EQ(ToJson(Data{}), json::parse(R"({"devices": {}, "assignments": {}, "scripts": {},
                                            "triggers": {}, "hubs": {}, "variables": {},
                                            "settings": {}})"));

  TriggerPatch trigger;
  trigger.ID = kB;
  trigger.Name = "door";
  HubPatch hub;
  hub.ID = "tradfri:10.0.0.4:5684";
  hub.State = "failed";
  hub.Error = "no answer";
  auto solid = std::make_shared<effects::Solid>();
  solid->States = std::vector{Dimmed(0.5)};
  const Data data = applied({
      Patch(DevicePatch{.ID = "d",
                        .HWState = hardwareState("d", "Lamp"),
                        .DesiredState = Powered(false),
                        .Assignment = kA,
                        .DesiredColorRGB = color::RGB{0.25, 0.5, 1},
                        .Sensors = DeviceSensors{.Temperature = 19}}),
      Patch(AssignmentPatch{.ID = kA, .AddDeviceID = "d", .Effect = solid}),
      Patch(ScriptPatch{.Name = "s", .Lines = std::vector{script::Line{}}}),
      Patch(trigger),
      Patch(TriggerRunPatch{.ID = kB, .Time = std::chrono::system_clock::now()}),
      Patch(hub),
      Patch(VariablePatch{.Scope = "devices:a;b", .Key = "k", .Value = "v"}),
  });
  const json written = ToJson(data);
  EXPECT_EQ(written["assignments"][kA.String()]["deviceIds"], json::array({"d"}));
  EXPECT_TRUE(written["assignments"][kA.String()]["effect"].contains("solid"));
  EXPECT_EQ(written["triggers"][kB.String()]["name"], "door");
  EXPECT_EQ(written["devices"]["d"]["sensors"], json({{"temperature", 19}}));
  EXPECT_EQ(written["devices"]["d"]["desiredColorRgb"],
            json({{"red", 0.25}, {"green", 0.5}, {"blue", 1}}));
  EXPECT_EQ(written["hubs"]["tradfri:10.0.0.4:5684"]["error"], "no answer");
  EXPECT_EQ(written["variables"]["devices:a;b"]["k"], "v");

  Data read;
  ASSERT_TRUE(FromJson(written, read));
  EXPECT_EQ(ToJson(read), written);
}

TEST(DataJson, ReadingRejectsBadKeysAndTypes) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"assignments": {"not-a-uuid": {}}})", "assignments: invalid uuid \"not-a-uuid\""},
      {R"({"devices": []})", "devices: expected an object, got array"},
      {R"({"devices": {"d": {"aliases": "x"}}})",
       "devices: d: aliases: expected an array, got string"},
      {R"([])", ""},
  };
  for (const Case& c : cases) {
    Data data;
    auto status = FromJson(json::parse(c.text), data);
    ASSERT_FALSE(status) << c.text;
    if (*c.error != '\0') {
      EXPECT_EQ(status.error().Text(), c.error);
    }
  }
  Data data;
  ASSERT_TRUE(FromJson(json::parse(R"({"DEVICES": {"d": {"ID": "d"}}, "scripts": null})"), data));
  EXPECT_EQ(data.Devices.at("d")->ID, "d");
}

}  // namespace
}  // namespace quorbel::uistate
