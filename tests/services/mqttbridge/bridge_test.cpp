#include "services/mqttbridge/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/assign.h"
#include "effects/effects.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/started.h"
#include "services/uistate/service.h"
#include "support/bus_recorder.h"
#include "support/metric_text.h"
#include "support/mosquitto_broker.h"

namespace quorbel::mqttbridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::MqttMessage;
using testsupport::MqttRecorder;

constexpr const char* kLamp = "hue:10.0.0.2:lamp";
constexpr auto kInterval = 300ms;

std::shared_ptr<const events::HardwareState> lampReport(double intensity) {
  auto report = std::make_shared<events::HardwareState>();
  report->ID = kLamp;
  report->InternalName = "Lamp";
  report->SupportFlags = device::SupportFlags::Power | device::SupportFlags::Intensity;
  report->State.Power = true;
  report->State.Intensity = intensity;
  return report;
}

// The bridge on a bus with the UI state service, as the server joins them, and a real broker.
class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    broker = testsupport::MosquittoBroker::Require();
    if (!broker) return;
    Options options;
    options.broker = {"127.0.0.1", broker->Port(), false};
    options.stateInterval = kInterval;
    auto started = Bridge::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    bridge = *started;
    bus.Join(uistate::NewService());
    bus.Join(bridge);
    recorder = testsupport::BusRecorder::Join(bus);
    bus.RunEvent(std::make_shared<events::Started>());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return bridge->Connected(); }));
  }
  // Before the broker and the bus go: the session's end would be logged on the bus.
  void TearDown() override {
    if (bridge) bridge->Stop();
  }

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::unique_ptr<testsupport::MosquittoBroker> broker;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<testsupport::BusRecorder> recorder;
};

// An effect's steps come far faster than a state goes out: they reach the broker as about one
// message an interval, the newest last.
TEST_F(BridgeTest, ABurstOfChangesGoesOutAsFewMessagesEndingWithTheNewest) {
  if (!bridge) return;
  MqttRecorder watcher(broker->Port(), "quorbel4/device/#");
  ASSERT_TRUE(watcher.Connected());
  const std::string state = "quorbel4/device/" + std::string(kLamp) + "/state";
  bus.RunEvent(lampReport(0));
  ASSERT_TRUE(watcher.WaitForLast(
      state, [](auto&) { return true; }, testsupport::kGenerous));

  const auto start = std::chrono::steady_clock::now();
  for (int step = 1; step <= 200; ++step) {
    bus.RunEvent(lampReport(step / 200.0));
    std::this_thread::sleep_for(2ms);
  }
  const auto burst = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(watcher.WaitForLast(
      state, [](const std::string& payload) { return json::parse(payload)["brightness"] == 255; },
      testsupport::kGenerous));
  std::size_t sent = 0;
  for (const MqttMessage& message : watcher.Messages()) sent += message.topic == state ? 1 : 0;
  // One at the start, then one per interval of the burst at most, and the last one after it.
  EXPECT_LE(sent, 2 + static_cast<std::size_t>(burst / kInterval) + 1)
      << "in " << burst / 1ms << " ms";
  EXPECT_GE(sent, 2u);
}

TEST_F(BridgeTest, CommandsBecomeManualAssignmentsAndWhatNamesNothingIsRefused) {
  if (!bridge) return;
  bus.RunEvent(lampReport(0.5));
  bus.RunEvent(std::make_shared<events::AliasAdded>(kLamp, "quorbel:room:Living {room}"));
  MqttRecorder client(broker->Port(), "quorbel4/none");
  ASSERT_TRUE(client.Connected());
  // The picture holds the lamp and its room once its state went out.
  MqttRecorder watcher(broker->Port(), "quorbel4/device/#");
  ASSERT_TRUE(watcher.WaitForLast(
      "quorbel4/device/" + std::string(kLamp) + "/state", [](auto&) { return true; },
      testsupport::kGenerous));
  const double refusedBefore =
      testsupport::ProcessSeries("quorbel4_mqtt_commands_total{result=\"refused\"}");

  const std::size_t from = recorder->Count();
  ASSERT_TRUE(client.Publish("quorbel4/device/hue:10.0.0.2:other/set", R"({"state":"ON"})"));
  ASSERT_TRUE(client.Publish("quorbel4/device/" + std::string(kLamp) + "/set", "not json"));
  ASSERT_TRUE(
      client.Publish("quorbel4/room/Living {room}/set", R"({"state":"ON","brightness":51})"));
  const auto assign = recorder->Await<commands::Assign>({}, from);
  ASSERT_TRUE(assign);
  EXPECT_EQ(assign->Match, "quorbel:room:Living \\{room\\}");
  EXPECT_EQ(assign->Origin, "mqtt");
  const auto* manual = dynamic_cast<const effects::Manual*>(assign->Effect.get());
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(manual->Power, true);
  EXPECT_EQ(manual->Intensity, 51 / 255.0);
  EXPECT_EQ(recorder->All<commands::Assign>(from).size(), 1u) << "only the room's command is taken";
  const auto refused = recorder->Await<events::Log>(
      [](const events::Log& log) { return log.Code == "mqtt_command_refused"; }, from);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message,
            "Refused the MQTT command on quorbel4/device/hue:10.0.0.2:other/set: no device "
            "\"hue:10.0.0.2:other\"");
  EXPECT_EQ(testsupport::ProcessSeries("quorbel4_mqtt_commands_total{result=\"refused\"}") -
                refusedBefore,
            2);
}

}  // namespace
}  // namespace quorbel::mqttbridge
