#include "services/uistate/service.h"

#include <chrono>
#include <mutex>
#include <span>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "effects/effects.h"
#include "effects/serializable.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/sun_events.h"
#include "events/trigger_events.h"
#include "services/script/commands.h"
#include "services/script/variables.h"
#include "services/uistate/test_states.h"
#include "support/bus_recorder.h"

namespace quorbel::uistate {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Message = std::variant<EventPtr, CommandPtr>;

template <typename T, typename... Args>
EventPtr event(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

EventPtr hardwareState(const std::string& id, std::optional<color::Color> color) {
  auto state = std::make_shared<events::HardwareState>();
  state->ID = id;
  state->InternalName = "Lamp";
  state->State.Color = color;
  return state;
}

EventPtr assigned(const std::string& device, std::optional<platform::Uuid> assignment) {
  auto event = std::make_shared<events::DeviceAssigned>();
  event->DeviceID = device;
  event->AssignmentID = assignment;
  return event;
}

EventPtr created(const platform::Uuid& id) {
  auto event = std::make_shared<events::AssignmentCreated>();
  event->ID = id;
  event->Effect = std::make_shared<effects::Solid>();
  return event;
}

EventPtr removed(const platform::Uuid& id) {
  auto event = std::make_shared<events::AssignmentRemoved>();
  event->ID = id;
  return event;
}

EventPtr variables(std::map<std::string, double> map) {
  auto event = std::make_shared<events::AssignmentVariables>();
  event->ID = kA;
  event->Map = std::move(map);
  return event;
}

std::string uuid(const platform::Uuid& id) { return id.String(); }

std::string describe(const Message& message) {
  if (auto* e = std::get_if<EventPtr>(&message)) return (*e)->EventDescription();
  return std::get<CommandPtr>(message)->CommandDescription();
}

// One message and the patches the service makes of it.
struct Case {
  Message message;
  std::vector<json> patches;
};

// The UI state service on a real bus, with a listener that collects its patch events in bus
// order and rebuilds the snapshot from them, as the HTTP service does.
class UiStateServiceTest : public ::testing::Test {
 protected:
  UiStateServiceTest()
      : bus(EventBusOptions{.showVerboseEvents = false,
                            .output = {[this](std::string_view line) { printed(line); },
                                       [](std::string_view) {}}}) {
    bus.Join(NewService());
    recorder = testsupport::BusRecorder::Join(bus);
  }

  // Sends the messages and returns the patches the service made of them, in bus order. A marker
  // alias sent behind them tells when the service is through.
  std::vector<json> run(const std::vector<Message>& messages) {
    for (const Message& message : messages) {
      if (auto* e = std::get_if<EventPtr>(&message)) {
        bus.RunEvent(*e);
      } else {
        bus.RunCommand(std::get<CommandPtr>(message));
      }
    }
    const std::string marker = "marker:" + std::to_string(++markers);
    bus.RunEvent(event<events::AliasAdded>(marker, "quorbel:tag:x"));
    const std::size_t from = read;
    if (!recorder->AwaitNext<Patch>(
            read, [&](const Patch& patch) { return patch.Device && patch.Device->ID == marker; })) {
      return {};
    }
    std::vector<json> made;
    for (const auto& message : recorder->Messages(from, read)) {
      auto patch = message.As<Patch>();
      if (!patch) continue;
      rebuilt.ApplyInPlace(*patch);
      if (patch->Device && patch->Device->ID == marker) continue;
      made.push_back(ToJson(*patch));
    }
    return made;
  }

  void expectEach(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(run({c.message}), c.patches) << describe(c.message);
  }

  const Device& device(const std::string& id) const { return *rebuilt.Devices.at(id); }

  void printed(std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }

  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::shared_ptr<testsupport::BusRecorder> recorder;
  std::size_t read = 0;  // the recorder's position after the last run
  Data rebuilt;
  int markers = 0;
  // Last, so that its workers end before the members above go.
  EventBus bus;
};

TEST_F(UiStateServiceTest, HardwareStateReportsTheRoundedColourOrClearsIt) {
  const EventPtr coloured = hardwareState("d", color::Color{.RGB = color::RGB{0.12345, 0.5, 1.2}});
  EXPECT_THAT(
      run({coloured}),
      ElementsAre(
          json({{"device",
                 {{"id", "d"}, {"hwState", ToJson(*As<events::HardwareState>(coloured))}}}}),
          json({{"device",
                 {{"id", "d"},
                  {"activeColorRgb", {{"red", 0.123}, {"green", 0.5}, {"blue", 1.2}}}}}})));
  EXPECT_EQ(device("d").Name, "Lamp");

  const std::vector<json> uncoloured = run({hardwareState("d", std::nullopt)});
  ASSERT_EQ(uncoloured.size(), 2u);
  EXPECT_EQ(uncoloured[1], json({{"device", {{"id", "d"}, {"clearActiveColorRGB", true}}}}));
  EXPECT_FALSE(device("d").ActiveColorRGB);
  EXPECT_EQ(run({hardwareState("d", color::Color{})})[1], uncoloured[1]);
}

// The database replays stored reports after it has asked the hubs to connect, so a hub's fresh
// report may come first: the replayed one must not make a live device look stale.
TEST_F(UiStateServiceTest, AReplayedReportNeverReplacesAFreshOne) {
  const auto stale = [](EventPtr report) {
    auto copy = std::make_shared<events::HardwareState>(*As<events::HardwareState>(report));
    copy->Stale = true;
    return EventPtr(copy);
  };
  const auto metadata = [](bool isStale) {
    auto event = std::make_shared<events::HardwareMetadata>();
    event->ID = "d";
    event->FirmwareVersion = isStale ? "stored" : "live";
    event->Stale = isStale;
    return EventPtr(event);
  };
  const EventPtr red = hardwareState("d", color::Color{.RGB = color::RGB{1, 0, 0}});
  const EventPtr blue = hardwareState("d", color::Color{.RGB = color::RGB{0, 0, 1}});

  EXPECT_EQ(run({stale(red)}).size(), 2u);  // nothing fresher is shown yet
  EXPECT_EQ(run({blue}).size(), 2u);        // a fresh report replaces a stale one
  EXPECT_THAT(run({stale(red), metadata(false), metadata(true)}),
              ElementsAre(json(
                  {{"device",
                    {{"id", "d"},
                     {"hwMetadata", ToJson(*As<events::HardwareMetadata>(metadata(false)))}}}})));
  EXPECT_FALSE(device("d").HWState->Stale);
  EXPECT_EQ(device("d").HWState->State.Color, As<events::HardwareState>(blue)->State.Color);
  EXPECT_EQ(device("d").HWMetadata->FirmwareVersion, "live");
}

TEST_F(UiStateServiceTest, MovingADeviceBlanksItInTheOldAssignmentFirst) {
  run({created(kA), created(kB)});
  EXPECT_THAT(run({assigned("d", kA)}),
              ElementsAre(json({{"assignment", {{"id", uuid(kA)}, {"addDeviceId", "d"}}}}),
                          json({{"device", {{"id", "d"}, {"assignment", uuid(kA)}}}})));
  EXPECT_THAT(run({assigned("d", kB)}),
              ElementsAre(json({{"assignment", {{"id", uuid(kA)}, {"removeDeviceId", "d"}}}}),
                          json({{"assignment", {{"id", uuid(kB)}, {"addDeviceId", "d"}}}}),
                          json({{"device", {{"id", "d"}, {"assignment", uuid(kB)}}}})));
  EXPECT_EQ(rebuilt.Assignments.at(kA)->DeviceIDs, std::vector<std::string>{""});
  EXPECT_EQ(rebuilt.Assignments.at(kB)->DeviceIDs, std::vector<std::string>{"d"});
  EXPECT_EQ(device("d").Assignment, kB);

  EXPECT_THAT(run({assigned("d", std::nullopt)}),
              ElementsAre(json({{"assignment", {{"id", uuid(kB)}, {"removeDeviceId", "d"}}}}),
                          json({{"device", {{"id", "d"}, {"clearAssignment", true}}}})));
  EXPECT_FALSE(device("d").Assignment);
}

TEST_F(UiStateServiceTest, TurnsEachKindOfEventIntoItsPatches) {
  auto metadata = std::make_shared<events::HardwareMetadata>();
  metadata->ID = "d";
  metadata->Icon = "bulb";
  auto created = std::make_shared<events::AssignmentCreated>();
  created->ID = kA;
  created->Match = "*";
  created->Effect = std::make_shared<effects::Solid>();
  created->Origin = "script:evening";
  auto narrowed = std::make_shared<events::AssignmentNarrowed>();
  narrowed->ID = kA;
  narrowed->Match = "hue:h:{1,2}";
  auto removed = std::make_shared<events::AssignmentRemoved>();
  removed->ID = kB;
  const auto ranAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const Case cases[] = {
      {metadata, {{{"device", {{"id", "d"}, {"hwMetadata", ToJson(*metadata)}}}}}},
      {event<events::AliasAdded>("d", "quorbel:room:hall"),
       {{{"device", {{"id", "d"}, {"addAlias", "quorbel:room:hall"}}}}}},
      {event<events::AliasRemoved>("d", "quorbel:room:hall"),
       {{{"device", {{"id", "d"}, {"removeAlias", "quorbel:room:hall"}}}}}},
      {created,
       {{{"assignment",
          {{"id", uuid(kA)},
           {"effect", effects::ToJson(created->Effect)},
           {"match", "*"},
           {"origin", "script:evening"}}}}}},
      {narrowed, {{{"assignment", {{"id", uuid(kA)}, {"match", "hue:h:{1,2}"}}}}}},
      {event<script::TriggerRan>(kB, ranAt),
       {{{"triggerRun", {{"id", uuid(kB)}, {"time", "2023-11-14T22:13:20Z"}}}}}},
      {removed, {{{"assignment", {{"id", uuid(kB)}, {"delete", true}}}}}},
      {variables({}), {}},
      {variables({{"level", 0.5}}),
       {{{"assignment", {{"id", uuid(kA)}, {"variables", {{"level", 0.5}}}}}}}},
      {event<events::MotionSensed>("m", 12.5),
       {{{"device", {{"id", "m"}, {"sensors", {{"lastMotion", 12.5}}}}}}}},
      {event<events::TemperatureChanged>("m", 21.0),
       {{{"device", {{"id", "m"}, {"sensors", {{"temperature", 21.0}}}}}}}},
      {event<events::DeviceReady>("d"), {}},
  };
  expectEach(cases);
  EXPECT_EQ(device("d").Icon, "bulb");
  EXPECT_EQ(device("m").Sensors, (DeviceSensors{.LastMotion = 12.5, .Temperature = 21.0}));
}

TEST_F(UiStateServiceTest, TurnsEachKindOfCommandIntoItsPatches) {
  device::State red;
  red.Power = true;
  red.Color = color::Color{.HS = color::HueSat{0, 1}};
  const device::State dim = Dimmed(0.25);
  const json redRgb = color::ToJson(*red.Color->ToRGB()->RGB);
  script::Line line;
  line.Set = script::LineSet{.Scope = "global", .Key = "k", .Value = "v"};
  auto update = std::make_shared<script::Update>();
  update->Name = "evening";
  update->Lines = {line};
  auto emptied = std::make_shared<script::Update>();
  emptied->Name = "evening";
  script::Trigger trigger;
  trigger.ID = kB;
  trigger.Name = "door";
  auto deletion = std::make_shared<script::DeleteTrigger>();
  deletion->ID = kB;
  const Case cases[] = {
      {std::make_shared<commands::SetStateBatch>(
           std::map<std::string, device::State>{{"a", red}, {"b", dim}}),
       {{{"device", {{"id", "a"}, {"desiredState", ToJson(red)}, {"desiredColorRgb", redRgb}}}},
        {{"device", {{"id", "b"}, {"desiredState", ToJson(dim)}}}}}},
      {std::make_shared<commands::SetState>("c", red),
       {{{"device", {{"id", "c"}, {"desiredState", ToJson(red)}, {"desiredColorRgb", redRgb}}}}}},
      {update, {{{"script", {{"Name", "evening"}, {"Lines", script::ToJson(update->Lines)}}}}}},
      {emptied, {{{"script", {{"Name", "evening"}, {"Lines", nullptr}}}}}},
      {std::make_shared<script::UpdateTrigger>(trigger), {{{"trigger", script::ToJson(trigger)}}}},
      {deletion,
       {{{"trigger",
          [] {
            script::Trigger bare;
            bare.ID = kB;
            json only = script::ToJson(bare);
            only["delete"] = true;
            return only;
          }()}}}},
      {std::make_shared<commands::ForgetDevice>("hue:h"), {}},
  };
  expectEach(cases);
  EXPECT_EQ(device("a").DesiredState, red);
  EXPECT_THAT(rebuilt.Scripts, IsEmpty());
  EXPECT_THAT(rebuilt.Triggers, IsEmpty());
}

TEST_F(UiStateServiceTest, VariablesFollowEverySetThatChangesOne) {
  auto set = [](std::optional<std::string> match, std::string key, std::string value) {
    auto command = std::make_shared<script::SetVariable>();
    command->Match = std::move(match);
    command->Key = std::move(key);
    command->Value = std::move(value);
    return command;
  };
  const auto variable = [](const char* scope, const char* key, const char* value) {
    return json({{"variable", {{"scope", scope}, {"key", key}, {"value", value}}}});
  };
  EXPECT_THAT(run({set(std::nullopt, "mode", "away"), set("quorbel:room:Hall", "level", "3"),
                   set(std::nullopt, "mode", "away"), set(std::nullopt, "never", "")}),
              ElementsAre(variable("global", "mode", "away"),
                          variable("match:quorbel:room:Hall", "level", "3")));
  EXPECT_EQ(
      ToJson(rebuilt)["variables"],
      json::parse(R"({"global": {"mode": "away"}, "match:quorbel:room:Hall": {"level": "3"}})"));
  EXPECT_THAT(run({set(std::nullopt, "mode", "")}), ElementsAre(variable("global", "mode", "")));
  EXPECT_FALSE(rebuilt.Variables.contains("global"));
}

TEST_F(UiStateServiceTest, TheSunsDayItsElevationAndTriggerTimesReachTheSnapshot) {
  using std::chrono::system_clock;
  const auto at = [](std::int64_t seconds) {
    return system_clock::time_point(std::chrono::seconds(seconds));
  };
  auto day = std::make_shared<events::SunDay>();
  day->Latitude = 52.52;
  day->Longitude = 13.405;
  day->Elevation = 0;
  day->Date =
      std::chrono::year_month_day{std::chrono::year(2024), std::chrono::June, std::chrono::day(21)};
  day->Start = at(1718920800);
  day->Sunrise = at(1718937790);
  day->Sunset = at(1718998403);
  day->Daylight = {0, 0.5, 1};
  auto missing = std::make_shared<events::SunDay>();
  missing->Missing = {"QUORBEL4_LONGITUDE"};
  auto position = [](double elevation) {
    auto event = std::make_shared<events::SunPosition>();
    event->Elevation = elevation;
    return event;
  };
  script::Trigger trigger;
  trigger.ID = kB;
  trigger.Event = "Sun";
  trigger.Parameter = "sunset-20";

  run({std::make_shared<script::UpdateTrigger>(trigger),
       event<script::TriggerScheduled>(kB, at(1718997180)), day});
  EXPECT_EQ(rebuilt.Triggers.at(kB)->NextRun, at(1718997180));
  const json sun = ToJson(rebuilt)["settings"]["sun"];
  EXPECT_EQ(sun["date"], "2024-06-21");
  EXPECT_EQ(sun["dayStart"], "2024-06-20T22:00:00Z");
  EXPECT_EQ(sun["sunset"], "2024-06-21T19:33:23Z");
  EXPECT_EQ(sun["dawn"], nullptr);
  EXPECT_EQ(sun["daylight"], json({0, 0.5, 1}));
  EXPECT_EQ(sun["daylightStepMinutes"], 15);
  EXPECT_EQ(sun["missing"], json::array());

  // Scripts compare whole degrees; a move within one changes nothing.
  EXPECT_THAT(
      run({position(12.4), position(11.6), position(-0.6)}),
      ElementsAre(
          json({{"variable", {{"scope", "global"}, {"key", "sun.elevation"}, {"value", "12"}}}}),
          json({{"variable", {{"scope", "global"}, {"key", "sun.elevation"}, {"value", "-1"}}}})));

  run({event<script::TriggerScheduled>(kB, std::nullopt), missing});
  EXPECT_EQ(rebuilt.Triggers.at(kB)->NextRun, std::nullopt);
  EXPECT_EQ(ToJson(rebuilt)["settings"]["sun"]["missing"], json({"QUORBEL4_LONGITUDE"}));
  EXPECT_EQ(ToJson(rebuilt)["settings"]["sun"]["latitude"], nullptr);
}

// A hub's entry follows its pairing, connection and failures, never shows its key, and is
// "connected" again once the hub reports fresh states.
TEST_F(UiStateServiceTest, HubsFollowPairingConnectingAndFailures) {
  auto accepted = std::make_shared<events::DeviceAccepted>();
  accepted->ID = "hue:10.0.0.2";
  accepted->APIKey = "secret-key";
  auto connect = std::make_shared<commands::ConnectDevice>("tradfri:10.0.0.4:5684", "id:secret");
  auto fresh = std::make_shared<events::HardwareState>();
  fresh->ID = "tradfri:10.0.0.4:5684:65537";
  auto stale = std::make_shared<events::HardwareState>(*fresh);
  stale->Stale = true;
  const auto hub = [](const char* id, const char* driver, const char* state, const char* error = "",
                      const char* lastLog = "") {
    return json({{"hub",
                  {{"id", id},
                   {"driver", driver},
                   {"state", state},
                   {"error", error},
                   {"lastLog", lastLog}}}});
  };
  const auto onlyHubs = [this](const std::vector<Message>& messages) {
    std::vector<json> hubs;
    for (json& patch : run(messages)) {
      if (patch.contains("hub")) hubs.push_back(std::move(patch));
    }
    return hubs;
  };
  const Case cases[] = {
      {accepted, {hub("hue:10.0.0.2", "hue", "paired")}},
      {std::make_shared<commands::ConnectDevice>("hue:10.0.0.2", "secret-key"),
       {hub("hue:10.0.0.2", "hue", "connecting")}},
      {connect, {hub("tradfri:10.0.0.4:5684", "tradfri", "connecting")}},
      {event<events::Log>("hue:10.0.0.2", "info", "connecting_device", "Connecting to device..."),
       {hub("hue:10.0.0.2", "hue", "connecting", "", "Connecting to device...")}},
      {event<events::DeviceFailed>("hue:10.0.0.2", "Run failed: no answer"),
       {hub("hue:10.0.0.2", "hue", "failed", "Run failed: no answer", "Connecting to device...")}},
      {event<events::DeviceConnected>("tradfri:10.0.0.4:5684"),
       {hub("tradfri:10.0.0.4:5684", "tradfri", "connected")}},
      {fresh, {}},  // connected already
      // Failures and messages about a device behind a hub, and unknown hubs, change no entry.
      {event<events::DeviceFailed>("tradfri:10.0.0.4:5684:65537", "read failed"), {}},
      {event<events::DeviceFailed>("hue:10.0.0.9", "invalid hub address"), {}},
      {event<events::DeviceFailed>("tradfri:10.0.0.4:5684", "gone"),
       {hub("tradfri:10.0.0.4:5684", "tradfri", "failed", "gone")}},
      {stale, {}},
      {fresh, {hub("tradfri:10.0.0.4:5684", "tradfri", "connected", "gone")}},
      {event<events::DeviceForgotten>("hue:10.0.0.2"),
       {{{"hub",
          {{"id", "hue:10.0.0.2"},
           {"driver", ""},
           {"state", ""},
           {"error", ""},
           {"lastLog", ""},
           {"delete", true}}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(onlyHubs({c.message}), c.patches) << describe(c.message);
  EXPECT_THAT(rebuilt.Hubs, ElementsAre(::testing::Key("tradfri:10.0.0.4:5684")));
  EXPECT_THAT(ToJson(rebuilt).dump(), Not(HasSubstr("secret")));
}

// A moved hub takes its devices with all they hold, its entry, and what names them.
TEST_F(UiStateServiceTest, AMovedHubsDevicesAndWhatNamesThemFollowIt) {
  auto assign = std::make_shared<events::AssignmentCreated>();
  assign->ID = platform::Uuid::Random();
  assign->Match = "hue:10.0.0.2:*";
  assign->Effect = std::make_shared<effects::Manual>();
  auto assigned = std::make_shared<events::DeviceAssigned>();
  assigned->AssignmentID = assign->ID;
  assigned->DeviceID = "hue:10.0.0.2:lamp";
  auto trigger = std::make_shared<script::UpdateTrigger>();
  trigger->ID = platform::Uuid::Random();
  trigger->Event = "Button";
  trigger->DeviceMatch = "hue:10.0.0.2:dimmer";
  run({std::make_shared<commands::ConnectDevice>("hue:10.0.0.2", "key"),
       hardwareState("hue:10.0.0.2:lamp", std::nullopt),
       event<events::AliasAdded>("hue:10.0.0.2:lamp", "quorbel:room:Hall"), assign, assigned,
       trigger, event<events::HubFoundElsewhere>("hue:10.0.0.2", "10.0.0.9")});
  ASSERT_EQ(rebuilt.Hubs.at("hue:10.0.0.2")->MovedTo, "10.0.0.9");

  run({event<events::HubMoved>("hue:10.0.0.2", "hue:10.0.0.9")});
  EXPECT_FALSE(rebuilt.Devices.contains("hue:10.0.0.2:lamp"));
  ASSERT_TRUE(rebuilt.Devices.contains("hue:10.0.0.9:lamp"));
  const Device& lamp = *rebuilt.Devices.at("hue:10.0.0.9:lamp");
  EXPECT_EQ(lamp.HWState->ID, "hue:10.0.0.9:lamp");
  EXPECT_THAT(lamp.Aliases, ::testing::Contains("quorbel:room:Hall"));
  EXPECT_EQ(lamp.Assignment, assign->ID);
  const Assignment& moved = *rebuilt.Assignments.at(assign->ID);
  EXPECT_EQ(moved.Match, "hue:10.0.0.9:*");
  EXPECT_EQ(moved.DeviceIDs, std::vector<std::string>{"hue:10.0.0.9:lamp"});
  EXPECT_EQ(rebuilt.Triggers.at(trigger->ID)->DeviceMatch, "hue:10.0.0.9:dimmer");
  EXPECT_FALSE(rebuilt.Hubs.contains("hue:10.0.0.2"));
  ASSERT_TRUE(rebuilt.Hubs.contains("hue:10.0.0.9"));
  EXPECT_TRUE(rebuilt.Hubs.at("hue:10.0.0.9")->MovedTo.empty());
}

// What a hub's service says of it: unreachable since a time, refused with why, connected again.
TEST_F(UiStateServiceTest, HubsShowWhatTheirServiceSaysOfThem) {
  const std::string id = "nanoleaf:10.0.0.3";
  const auto hubOf = [&](const std::vector<json>& patches) {
    for (const json& patch : patches) {
      if (patch.contains("hub")) return patch["hub"];
    }
    return json();
  };
  run({std::make_shared<commands::ConnectDevice>(id, "token")});
  const auto since = std::chrono::system_clock::now() - std::chrono::seconds(90);
  json hub = hubOf(run({event<events::HubStatus>(id, "unreachable", since, "no answer")}));
  EXPECT_EQ(hub["state"], "unreachable");
  EXPECT_TRUE(hub["since"].is_string()) << hub.dump();
  EXPECT_EQ(hub["error"], "no answer");
  hub = hubOf(run({event<events::HubStatus>(id, "connected", std::nullopt, "")}));
  EXPECT_EQ(hub["state"], "connected");
  EXPECT_FALSE(hub.contains("since")) << hub.dump();
  hub = hubOf(run({event<events::HubStatus>(id, "refused", std::nullopt, "403 Forbidden")}));
  EXPECT_EQ(hub["state"], "refused");
  EXPECT_EQ(hub["error"], "403 Forbidden");
}

TEST_F(UiStateServiceTest, ForgottenHubTakesItsDevicesAlong) {
  std::vector<Message> known;
  for (const char* id :
       {"hue:h1", "hue:h1:a", "hue:h1:b", "hue:h10:c", "hue:h1-x", "nanoleaf:h1"}) {
    known.push_back(event<events::MotionSensed>(id, 1.0));
  }
  run(known);
  const auto deleted = [](const char* id) {
    return json({{"device", {{"id", id}, {"delete", true}}}});
  };
  EXPECT_THAT(run({event<events::DeviceForgotten>("hue:h1")}),
              ElementsAre(deleted("hue:h1"), deleted("hue:h1:a"), deleted("hue:h1:b")));
  EXPECT_THAT(run({event<events::DeviceForgotten>("hue:h2")}), IsEmpty());
  EXPECT_THAT(run({event<events::DeviceForgotten>("hue:h10:c")}),
              ElementsAre(deleted("hue:h10:c")));
  std::vector<std::string> left;
  for (const auto& [id, record] : rebuilt.Devices) {
    if (!id.starts_with("marker:")) left.push_back(id);
  }
  EXPECT_THAT(left, ElementsAre("hue:h1-x", "nanoleaf:h1"));
}

// The order in which the bus delivered a device's move from an assignment that the move emptied:
// the enforcer's tick announced the emptied one's end before its worker announced the move. The
// old assignment stays gone.
TEST_F(UiStateServiceTest, AMoveFromAnAssignmentThatIsGoneLeavesItGone) {
  const platform::Uuid emptied = kA;
  const platform::Uuid taker = kB;
  const json solid = effects::ToJson(EffectPtr(std::make_shared<effects::Solid>()));
  const json createdTaker = {
      {"assignment", {{"id", uuid(taker)}, {"effect", solid}, {"match", ""}, {"origin", ""}}}};
  run({hardwareState("hue:b1:3", std::nullopt), hardwareState("hue:b1:4", std::nullopt),
       created(emptied), assigned("hue:b1:3", emptied)});
  EXPECT_THAT(
      run({created(taker), removed(emptied), assigned("hue:b1:3", taker),
           assigned("hue:b1:4", taker)}),
      ElementsAre(createdTaker, json({{"assignment", {{"id", uuid(emptied)}, {"delete", true}}}}),
                  json({{"assignment", {{"id", uuid(taker)}, {"addDeviceId", "hue:b1:3"}}}}),
                  json({{"device", {{"id", "hue:b1:3"}, {"assignment", uuid(taker)}}}}),
                  json({{"assignment", {{"id", uuid(taker)}, {"addDeviceId", "hue:b1:4"}}}}),
                  json({{"device", {{"id", "hue:b1:4"}, {"assignment", uuid(taker)}}}})));
  EXPECT_THAT(rebuilt.Assignments, ElementsAre(::testing::Key(taker)));
  EXPECT_EQ(rebuilt.Assignments.at(taker)->DeviceIDs,
            (std::vector<std::string>{"hue:b1:3", "hue:b1:4"}));

  // Even a patch that names the gone assignment changes nothing.
  rebuilt.ApplyInPlace(Patch(AssignmentPatch{.ID = emptied, .RemoveDeviceID = "hue:b1:3"}));
  EXPECT_FALSE(rebuilt.Assignments.contains(emptied));
}

TEST_F(UiStateServiceTest, AForgottenDeviceStaysGoneUntilItsHubReportsItAgain) {
  run({hardwareState("hue:h1:a", std::nullopt), hardwareState("hue:h1:b", std::nullopt),
       created(kA), assigned("hue:h1:a", kA), assigned("hue:h1:b", kA), created(kB)});
  const auto blanked = [](const char* id) {
    return json({{"assignment", {{"id", uuid(kA)}, {"removeDeviceId", id}}}});
  };
  const auto deleted = [](const char* id) {
    return json({{"device", {{"id", id}, {"delete", true}}}});
  };
  EXPECT_THAT(run({event<events::DeviceForgotten>("hue:h1")}),
              ElementsAre(blanked("hue:h1:a"), deleted("hue:h1:a"), blanked("hue:h1:b"),
                          deleted("hue:h1:b")));
  EXPECT_EQ(rebuilt.Assignments.at(kA)->DeviceIDs, (std::vector<std::string>{"", ""}));

  // What the core sent before it learnt of the forgetting: a tick's states, an alias on its way,
  // an assignment that resolved the device a moment before (whose place the enforcer blanks).
  const device::State dim = Dimmed(0.5);
  EXPECT_THAT(
      run({std::make_shared<commands::SetStateBatch>(
               std::map<std::string, device::State>{{"hue:h1:a", dim}, {"hue:h2:a", dim}}),
           std::make_shared<commands::SetState>("hue:h1:b", dim),
           event<events::AliasAdded>("hue:h1:a", "quorbel:tag:late"), assigned("hue:h1:b", kB)}),
      ElementsAre(json({{"device", {{"id", "hue:h2:a"}, {"desiredState", ToJson(dim)}}}}),
                  json({{"assignment", {{"id", uuid(kB)}, {"addDeviceId", "hue:h1:b"}}}}),
                  json({{"assignment", {{"id", uuid(kB)}, {"removeDeviceId", "hue:h1:b"}}}})));
  EXPECT_FALSE(rebuilt.Devices.contains("hue:h1:a"));
  EXPECT_FALSE(rebuilt.Devices.contains("hue:h1:b"));

  // Its hub reports it again: a new device, which takes states again.
  run({hardwareState("hue:h1:a", std::nullopt)});
  EXPECT_THAT(device("hue:h1:a").Aliases, ElementsAre("quorbel:name:Lamp"));
  EXPECT_FALSE(device("hue:h1:a").Assignment);
  EXPECT_EQ(run({std::make_shared<commands::SetState>("hue:h1:a", dim)}).size(), 1u);
}

TEST_F(UiStateServiceTest, PatchEventsAreCountedNotPrinted) {
  run({hardwareState("d", std::nullopt), event<events::AliasAdded>("d", "quorbel:tag:t")});
  std::lock_guard lock(mu);
  EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("uistate.Patch"))));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("AliasAdded")));
}

// The service's handlers called as its worker calls them, for what it took at each wake-up, on a
// bus that shows verbose messages; a listener keeps the batches of patches it is sent.
class UiStateBatchesTest : public ::testing::Test {
 protected:
  UiStateBatchesTest()
      : bus(EventBusOptions{.showVerboseEvents = true,
                            .output = {[this](std::string_view line) {
                                         std::lock_guard lock(mu);
                                         printed.emplace_back(line);
                                       },
                                       [](std::string_view) {}}}) {
    bus.JoinCallback([this](const EventPtr& event) {
      if (auto batch = std::dynamic_pointer_cast<const PatchBatch>(event)) {
        std::lock_guard lock(mu);
        sizes.push_back(batch->Patches.size());
      }
      return true;
    });
  }

  std::vector<std::size_t> sent() {
    EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + testsupport::kGenerous));
    std::lock_guard lock(mu);
    return sizes;
  }

  std::shared_ptr<Service> service = NewService();
  std::mutex mu;
  std::vector<std::string> printed;  // guarded by mu
  std::vector<std::size_t> sizes;    // guarded by mu
  EventBus bus;
};

TEST_F(UiStateBatchesTest, AStateBatchOrABurstOfReportsIsOneMessageWithEveryPatchPrinted) {
  device::State state;
  state.Power = true;
  service->HandleCommand(
      &bus, std::make_shared<commands::SetStateBatch>(
                std::map<std::string, device::State>{{"a", state}, {"b", state}, {"c", state}}));
  service->QueueDrained(&bus);
  for (const char* id : {"a", "b", "c"}) {
    service->HandleEvent(&bus, hardwareState(id, color::Parse("hs:120.00,1.000").value()));
  }
  service->QueueDrained(&bus);
  service->QueueDrained(&bus);
  EXPECT_THAT(sent(), ElementsAre(3u, 6u)) << "a drain with nothing new sends nothing";
  std::lock_guard lock(mu);
  ASSERT_EQ(printed.size(), 9u);
  EXPECT_EQ(printed[0], "[EVENT] uistate.Patch(device=a, desiredState=" + state.String() + ")");
  EXPECT_EQ(printed[3], "[EVENT] uistate.Patch(device=a, hwState)");
}

TEST_F(UiStateBatchesTest, ALongBacklogGoesInPartsThatNeverSplitAMessage) {
  for (int i = 0; i < 1100; ++i) {
    service->HandleEvent(&bus, event<events::AliasAdded>("d" + std::to_string(i), "quorbel:tag:x"));
  }
  std::map<std::string, device::State> states;
  for (int i = 0; i < 1500; ++i) states["d" + std::to_string(i)] = device::State{};
  service->HandleCommand(&bus, std::make_shared<commands::SetStateBatch>(std::move(states)));
  service->HandleEvent(&bus, event<events::AliasAdded>("d0", "quorbel:tag:y"));
  service->QueueDrained(&bus);
  EXPECT_THAT(sent(), ElementsAre(1024u, 76u + 1500u, 1u));
}

}  // namespace
}  // namespace quorbel::uistate
