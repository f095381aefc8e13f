#include "services/hue/bridge.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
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

std::vector<ResourceData> recordedBridge() {
  auto text = testsupport::ReadFixture("hue/aiohue_v2_resources_2022.json");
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
    std::chrono::milliseconds at;
    const char* pressed;  // the name reported, or null for none
  };
  const Report reports[] = {
      {0, "initial_press", 0ms, "On"},
      {0, "short_release", 300ms, nullptr},  // the same press
      {0, "short_release", 1300ms, "On"},    // over 990 ms after the last one that counted
      {1, "repeat", 2000ms, "DimUp"},
      {1, "repeat", 2400ms, nullptr},  // held: reports closer than 500 ms are one
      {1, "repeat", 2800ms, "DimUp"},
      {1, "long_release", 5000ms, nullptr},
      {3, "initial_press", 5000ms, "Off"},
      {3, "initial_press", 5001ms, "Off"},
  };
  for (const Report& report : reports) {
    SCOPED_TRACE(fmt::format("{} at {}", report.lastEvent, report.at.count()));
    auto events =
        apply(t0 + report.at,
              {patch(kDimmerButtons[report.button], kDimmer,
                     fmt::format(R"(,"button":{{"last_event":"{}"}})", report.lastEvent))});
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

}  // namespace
}  // namespace quorbel::hue
