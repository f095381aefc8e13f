#include "services/httpapiv1/messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/hardware_events.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

using nlohmann::json;

const platform::Uuid kAssignment = *platform::Uuid::Parse("00000000-0000-4000-8000-000000000001");
const platform::Uuid kTrigger = *platform::Uuid::Parse("00000000-0000-4000-8000-000000000002");

EventPtr event(uistate::Patch patch) {
  return std::make_shared<const uistate::Patch>(std::move(patch));
}

uistate::Patch device(std::string id, bool remove = false) {
  uistate::DevicePatch patch;
  patch.ID = std::move(id);
  patch.Delete = remove;
  return uistate::Patch(std::move(patch));
}

uistate::Patch script(std::string name, std::size_t lines) {
  return uistate::Patch(uistate::ScriptPatch{std::move(name), std::vector<script::Line>(lines)});
}

uistate::Patch hub(std::string id, bool remove = false) {
  uistate::HubPatch patch;
  patch.ID = std::move(id);
  patch.State = "connected";
  patch.Delete = remove;
  return uistate::Patch(std::move(patch));
}

uistate::Patch variable(std::string scope, std::string value) {
  return uistate::Patch(uistate::VariablePatch{std::move(scope), "k", std::move(value)});
}

// A snapshot with device "a", assignment 1, script "s", trigger 2, hub "hue:h" and the global
// variable k.
uistate::Data home() {
  uistate::Data data;
  uistate::AssignmentPatch assignment;
  assignment.ID = kAssignment;
  uistate::TriggerPatch trigger;
  trigger.ID = kTrigger;
  trigger.Name = "t";
  for (const uistate::Patch& patch :
       {device("a"), uistate::Patch(assignment), script("s", 1), uistate::Patch(trigger),
        hub("hue:h"), variable("global", "1")}) {
    data.ApplyInPlace(patch);
  }
  return data;
}

TEST(ChangedPatch, NamesEachEntryOnceWithItsRecordFromTheSnapshot) {
  uistate::Data data = home();
  uistate::AssignmentPatch removed;
  removed.ID = kAssignment;
  removed.Delete = true;
  uistate::TriggerPatch trigger;
  trigger.ID = kTrigger;
  std::vector<EventPtr> patches = {
      event(device("a", true)),       event(device("a")),     // the last one counts: the record
      event(device("gone")),                                  // not in the snapshot: null
      event(uistate::Patch(removed)),                         // deleted: null
      event(script("s", 1)),          event(script("x", 0)),  // no lines: null
      event(uistate::Patch(trigger)), event(hub("hue:h")),
      event(hub("hue:gone", true)),   event(variable("global", "1")),
      event(variable("match:x", "")),  // a scope gone: null
  };
  DeviceTexts texts;
  auto message = json::parse(ChangedPatchJson(CollectChanged(patches, data), texts));
  EXPECT_FALSE(message.contains("full"));
  EXPECT_EQ(message["devices"]["a"], uistate::ToJson(*data.Devices.at("a")));
  EXPECT_EQ(message["devices"]["gone"], nullptr);
  EXPECT_EQ(message["assignments"][kAssignment.String()], nullptr);
  EXPECT_EQ(message["scripts"]["s"].size(), 1u);
  EXPECT_EQ(message["scripts"]["x"], nullptr);
  EXPECT_EQ(message["triggers"][kTrigger.String()]["name"], "t");
  EXPECT_EQ(message["hubs"]["hue:h"]["state"], "connected");
  EXPECT_EQ(message["hubs"]["hue:gone"], nullptr);
  EXPECT_EQ(message["variables"]["global"], json({{"k", "1"}}));
  EXPECT_EQ(message["variables"]["match:x"], nullptr);

  // The message of a window without changes.
  auto none = json::parse(ChangedPatchJson(CollectChanged({}, data), texts));
  EXPECT_EQ(none, json::parse(R"({"devices": {}, "assignments": {}, "scripts": {}, "triggers": {},
                                  "hubs": {}, "variables": {}, "settings": {}})"));
}

TEST(ChangedPatch, FullMessageCarriesTheSnapshotAndNullMaps) {
  uistate::Data data = home();
  DeviceTexts texts;
  auto message = json::parse(FullChangedPatchJson(data, texts));
  EXPECT_EQ(message, json({{"devices", nullptr},
                           {"assignments", nullptr},
                           {"scripts", nullptr},
                           {"triggers", nullptr},
                           {"hubs", nullptr},
                           {"variables", nullptr},
                           {"settings", nullptr},
                           {"full", uistate::ToJson(data)}}));
}

// Device texts are reused across messages; a device whose record changed must not get the text
// of its old record.
TEST(SnapshotJson, WritesWhatTheSnapshotWritesAlsoAfterARecordChanged) {
  uistate::Data data = home();
  data.ApplyInPlace(device("b \"quoted\" \u00e9"));
  DeviceTexts texts;
  EXPECT_EQ(SnapshotJson(data, texts), uistate::ToJson(data).dump());

  uistate::DevicePatch renamed;
  renamed.ID = "a";
  renamed.AddAlias = "quorbel:name:Desk";
  data.ApplyInPlace(uistate::Patch(renamed));
  EXPECT_EQ(SnapshotJson(data, texts), uistate::ToJson(data).dump());
  const std::vector<EventPtr> patches = {event(device("a"))};
  auto message = json::parse(ChangedPatchJson(CollectChanged(patches, data), texts));
  EXPECT_EQ(message["devices"]["a"]["name"], "Desk");

  data.ApplyInPlace(device("a", true));
  EXPECT_EQ(SnapshotJson(data, texts), uistate::ToJson(data).dump());
}

// A record is written from the member texts of the one before: each change, alone and after the
// others, must show in the text.
TEST(SnapshotJson, WritesEveryChangedMemberOfARecordWrittenBefore) {
  events::HardwareState report;
  report.ID = "a";
  report.InternalName = "Lamp";
  report.State.Power = true;
  events::HardwareMetadata metadata;
  metadata.ID = "a";
  metadata.FirmwareVersion = "1.2";
  const std::vector<uistate::DevicePatch> changes = {
      {.ID = "a", .HWState = report},
      {.ID = "a",
       .HWState =
           [&] {
             auto dimmer = report;
             dimmer.State.Intensity = 0.5;
             return dimmer;
           }()},
      {.ID = "a", .HWMetadata = metadata},
      {.ID = "a", .DesiredState = device::State()},
      {.ID = "a", .AddAlias = "quorbel:name:Desk"},
      {.ID = "a", .AddAlias = "quorbel:icon:bulb"},
      {.ID = "a", .Assignment = kAssignment},
      {.ID = "a", .ClearAssignment = true},
      {.ID = "a", .DesiredColorRGB = color::RGB{1, 0.5, 0}},
      {.ID = "a", .ActiveColorRGB = color::RGB{0, 0, 1}},
      {.ID = "a", .ClearActiveColorRGB = true},
      {.ID = "a", .Sensors = uistate::DeviceSensors{.Temperature = 21.5}},
      {.ID = "a", .RemoveAlias = "quorbel:icon:bulb"},
  };
  uistate::Data data = home();
  DeviceTexts texts;
  EXPECT_EQ(SnapshotJson(data, texts), uistate::ToJson(data).dump());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    data.ApplyInPlace(uistate::Patch(changes[i]));
    EXPECT_EQ(SnapshotJson(data, texts), uistate::ToJson(data).dump()) << "change " << i;
  }
}

TEST(PatchList, WritesThePatchesInOrder) {
  std::vector<EventPtr> patches = {event(device("b")), event(script("s", 0))};
  EXPECT_EQ(json::parse(PatchListJson(patches)),
            json::parse(R"([{"device": {"id": "b"}}, {"script": {"Name": "s", "Lines": []}}])"));
}

}  // namespace
}  // namespace quorbel::httpapiv1
