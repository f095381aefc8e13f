// The server binary with a private database, a simulated Hue bridge and a real Mosquitto broker
// that asks for a password, watched and driven as Home Assistant would: the discovery configs of
// the bridge's lamps, buttons and sensors (held to Home Assistant's documented schema), a command
// that reaches a lamp, a change at the bridge and a press on its dimmer published, the will when
// the server is killed, everything retained published again after the broker restarts, and the
// configs of a forgotten hub's devices removed.
#include <csignal>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/hue/bridge_on_loopback.h"
#include "services/hue/recorded_home.h"
#include "services/mqttbridge/discovery_schema.h"
#include "support/mosquitto_broker.h"
#include "support/server_on_database.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using namespace testsupport::recordedhome;
using nlohmann::json;

const MosquittoBroker::User kServerUser{"quorbel4", "a-broker-password-1234"};
const MosquittoBroker::User kHomeAssistant{"homeassistant", "another-password-5678"};

// The component of a discovery topic: homeassistant/<component>/<node>/<object>/config.
std::string componentOf(const std::string& topic) {
  const auto start = topic.find('/') + 1;
  return topic.substr(start, topic.find('/', start) - start);
}

class MqttServerTest : public testing::Test {
 protected:
  void SetUp() override {
    database = TestDatabase::Require();
    if (!database) return;
    broker = MosquittoBroker::Require({kServerUser, kHomeAssistant});
    if (!broker) return;
    startServer();
  }

  void startServer() {
    server = std::make_unique<ServerOnDatabase>(
        database->Settings(),
        std::vector<std::string>{"QUORBEL4_MQTT_URL=" + broker->URL(),
                                 "QUORBEL4_MQTT_USER=" + kServerUser.name,
                                 "QUORBEL4_MQTT_PASSWORD=" + kServerUser.password,
                                 "QUORBEL4_MQTT_CLIENT_ID=quorbel4-test"});
  }
  bool ready() const { return server && server->Started(); }

  std::string hub() const { return "hue:" + bridge.Address(); }
  std::string device(const char* id) const { return fmt::format("{}:{}", hub(), id); }
  std::string topic(const char* id, const char* leaf) const {
    return fmt::format("quorbel4/device/{}/{}", device(id), leaf);
  }
  json light(const char* id) const { return bridge->Home().Resource(id).value_or(json()); }

  void connectBridge() {
    const std::string key = bridge->AddKey();
    const HttpReply reply =
        server->Command(json{{"connectDevice", {{"id", hub()}, {"apiKey", key}}}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // The retained discovery configs, by topic, once those of the bridge's lamps, buttons, sensors
  // and connection have come: at least four lights, four triggers, an event, a sensor and two
  // binary sensors.
  static std::map<std::string, json> discoveryOf(MqttRecorder& watcher) {
    std::map<std::string, json> configs;
    WaitUntil([&] {
      configs.clear();
      for (const MqttMessage& message : watcher.Messages()) {
        if (!message.topic.starts_with("homeassistant/")) continue;
        if (message.payload.empty()) {
          configs.erase(message.topic);
        } else {
          configs[message.topic] = json::parse(message.payload, nullptr, false);
        }
      }
      std::map<std::string, std::size_t> found;
      for (const auto& [topic, config] : configs) ++found[componentOf(topic)];
      return found["light"] >= 4 && found["device_automation"] >= 4 && found["event"] >= 1 &&
             found["sensor"] >= 1 && found["binary_sensor"] >= 2;
    });
    return configs;
  }

  BridgeOnLoopback bridge;
  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<ServerOnDatabase> server;
};

TEST_F(MqttServerTest, HomeAssistantFindsTheHomeDrivesALampAndHearsTheBridge) {
  if (!ready()) return;
  MqttRecorder watcher(broker->Port(), "#", kHomeAssistant);
  ASSERT_TRUE(watcher.Connected());
  connectBridge();

  // Every config as Home Assistant documents them.
  const auto configs = discoveryOf(watcher);
  std::map<std::string, int> components;
  for (const auto& [config, payload] : configs) {
    const std::string component = componentOf(config);
    ++components[component];
    EXPECT_EQ(mqttbridge::DiscoveryProblems(component, payload), std::vector<std::string>{})
        << config << " " << payload.dump();
  }
  EXPECT_GE(components["light"], 4);
  EXPECT_GE(components["device_automation"], 4);
  EXPECT_GE(components["event"], 1);
  EXPECT_GE(components["sensor"], 1);
  EXPECT_GE(components["binary_sensor"], 2) << "motion, and the bridge's connection";
  // A light's state names only colour modes its config offers.
  for (const auto& [config, payload] : configs) {
    if (componentOf(config) != "light") continue;
    const auto state = watcher.WaitForLast(
        payload["state_topic"], [](auto&) { return true; }, kGenerous);
    ASSERT_TRUE(state) << config;
    const json shown = json::parse(*state);
    if (shown.contains("color_mode")) {
      const json& modes = payload["supported_color_modes"];
      EXPECT_NE(std::find(modes.begin(), modes.end(), shown["color_mode"]), modes.end())
          << *state << " against " << modes.dump();
    }
  }
  const auto white = std::find_if(configs.begin(), configs.end(), [&](const auto& entry) {
    return entry.second.value("command_topic", "") == topic(kWhiteLamp, "set");
  });
  ASSERT_NE(white, configs.end());
  EXPECT_EQ(white->second["supported_color_modes"], json::array({"color_temp"}));
  EXPECT_EQ(white->second["min_kelvin"], 2202);
  EXPECT_EQ(white->second["device"]["via_device"], "quorbel4:" + hub());
  EXPECT_EQ(watcher.Last("quorbel4/status"), "online");

  // A command in the JSON light schema reaches the lamp.
  ASSERT_TRUE(watcher.Publish(topic(kWhiteLamp, "set"),
                              R"({"state":"ON","brightness":77,"color_temp_kelvin":2700})"));
  EXPECT_TRUE(WaitUntil([&] {
    const json shown = light(kWhiteLampLight);
    return shown["on"]["on"] == true && shown["color_temperature"]["mirek"] == 370 &&
           std::abs(shown["dimming"]["brightness"].get<double>() - 30.2) < 0.5;
  })) << light(kWhiteLampLight).dump();
  EXPECT_TRUE(watcher.WaitForLast(
      topic(kWhiteLamp, "state"),
      [](const std::string& state) {
        const json shown = json::parse(state, nullptr, false);
        // The bridge keeps mireds: 2700 K is 370 of them, which are 2702 K.
        return shown.value("state", "") == "ON" && shown.value("brightness", 0) == 77 &&
               std::abs(shown.value("color_temp", 0) - 2700) <= 5;
      },
      kGenerous))
      << watcher.Last(topic(kWhiteLamp, "state")).value_or("none");

  // A lamp changed at the bridge, by hand, is published as it now stands.
  ASSERT_EQ(bridge->Home().UpdateLight(kColorLampLight, {{"on", {{"on", false}}}}).status, 200);
  EXPECT_TRUE(watcher.WaitForLast(
      topic(kColorLamp, "state"),
      [](const std::string& state) { return json::parse(state)["state"] == "OFF"; }, kGenerous))
      << watcher.Last(topic(kColorLamp, "state")).value_or("none");

  // A press on the dimmer is an event.
  ASSERT_TRUE(bridge->Home().PressButton(kDimmerButtons[2], "initial_press"));
  const auto pressed = watcher.WaitFor(
      [&](const MqttMessage& message) { return message.topic == topic(kDimmer, "event"); },
      kGenerous);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(json::parse(pressed->payload), json::parse(R"({"event_type":"DimDown"})"));
  EXPECT_EQ(server->Output().find(kServerUser.password), std::string::npos)
      << "the broker's password shows in the server's output";
}

TEST_F(MqttServerTest, RetainedStatesComeBackAfterTheBrokerAndForgottenDevicesGoAndACrashShows) {
  if (!ready()) return;
  connectBridge();
  {
    MqttRecorder watcher(broker->Port(), "#", kHomeAssistant);
    ASSERT_TRUE(watcher.WaitForLast(
        topic(kColorLamp, "state"), [](const std::string&) { return true; }, kGenerous));
  }

  // A broker that restarts has lost what it kept: the server reconnects and sends it again.
  broker->Stop();
  ASSERT_TRUE(broker->Start());
  MqttRecorder watcher(broker->Port(), "#", kHomeAssistant);
  ASSERT_TRUE(watcher.Connected());
  EXPECT_TRUE(watcher.WaitForLast(
      "quorbel4/status", [](auto& s) { return s == "online"; }, kGenerous));
  EXPECT_TRUE(watcher.WaitForLast(
      topic(kColorLamp, "state"),
      [](const std::string& state) { return json::parse(state).value("reachable", false); },
      kGenerous));
  const auto configs = discoveryOf(watcher);
  const auto lamp = std::find_if(configs.begin(), configs.end(), [&](const auto& entry) {
    return entry.second.value("command_topic", "") == topic(kColorLamp, "set");
  });
  ASSERT_NE(lamp, configs.end()) << "the discovery configs were sent again";
  const std::string lampConfig = lamp->first;

  // The hub forgotten: its devices' configs and states leave the broker.
  ASSERT_EQ(server->Command(json{{"forgetDevice", {{"id", hub()}}}}.dump()).status, 200);
  EXPECT_TRUE(watcher.WaitForLast(
      lampConfig, [](auto& payload) { return payload.empty(); }, kGenerous));
  EXPECT_TRUE(watcher.WaitForLast(
      topic(kColorLamp, "state"), [](auto& payload) { return payload.empty(); }, kGenerous));
  MqttRecorder late(broker->Port(), "homeassistant/#", kHomeAssistant);
  ASSERT_TRUE(late.Connected());
  EXPECT_FALSE(late.WaitForLast(
      lampConfig, [](auto&) { return true; }, std::chrono::seconds(1)))
      << "a new subscriber is still told of the forgotten lamp";

  // Killed: the broker publishes the will.
  server->Process().Signal(SIGKILL);
  EXPECT_TRUE(watcher.WaitForLast(
      "quorbel4/status", [](auto& s) { return s == "offline"; }, kGenerous));
}

}  // namespace
}  // namespace quorbel::testsupport
