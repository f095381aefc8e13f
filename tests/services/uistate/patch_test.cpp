/*
 * Checks how patches are written as JSON, read back and summed up in one line of text. A Patch can
 * hold changes of several kinds; the tests either wrap a single change in one or set further
 * members on it. Writing leaves out absent device and assignment members, reading has to restore
 * whatever was written, and a failed read names the path to the offending member. EventDescription
 * picks one change to name, while VerboseKey is the same text for all the patches tried.
 */
#include "services/uistate/patch.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "services/uistate/test_states.h"

namespace quorbel::uistate {
namespace {

using nlohmann::json;

// Uses the same ID and name as the plain trigger that the JSON test compares with, so Delete is
// the only thing that can differ.
TriggerPatch trigger(bool deletion) {
  TriggerPatch patch;
  patch.ID = kA;
  patch.Name = "door";
  patch.Delete = deletion;
  return patch;
}

// Presence decides what is written, not whether a value is empty: a set AddAlias of "", a
// LastMotion of 0 and an empty Variables map all appear. An empty device ID and flags that are
// false are left out.
TEST(PatchJson, LeavesOutAbsentAndFalseMembers) {
  struct Case {
    Patch patch;
    const char* expected;
  };
  // Script patches follow another pattern: their keys are capitalized, and absent Lines are
  // written as null. That keeps a removal apart from a script with an empty list of lines, which
  // gives []. Note also the spelling "clearActiveColorRGB" next to "activeColorRgb".
  const Case cases[] = {
      {Patch(), "{}"},
      {Patch(DevicePatch{}), R"({"device": {}})"},
      {Patch(DevicePatch{.ID = "d", .AddAlias = ""}), R"({"device": {"id": "d", "addAlias": ""}})"},
      {Patch(DevicePatch{.ID = "d", .ClearAssignment = true, .ClearActiveColorRGB = true}),
       R"({"device": {"id": "d", "clearAssignment": true, "clearActiveColorRGB": true}})"},
      {Patch(DevicePatch{.ID = "d",
                         .Assignment = kA,
                         .ActiveColorRGB = color::RGB{1, 0, 0},
                         .Sensors = DeviceSensors{.LastMotion = 0},
                         .Delete = true}),
       R"({"device": {"id": "d", "assignment": "aaaaaaaa-0000-4000-8000-000000000001",
                      "activeColorRgb": {"red": 1.0, "green": 0.0, "blue": 0.0},
                      "sensors": {"lastMotion": 0.0}, "delete": true}})"},
      {Patch(AssignmentPatch{.ID = kA}),
       R"({"assignment": {"id": "aaaaaaaa-0000-4000-8000-000000000001"}})"},
      {Patch(AssignmentPatch{.ID = kA,
                             .RemoveDeviceID = "d",
                             .Variables = std::map<std::string, double>{},
                             .Delete = true}),
       R"({"assignment": {"id": "aaaaaaaa-0000-4000-8000-000000000001", "removeDeviceId": "d",
                          "variables": {}, "delete": true}})"},
      {Patch(ScriptPatch{.Name = "s"}), R"({"script": {"Name": "s", "Lines": null}})"},
      {Patch(ScriptPatch{.Name = "s", .Lines = std::vector<script::Line>{}}),
       R"({"script": {"Name": "s", "Lines": []}})"},
  };
  // Both sides are compared as parsed values, so spacing and the order of keys don't matter.
  for (const Case& c : cases) EXPECT_EQ(ToJson(c.patch), json::parse(c.expected)) << c.expected;
}

// ToJson is given the TriggerPatch itself here, so there is no outer "trigger" key. With Delete
// false the result equals the JSON of the plain trigger, and with Delete true it gains exactly one
// key.
TEST(PatchJson, TriggerPatchIsTheTriggerWithDeleteAdded) {
  script::Trigger plain;
  plain.ID = kA;
  plain.Name = "door";
  json expected = script::ToJson(plain);
  EXPECT_EQ(ToJson(trigger(false)), expected);
  expected["delete"] = true;
  EXPECT_EQ(ToJson(trigger(true)), expected);
}

TEST(PatchJson, ReadsWhatItWritesIgnoringCase) {
  auto solid = std::make_shared<effects::Solid>();
  solid->AnimationMS = 250;
  events::HardwareState state;
  state.ID = "d";
  state.InternalName = "Lamp";
  events::HardwareMetadata metadata;
  metadata.ID = "d";
  metadata.Icon = "bulb";
  // Some of these members contradict each other, such as Assignment together with ClearAssignment.
  // That does no harm, because the patch is only written and read here and never applied.
  Patch full(DevicePatch{.ID = "d",
                         .HWMetadata = metadata,
                         .HWState = state,
                         .DesiredState = Dimmed(0.5),
                         .AddAlias = "quorbel:a",
                         .RemoveAlias = "quorbel:b",
                         .Assignment = kA,
                         .ClearAssignment = true,
                         .DesiredColorRGB = color::RGB{0.5, 0.5, 0.5},
                         .ActiveColorRGB = color::RGB{0, 1, 0},
                         .ClearActiveColorRGB = true,
                         .Sensors = DeviceSensors{.LastMotion = 3, .Temperature = 20},
                         .Delete = true});
  full.Assignment = AssignmentPatch{.ID = kA,
                                    .AddDeviceID = "x",
                                    .RemoveDeviceID = "y",
                                    .Effect = solid,
                                    .Variables = std::map<std::string, double>{{"v", 0.5}},
                                    .Delete = true,
                                    .Match = "hue:**",
                                    .Origin = "ui"};
  full.Script = ScriptPatch{.Name = "s", .Lines = std::vector<script::Line>{script::Line{}}};
  full.Trigger = trigger(true);
  // The current time may have a fraction finer than its text shows. Comparing JSON with JSON asks
  // only that the written precision survives.
  full.TriggerRun = TriggerRunPatch{.ID = kA, .Time = std::chrono::system_clock::now()};
  HubPatch hub;
  hub.ID = "hue:h";
  hub.Driver = "hue";
  hub.State = "failed";
  hub.Error = "e";
  hub.LastLog = "l";
  hub.Delete = true;
  full.Hub = hub;
  full.Variable = VariablePatch{.Scope = "global", .Key = "k", .Value = "v"};

  const json written = ToJson(full);
  Patch read;
  ASSERT_TRUE(FromJson(written, read));
  // A member lost while reading would be missing from the second JSON, so this one comparison
  // covers everything that was written.
  EXPECT_EQ(ToJson(read), written);

  // Member names match in any case at both levels: "DEVICE" and "ID" in capitals, and "name" where
  // the writer uses "Name". The null lines are accepted as well.
  Patch shouted;
  ASSERT_TRUE(FromJson(json::parse(R"({"DEVICE": {"ID": "d", "CLEARACTIVECOLORRGB": true},
                                       "Script": {"name": "s", "lines": null}})"),
                       shouted));
  EXPECT_TRUE(shouted.Device->ClearActiveColorRGB);
  EXPECT_EQ(shouted.Script->Name, "s");
}

TEST(PatchJson, ReadingReportsTheMemberOfAWrongType) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The outer member comes first in the message, then the inner one, then the reason: "device:
  // delete: expected a boolean, got string". The invalid id fixes only the path and leaves the
  // wording after it open.
  const Case cases[] = {
      {R"({"device": {"delete": "yes"}})", "device: delete: expected a boolean, got string"},
      {R"({"assignment": {"id": "x"}})", "assignment: id: "},
      {R"({"assignment": {"effect": {"unknown": {}}}})", "assignment: effect: unsupported effect"},
  };
  for (const Case& c : cases) {
    Patch patch;
    auto status = FromJson(json::parse(c.text), patch);
    ASSERT_FALSE(status) << c.text;
    // Compares just the beginning, since some cases give no more than a prefix of the message.
    EXPECT_TRUE(status.error().Text().starts_with(c.error)) << status.error().Text();
  }
}

// Where a device patch carries several changes, one is named in this order: desiredState, hwState,
// hwMetadata, addAlias, removeAlias, activeColorRgb, desiredColorRgb. Anything else, such as a
// lone Delete, becomes "...other".
TEST(PatchDescription, NamesTheFirstMatchingChange) {
  // Left at their defaults on purpose of the presence check: being set is enough for hwState or
  // hwMetadata to be named.
  events::HardwareState state;
  events::HardwareMetadata metadata;
  const device::State on = Powered(true);
  struct Case {
    Patch patch;
    std::string expected;
  };
  // Neighbouring rows pair a change with one of lower rank to pin the order. Colors are written
  // with three decimals, so 0.5 becomes 0.500. A trigger patch adds nothing to the bare
  // "uistate.Patch", and a variable is named by its scope without its key.
  const Case cases[] = {
      {Patch(DevicePatch{.ID = "d", .HWState = state, .DesiredState = on, .AddAlias = "a"}),
       "uistate.Patch(device=d, desiredState=" + on.String() + ")"},
      {Patch(DevicePatch{.ID = "d", .HWMetadata = metadata, .HWState = state}),
       "uistate.Patch(device=d, hwState)"},
      {Patch(DevicePatch{.ID = "d", .HWMetadata = metadata, .AddAlias = "a"}),
       "uistate.Patch(device=d, hwMetadata)"},
      {Patch(DevicePatch{.ID = "d", .AddAlias = "a", .RemoveAlias = "b"}),
       "uistate.Patch(device=d, addAlias)"},
      {Patch(DevicePatch{.ID = "d", .RemoveAlias = "b", .ActiveColorRGB = color::RGB{}}),
       "uistate.Patch(device=d, removeAlias)"},
      {Patch(DevicePatch{.ID = "d",
                         .DesiredColorRGB = color::RGB{0, 0, 1},
                         .ActiveColorRGB = color::RGB{1, 0.5, 0}}),
       "uistate.Patch(device=d, activeColorRgb=rgb:1.000,0.500,0.000)"},
      {Patch(DevicePatch{.ID = "d", .DesiredColorRGB = color::RGB{0, 0, 1}}),
       "uistate.Patch(device=d, desiredColorRgb=rgb:0.000,0.000,1.000)"},
      {Patch(DevicePatch{.ID = "d", .Delete = true}), "uistate.Patch(device=d, ...other)"},
      {Patch(AssignmentPatch{.ID = kA}),
       "uistate.Patch(assignment=aaaaaaaa-0000-4000-8000-000000000001)"},
      {Patch(ScriptPatch{.Name = "evening"}), "uistate.Patch(script=evening)"},
      {Patch(trigger(false)), "uistate.Patch"},
      {Patch(TriggerRunPatch{.ID = kA}),
       "uistate.Patch(triggerRun=aaaaaaaa-0000-4000-8000-000000000001)"},
      {[] {
         // The hub is filled in member by member, so a lambda called on the spot turns these
         // statements into one table entry.
         HubPatch hub;
         hub.ID = "hue:h";
         return Patch(hub);
       }(),
       "uistate.Patch(hub=hue:h)"},
      {Patch(VariablePatch{.Scope = "global", .Key = "k"}), "uistate.Patch(variable=global)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.patch.EventDescription(), c.expected);
    // The key must not vary with the content of the patch, so the same text is expected for every
    // row.
    EXPECT_EQ(c.patch.VerboseKey(), "uistate.Patch");
  }
}

}  // namespace
}  // namespace quorbel::uistate
