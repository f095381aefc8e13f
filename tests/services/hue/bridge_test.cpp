#include "services/hue/bridge.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "internal/jsontools/json_fields.h"
#include "services/hue/recorded_home.h"
#include "services/hue/records.h"
#include "support/fixtures.h"

namespace quorbel::hue {
namespace {

using namespace testsupport::recordedhome;

using namespace std::chrono_literals;
using SystemTime = Bridge::SystemTime;

// The recorded bridge's devices and services.

std::string id(const char* device) { return fmt::format("hue:10.0.0.2:{}", device); }

std::vector<ResourceData> recordedBridge(std::string_view file = "aiohue_v2_resources_2022.json") {
  auto text = testsupport::ReadFixture(fmt::format("hue/{}", file));
  EXPECT_TRUE(text);
  auto list = DecodeResourceList(fmt::format(R"({{"data":{}}})", text.value_or("[]")));
  EXPECT_TRUE(list);
  return list.value_or(std::vector<ResourceData>{});
}

ResourceData patch(const char* resourceID, const char* owner, std::string_view members) {
  ResourceData data;
  auto json = nlohmann::json::parse(
      fmt::format(R"({{"id":"{}","type":"x","owner":{{"rid":"{}","rtype":"device"}}{}}})",
                  resourceID, owner, members));
  EXPECT_TRUE(FromJson(json, data));
  return data;
}

std::vector<std::string> descriptions(const std::vector<EventPtr>& events) {
  std::vector<std::string> texts;
  for (const EventPtr& e : events) texts.push_back(e->EventDescription());
  return texts;
}

template <typename T>
std::vector<const T*> only(const std::vector<EventPtr>& events) {
  std::vector<const T*> found;
  for (const EventPtr& e : events) {
    if (auto* typed = dynamic_cast<const T*>(e.get())) found.push_back(typed);
  }
  return found;
}

class BridgeTest : public testing::Test {
 protected:
  // Nothing here reaches the network: the address is one no test network routes.
  std::shared_ptr<Client> client =
      std::make_shared<Client>(std::make_shared<Transport>(), "10.0.0.2", "key");
  Bridge bridge{"10.0.0.2", client};
  const SystemTime t0 = SystemTime{} + std::chrono::hours(500'000);

  std::vector<EventPtr> connect() { return bridge.RefreshFrom(recordedBridge()); }

  std::vector<EventPtr> apply(SystemTime date, std::vector<ResourceData> patches) {
    return bridge.ApplyPatches(date, patches).first;
  }
};

TEST_F(BridgeTest, FirstRefreshIntroducesDevicesThenSensorValuesLaterOnesOnlyStates) {
  std::vector<EventPtr> first = connect();
  // Ten devices with capabilities (the bridge itself has none); each is introduced once.
  EXPECT_EQ(only<events::HardwareState>(first).size(), 10u);
  EXPECT_EQ(only<events::HardwareMetadata>(first).size(), 10u);
  EXPECT_EQ(only<events::DeviceReady>(first).size(), 10u);
  for (std::size_t i = 0; i + 2 < first.size(); ++i) {
    if (auto* state = dynamic_cast<const events::HardwareState*>(first[i].get())) {
      EXPECT_EQ(dynamic_cast<const events::HardwareMetadata&>(*first[i + 1]).ID, state->ID);
      EXPECT_EQ(dynamic_cast<const events::DeviceReady&>(*first[i + 2]).ID, state->ID);
    }
  }
  // Then the sensor's start-up values: its temperature and, without motion, 301 s since one.
  ASSERT_GE(first.size(), 32u);
  auto sensorValues = descriptions(std::vector<EventPtr>(first.end() - 2, first.end()));
  std::sort(sensorValues.begin(), sensorValues.end());
  EXPECT_EQ(sensorValues,
            (std::vector<std::string>{
                fmt::format("MotionSensed(id={}, secondsSince=301.00)", id(kMotionSensor)),
                fmt::format("TemperatureChanged(id={}, temperature=18.14)", id(kMotionSensor))}));

  std::vector<EventPtr> second = connect();
  EXPECT_EQ(second.size(), 10u);
  EXPECT_EQ(only<events::HardwareState>(second).size(), 10u);
}

TEST_F(BridgeTest, PatchEventsComeInOrderAfterTheUnknownResourceLogs) {
  connect();
  auto [events, refresh] = bridge.ApplyPatches(
      t0, {patch(kTemperature, kMotionSensor, R"(,"temperature":{"temperature":21.5})"),
           patch("new-light", "new-device", R"(,"on":{"on":true})"),
           patch(kMotion, kMotionSensor, R"(,"motion":{"motion":true,"motion_valid":true})"),
           patch(kDimmerButtons[2], kDimmer, R"(,"button":{"last_event":"initial_press"})")});
  EXPECT_TRUE(refresh);
  EXPECT_EQ(descriptions(events),
            (std::vector<std::string>{
                fmt::format("Log(id:{} level:info code:hue_patch_found_unknown_device :: Refresh "
                            "triggered, because of unknown device)",
                            id("new-device")),
                events[1]->EventDescription(),
                fmt::format("TemperatureChanged(id={}, temperature=21.50)", id(kMotionSensor)),
                events[3]->EventDescription(),
                fmt::format("MotionSensed(id={}, secondsSince=0.00)", id(kMotionSensor)),
                events[5]->EventDescription(),
                fmt::format("ButtonPressed(name=DimDown, id={})", id(kDimmer)),
            }));
  EXPECT_EQ(only<events::HardwareState>(events).size(), 3u);
  // The patch of a device nobody knows, and one of the bridge's own services, call for a
  // refresh and bring no event.
  auto [none, again] = bridge.ApplyPatches(
      t0, {patch(kBridgeConnectivity, kBridgeDevice, R"(,"status":"connected")")});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(again);
}

TEST_F(BridgeTest, ButtonReportsCountByTheirKindAndTiming) {
  connect();
  struct Report {
    int button;
    const char* lastEvent;
    std::chrono::milliseconds at;  // the batch's date
    const char* pressed;           // the name reported, or null for none
    // The report's own time ("button_report.updated"), when it has one.
    std::optional<std::chrono::milliseconds> updated = std::nullopt;
  };
  const Report reports[] = {
      {0, "initial_press", 0ms, "On"},
      {0, "short_release", 300ms, nullptr},  // the same press
      {0, "short_release", 1300ms, "On"},    // a release whose press went unseen
      {1, "repeat", 2000ms, "DimUp"},
      {1, "repeat", 2400ms, nullptr},  // held: reports closer than 500 ms are one
      {1, "repeat", 2800ms, "DimUp"},
      {1, "long_release", 5000ms, nullptr},
      {3, "initial_press", 5000ms, "Off"},
      {3, "initial_press", 5001ms, "Off"},
      // Batches stamped in whole seconds; the reports' own times tell the press.
      {2, "initial_press", 10000ms, "DimDown", 10874ms},
      {2, "initial_press", 11000ms, nullptr, 10874ms},  // the same report again
      {2, "short_release", 11000ms, nullptr, 11162ms},  // its press, a second later by the batch
      {2, "initial_press", 20000ms, "DimDown", 20000ms},
      {2, "repeat", 20000ms, "DimDown", 20800ms},  // held for 800 ms, in the same second
      {2, "long_release", 21000ms, nullptr, 21300ms},
  };
  for (const Report& report : reports) {
    SCOPED_TRACE(fmt::format("{} at {}", report.lastEvent, report.at.count()));
    std::string members = fmt::format(R"(,"button":{{"last_event":"{}")", report.lastEvent);
    if (report.updated) {
      members += fmt::format(R"(,"button_report":{{"event":"{}","updated":"{}"}})",
                             report.lastEvent, jsontools::FormatTime(t0 + *report.updated));
    }
    auto events =
        apply(t0 + report.at, {patch(kDimmerButtons[report.button], kDimmer, members + "}")});
    auto pressed = only<events::ButtonPressed>(events);
    if (report.pressed) {
      ASSERT_EQ(pressed.size(), 1u);
      EXPECT_EQ(pressed[0]->Name, report.pressed);
      EXPECT_EQ(pressed[0]->ID, id(kDimmer));
    } else {
      EXPECT_TRUE(pressed.empty());
    }
  }
}

TEST_F(BridgeTest, MotionRemindersFollowASensorWithoutMotion) {
  connect();
  apply(t0, {patch(kMotion, kMotionSensor, R"(,"motion":{"motion":true})")});
  apply(t0, {patch(kMotion, kMotionSensor, R"(,"motion":{"motion":false})")});
  const auto since = platform::Clock::now();
  auto remindedAt = [&](std::chrono::seconds after) {
    std::vector<double> seconds;
    for (const EventPtr& e : bridge.MotionReminders(since + after)) {
      seconds.push_back(dynamic_cast<const events::MotionSensed&>(*e).SecondsSince);
    }
    return seconds;
  };
  EXPECT_TRUE(remindedAt(15s).empty());
  EXPECT_TRUE(remindedAt(25s).empty());
  ASSERT_EQ(remindedAt(30s).size(), 1u);
  EXPECT_NEAR(remindedAt(30s)[0], 30, 1);
  EXPECT_NEAR(remindedAt(62s)[0], 62, 1);
  EXPECT_TRUE(remindedAt(45s).empty());
  // Motion again: no reminders while it lasts.
  apply(t0, {patch(kMotion, kMotionSensor, R"(,"motion":{"motion":true})")});
  EXPECT_TRUE(remindedAt(90s).empty());
}

device::State color(std::string_view text) {
  device::State state;
  state.Color = *color::Parse(text);
  return state;
}

TEST_F(BridgeTest, DesiredStatesAreFittedAndOnlyThisBridgesAreKept) {
  connect();
  device::State warm = color("k:10000");
  warm.Power = true;
  bridge.SetStates({{id(kWhiteLamp), warm},
                    {"hue:10.0.0.3:" + std::string(kColorLamp), warm},
                    {id("unknown"), warm}});
  std::unordered_map<std::string, bool> hadFirst;
  auto updates = bridge.CongruencePass(hadFirst);
  ASSERT_EQ(updates.size(), 1u);
  // The colder end of its schema (153 mirek), and its power first.
  EXPECT_EQ(updates.at(kWhiteLampLight).Power, true);
  EXPECT_EQ(updates.at(kWhiteLampLight).Mirek, 153);
  bridge.SetStates({{id(kWhiteLamp), device::State{}}});
  EXPECT_TRUE(bridge.CongruencePass(hadFirst).empty());
}

TEST_F(BridgeTest, CongruencePassesSendOnlyWhatDiffers) {
  connect();
  std::unordered_map<std::string, bool> hadFirst;
  auto pass = [&](const char* device, device::State wanted) {
    bridge.SetStates({{id(device), std::move(wanted)}});
    return bridge.CongruencePass(hadFirst);
  };
  // The colour lamp shows on, 46.85 %, xy 0.5614,0.4058.
  device::State shown = color("xy:0.5614,0.4058");
  shown.Power = true;
  shown.Intensity = 0.4685;
  auto first = pass(kColorLamp, shown);
  ASSERT_TRUE(first.contains(kColorLampLight));
  EXPECT_EQ(first.at(kColorLampLight).Power, true);  // the first pass sends power even so
  EXPECT_EQ(first.at(kColorLampLight).TransitionDuration, 101ms);
  EXPECT_TRUE(pass(kColorLamp, shown).empty());  // everything matches now

  struct Case {
    const char* wanted;
    std::optional<double> intensity;
    bool sendsColor;
    bool sendsBrightness;
  } cases[] = {
      {"xy:0.5615,0.4058", 0.4685, false, false},  // 0.0001 away: close enough
      {"xy:0.5616,0.4059", 0.4685, true, false},   // 0.0003 away
      {"xy:0.5614,0.4058", 0.4755, false, false},  // less than one percent brighter
      {"xy:0.5614,0.4058", 0.4800, false, true},  {"xy:0.5614,0.4058", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    device::State wanted = color(c.wanted);
    wanted.Power = true;
    wanted.Intensity = c.intensity;
    auto updates = pass(kColorLamp, wanted);
    const ResourceUpdate update =
        updates.contains(kColorLampLight) ? updates.at(kColorLampLight) : ResourceUpdate{};
    EXPECT_FALSE(update.Power);
    EXPECT_EQ(update.ColorXY.has_value(), c.sendsColor);
    EXPECT_EQ(update.Brightness.has_value(), c.sendsBrightness);
    if (c.sendsBrightness) {
      EXPECT_NEAR(*update.Brightness, 48, 1e-9);
    }
  }
  // Switching off goes alone in the pass (the loop sends only the power).
  device::State off = color("xy:0.3,0.3");
  off.Power = false;
  auto switching = pass(kColorLamp, off);
  EXPECT_EQ(switching.at(kColorLampLight).Power, false);
}

TEST_F(BridgeTest, WhiteLampsGetMirekWithinTheirSchema) {
  connect();
  std::unordered_map<std::string, bool> hadFirst;
  // Shown: mirek 369 (2710 K). Without power in the request the first pass sends the mirek.
  auto updates = [&](std::string_view kelvin) {
    bridge.SetStates({{id(kWhiteLamp), color(kelvin)}});
    return bridge.CongruencePass(hadFirst);
  };
  EXPECT_EQ(updates("k:2700").at(kWhiteLampLight).Mirek, 370);
  EXPECT_TRUE(updates("k:2710").empty());  // 369 mirek, as shown
  EXPECT_EQ(updates("k:2000").at(kWhiteLampLight).Mirek, 454);
}

// At its lowest brightness a lamp is still lit: dark is off, and the next intensity lights it.
TEST_F(BridgeTest, IntensityZeroSwitchesALampOffAndTheNextIntensityBackOn) {
  connect();
  std::unordered_map<std::string, bool> hadFirst;
  auto intensity = [](std::optional<bool> power, double value) {
    device::State state;
    state.Power = power;
    state.Intensity = value;
    return state;
  };
  // The colour lamp shows on, at 46.85 %.
  bridge.SetStates({{id(kColorLamp), intensity(true, 0)}});
  auto dark = bridge.CongruencePass(hadFirst);
  ASSERT_TRUE(dark.contains(kColorLampLight));
  EXPECT_EQ(dark.at(kColorLampLight).Power, false);
  EXPECT_FALSE(dark.at(kColorLampLight).Brightness);

  apply(t0, {patch(kColorLampLight, kColorLamp, R"(,"on":{"on":false})")});
  bridge.SetStates({{id(kColorLamp), intensity(std::nullopt, 0.5)}});
  auto lit = bridge.CongruencePass(hadFirst);
  ASSERT_TRUE(lit.contains(kColorLampLight));
  EXPECT_EQ(lit.at(kColorLampLight).Power, true);
  EXPECT_EQ(lit.at(kColorLampLight).Brightness, 50);
}

TEST_F(BridgeTest, UnreachableDevicesAndLampsWithoutColourGetNoColour) {
  connect();
  std::unordered_map<std::string, bool> hadFirst;
  apply(t0, {patch(kColorLampConnectivity, kColorLamp, R"(,"status":"connectivity_issue")")});
  bridge.SetStates({{id(kColorLamp), color("xy:0.3,0.3")}});
  EXPECT_TRUE(bridge.CongruencePass(hadFirst).empty());
  // The plug reports only power: a colour request has nothing to change.
  bridge.SetStates({{id(kPlug), color("xy:0.3,0.3")}});
  EXPECT_TRUE(bridge.CongruencePass(hadFirst).empty());
  device::State on;
  on.Power = true;
  bridge.SetStates({{id(kPlug), on}});
  EXPECT_EQ(bridge.CongruencePass(hadFirst).at(kPlugLight).Power, true);
}

// Event-stream shapes on recorded bridges, as in tests/fixtures/hue/stream_cases_on_recorded_
// resources.json: each case's stream goes through the bridge the way a run hands it over (one
// batch per data line, dated by its first update), after a refresh with the recorded resources.
struct StreamCase {
  const char* name;
  // The descriptions of the stream's events other than hardware states, in order.
  std::vector<std::string> events;
  // A device's state as its last hardware state of the stream shows it, when the case says.
  const char* device = nullptr;
  const char* state = nullptr;
};

class RecordedStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(RecordedStreams, ReportWhatHappenedOnlyForDevicesOnce) {
  const StreamCase& c = GetParam();
  auto cases = testsupport::ReadJsonFixture("hue/stream_cases_on_recorded_resources.json");
  ASSERT_TRUE(cases);
  const nlohmann::json& recorded = (*cases)[c.name];
  ASSERT_TRUE(recorded.is_object()) << c.name;
  Bridge bridge{"10.0.0.2",
                std::make_shared<Client>(std::make_shared<Transport>(), "10.0.0.2", "key")};
  const std::vector<EventPtr> refreshed =
      bridge.RefreshFrom(recordedBridge(recorded["resources"].get<std::string>()));
  std::map<std::string, std::vector<std::string>> buttonsOf;
  for (const events::HardwareState* state : only<events::HardwareState>(refreshed)) {
    buttonsOf[state->ID] = state->Buttons.value_or(std::vector<std::string>{});
  }

  std::vector<EventPtr> streamed;
  for (const nlohmann::json& line : recorded["stream"]) {
    auto updates = DecodeSSEData(line.dump());
    ASSERT_TRUE(updates) << updates.error().Text();
    std::vector<ResourceData> patches;
    for (const SSEUpdate& update : *updates) {
      patches.insert(patches.end(), update.Data.begin(), update.Data.end());
    }
    auto events = bridge.ApplyPatches(updates->front().CreationTime, patches).first;
    streamed.insert(streamed.end(), events.begin(), events.end());
  }

  // Nothing names a device that the refresh did not introduce, and a press names a listed button.
  std::vector<EventPtr> all = refreshed;
  all.insert(all.end(), streamed.begin(), streamed.end());
  for (const EventPtr& e : all) {
    std::string id;
    if (auto* state = dynamic_cast<const events::HardwareState*>(e.get())) id = state->ID;
    if (auto* motion = dynamic_cast<const events::MotionSensed*>(e.get())) id = motion->ID;
    if (auto* heat = dynamic_cast<const events::TemperatureChanged*>(e.get())) id = heat->ID;
    if (auto* press = dynamic_cast<const events::ButtonPressed*>(e.get())) {
      id = press->ID;
      EXPECT_TRUE(std::ranges::count(buttonsOf[id], press->Name) == 1) << e->EventDescription();
    }
    EXPECT_TRUE(id.empty() || buttonsOf.contains(id)) << e->EventDescription();
  }
  std::vector<std::string> texts;
  std::string shown;
  for (const EventPtr& e : streamed) {
    if (auto* state = dynamic_cast<const events::HardwareState*>(e.get())) {
      if (c.device && state->ID == id(c.device)) shown = state->State.String();
    } else {
      texts.push_back(e->EventDescription());
    }
  }
  EXPECT_EQ(texts, c.events);
  if (c.device) {
    EXPECT_EQ(shown, c.state);
  }
}

const char* const kWallSwitch2026 = "8ec5ef01-89f1-56ee-7256-22929a2aa0c5";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedStreams,
    testing::Values(
        // Stamped in whole seconds by the bridge, the press and its release are a second apart.
        StreamCase{"press_across_a_second_boundary",
                   {fmt::format("ButtonPressed(name=Button, id={})", id(kWallSwitch2026))}},
        StreamCase{"press_with_button_report_only",
                   {fmt::format("ButtonPressed(name=Button, id={})", id(kWallSwitch2026))}},
        // Held past the long press and let go: one press, and no release.
        StreamCase{"long_press_with_button_report_only",
                   {fmt::format("ButtonPressed(name=Button, id={})", id(kWallSwitch2026))}},
        // Rooms, areas and a camera: none is a device.
        StreamCase{"room_and_area_motion", {}},
        StreamCase{"temperature_report_only",
                   {fmt::format("TemperatureChanged(id={}, temperature=21.37)",
                                id("b2879c32-1bf3-9c99-4825-539401a42ab7"))}},
        StreamCase{"motion_report_only",
                   {fmt::format("MotionSensed(id={}, secondsSince=0.00)",
                                id("7bd86197-ef7c-7625-3170-1b6de1502441"))}},
        // A white lamp given a colour, reported without the mirek's null.
        StreamCase{"xy_after_a_white",
                   {},
                   "51428b4a-5805-c25a-081e-f922bb76eb4f",
                   "(on, 100.0%, xy:0.1725,0.1532)"},
        StreamCase{"second_button_of_two",
                   {fmt::format("ButtonPressed(name=Button2, id={})",
                                id("3ff06175-29e8-44a8-8fe7-af591b0025da"))}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbel::hue
