#include "services/hue/driver.h"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "services/hue/bridge_on_loopback.h"
#include "services/hue/recorded_home.h"
#include "support/bus_recorder.h"
#include "support/wait_until.h"

namespace quorbel::hue {
namespace {

using namespace testsupport::recordedhome;

using namespace std::chrono_literals;
using testsupport::WaitUntil;

device::State power(bool on) {
  device::State state;
  state.Power = on;
  return state;
}

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    options.reconnectDelay = 300ms;
    options.pairingLimit = 1500ms;
    service = NewService(options);
    bus.Join(service);
  }
  ~ServiceTest() override { service->Stop(); }

  std::string hubID() const { return "hue:" + bridge.Address(); }
  std::string deviceID(const char* device) const {
    return fmt::format("hue:{}:{}", bridge.Address(), device);
  }
  void connect(const std::string& key, std::string pin = {}) {
    auto command = std::make_shared<commands::ConnectDevice>(hubID(), key);
    if (!pin.empty()) command->Extras[std::string(kCertificatePin)] = std::move(pin);
    bus.RunCommand(command);
  }
  // The PUT bodies that reached one light from position `from` of the request log.
  std::vector<nlohmann::json> updatesOf(const char* light, std::size_t from = 0) const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : bridge->Requests().Entries(from)) {
      if (request.method == "PUT" && request.target.ends_with(light)) {
        bodies.push_back(nlohmann::json::parse(request.body));
      }
    }
    return bodies;
  }

  testsupport::BridgeOnLoopback bridge;
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<testsupport::BusRecorder> recorder = testsupport::BusRecorder::Join(bus);
  ServiceOptions options;
  std::shared_ptr<Service> service;
};

TEST_F(ServiceTest, APairingWaitsForTheLinkButtonThenConnectsTheBridge) {
  bus.RunCommand(std::make_shared<commands::PairDevice>(hubID(), ""));
  ASSERT_TRUE(WaitUntil([&] { return bridge->Requests().Count() >= 1; }));
  recorder->ExpectNone<events::DeviceAccepted>();
  bridge->PressLinkButton();

  auto accepted = recorder->Await<events::DeviceAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->ID, hubID());
  EXPECT_EQ(bridge->Keys(), std::vector<std::string>{accepted->APIKey});
  EXPECT_EQ(accepted->Extras, (std::map<std::string, std::string>{
                                  {"certificatePin", bridge->CertificatePin()},
                                  {"clientKey", bridge->ClientKeys().at(accepted->APIKey)}}));
  // The stream's key is kept out of what is said of the event.
  EXPECT_EQ(accepted->EventDescription().find(accepted->Extras.at("clientKey")), std::string::npos);
  auto connection = recorder->Await<commands::ConnectDevice>();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->APIKey, accepted->APIKey);
  EXPECT_EQ(connection->Extras, accepted->Extras);

  auto lamp = recorder->Await<events::HardwareState>(
      [&](const events::HardwareState& state) { return state.ID == deviceID(kColorLamp); });
  ASSERT_TRUE(lamp);
  EXPECT_EQ(lamp->InternalName, "Hue light with color and color temperature 1");
  EXPECT_EQ(lamp->SupportFlags.String(), "P|I|C");
  ASSERT_TRUE(lamp->ColorGamut);
  EXPECT_EQ(lamp->ColorGamut->Label, "C");
  EXPECT_TRUE(recorder->Await<events::DeviceReady>(
      [&](const events::DeviceReady& ready) { return ready.ID == deviceID(kColorLamp); }));
  // A pin that was recorded at pairing is not recorded again.
  EXPECT_EQ(recorder->All<events::DeviceAccepted>().size(), 1u);
}

TEST_F(ServiceTest, APairingThatIsNeverGrantedSaysNothing) {
  bus.RunCommand(std::make_shared<commands::PairDevice>(hubID(), ""));
  ASSERT_TRUE(WaitUntil([&] { return bridge->Requests().Count() >= 2; }));
  recorder->ExpectNone<events::DeviceAccepted>({}, 0, 2s);
  recorder->ExpectNone<events::DeviceFailed>();
}

TEST_F(ServiceTest, AConnectedBridgeReportsItsSensorsAndTakesStatesPowerFirst) {
  const std::string key = bridge->AddKey();
  connect(key);
  ASSERT_TRUE(recorder->Await<events::DeviceReady>(
      [&](const events::DeviceReady& ready) { return ready.ID == deviceID(kDimmer); }));
  // Connected without a pin: the bridge's key is recorded now.
  auto recorded = recorder->Await<events::DeviceAccepted>();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->APIKey, key);
  EXPECT_EQ(recorded->Extras.at("certificatePin"), bridge->CertificatePin());
  // What the sensors report from now on goes out on the stream.
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().streams == 1; }));

  std::size_t from = recorder->Count();
  ASSERT_TRUE(bridge->Home().PressButton(kDimmerButtons[2], "initial_press"));
  auto pressed = recorder->Await<events::ButtonPressed>({}, from);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->Name, "DimDown");
  EXPECT_EQ(pressed->ID, deviceID(kDimmer));
  ASSERT_TRUE(bridge->Home().SetMotion(kMotion, true));
  EXPECT_TRUE(recorder->Await<events::MotionSensed>(
      [&](const events::MotionSensed& motion) {
        return motion.ID == deviceID(kMotionSensor) && motion.SecondsSince == 0;
      },
      from));
  ASSERT_TRUE(bridge->Home().SetTemperature(kTemperature, 22.5));
  EXPECT_TRUE(recorder->Await<events::TemperatureChanged>(
      [&](const events::TemperatureChanged& changed) { return changed.Temperature == 22.5; },
      from));

  // The white lamp is off at 369 mirek: switched on at 2700 K, the power goes alone.
  device::State warm;
  warm.Power = true;
  warm.Color = *color::Parse("k:2700");
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(
      std::map<std::string, device::State>{{deviceID(kWhiteLamp), warm}}));
  ASSERT_TRUE(WaitUntil([&] { return updatesOf(kWhiteLampLight).size() >= 2; }));
  auto updates = updatesOf(kWhiteLampLight);
  EXPECT_EQ(updates[0],
            (nlohmann::json{{"on", {{"on", true}}}, {"dynamics", {{"duration", 100}}}}));
  EXPECT_EQ(updates[1], (nlohmann::json{{"color_temperature", {{"mirek", 370}}},
                                        {"dynamics", {{"duration", 100}}}}));
  auto light = bridge->Home().Resource(kWhiteLampLight);
  EXPECT_EQ(light->at("color_temperature").at("mirek"), 370);
  // Once the lamp shows it, nothing more goes out.
  std::this_thread::sleep_for(testsupport::kQuietWindow);
  EXPECT_EQ(updatesOf(kWhiteLampLight).size(), 2u);
}

TEST_F(ServiceTest, AStreamTheBridgeEndsIsOpenedAgainAndTheStatesKeepGoing) {
  connect(bridge->AddKey());
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().streams == 1; }));
  // While the stream is open it tells what the lights show: no read before the updates.
  const std::size_t reads = bridge->Count().resourceReads;
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(
      std::map<std::string, device::State>{{deviceID(kWhiteLamp), power(true)}}));
  ASSERT_TRUE(WaitUntil([&] { return updatesOf(kWhiteLampLight).size() == 1; }));
  EXPECT_EQ(bridge->Count().resourceReads, reads);

  const std::size_t events = recorder->Count();
  bridge->DropStreams();
  EXPECT_TRUE(recorder->Await<events::Log>(
      [](const events::Log& log) {
        return log.Code == "hue_stream_reopened" && log.Level == events::LogInfo;
      },
      events));
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().streams == 2; }));
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(
      std::map<std::string, device::State>{{deviceID(kWhiteLamp), power(false)}}));
  EXPECT_TRUE(WaitUntil([&] { return updatesOf(kWhiteLampLight).size() == 2; }));
  ASSERT_TRUE(bridge->Home().PressButton(kDimmerButtons[0], "initial_press"));
  EXPECT_TRUE(recorder->Await<events::ButtonPressed>({}, events));
  // The same run: no failure, no new start.
  recorder->ExpectNone<events::DeviceFailed>({}, events);
  recorder->ExpectNone<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_bridge_starting"; }, events);
}

TEST_F(ServiceTest, AStreamThatFailsEndsTheRunAndTheNextSendsTheStatesAgain) {
  connect(bridge->AddKey());
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().streams == 1; }));
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(
      std::map<std::string, device::State>{{deviceID(kWhiteLamp), power(true)}}));
  ASSERT_TRUE(WaitUntil([&] { return updatesOf(kWhiteLampLight).size() == 1; }));

  const std::size_t events = recorder->Count();
  const std::size_t requests = bridge->Requests().Count();
  bridge->Home().StreamRaw("data: [{\"id\":\n");
  auto failed = recorder->Await<events::DeviceFailed>({}, events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "Run failed: SSE lost connection");
  EXPECT_TRUE(recorder->Await<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_bridge_starting"; }, events));
  // A new run sends each light its power once more; the devices are not introduced again.
  EXPECT_TRUE(WaitUntil([&] { return updatesOf(kWhiteLampLight, requests).size() == 1; }));
  EXPECT_TRUE(recorder->All<events::HardwareMetadata>(events).empty());
  EXPECT_TRUE(recorder->All<events::DeviceReady>(events).empty());
}

// The zone's three lights want one colour and the room's two lights power: the zone, the larger,
// takes the second's one group request, and the room's lights go one by one.
TEST_F(ServiceTest, LightsOfAZoneThatWantOneStateTakeOneGroupRequestWithinItsBudget) {
  connect(bridge->AddKey());
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  device::State red;
  red.Color = *color::Parse("rgb:1.000,0.000,0.000");
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(
      std::map<std::string, device::State>{{deviceID(kWhiteLamp), power(true)},
                                           {deviceID(kPlug), power(true)},
                                           {deviceID(kColorLamp), red},
                                           {deviceID(kLightstrip), red},
                                           {deviceID(kGradientStrip), red}}));
  auto shown = [&](const char* light) { return bridge->Home().Resource(light).value(); };
  EXPECT_TRUE(WaitUntil([&] {
    return shown(kWhiteLampLight)["on"]["on"] == true && shown(kPlugLight)["on"]["on"] == true &&
           std::ranges::all_of(std::vector{kColorLampLight, kLightstripLight, kGradientStripLight},
                               [&](const char* light) {
                                 return shown(light)["color"]["xy"]["x"].get<double>() > 0.6;
                               });
  }));
  // The requests of one pass may arrive in either order.
  std::multiset<std::string> targets;
  for (const auto& request : bridge->Requests().Entries()) {
    if (request.method == "PUT") targets.insert(request.target);
  }
  EXPECT_EQ(targets, (std::multiset<std::string>{
                         fmt::format("//clip/v2/resource/grouped_light/{}", kZoneGroup),
                         fmt::format("//clip/v2/resource/light/{}", kWhiteLampLight),
                         fmt::format("//clip/v2/resource/light/{}", kPlugLight)}));
}

TEST_F(ServiceTest, AnUpdateTheBridgeRefusesAsTooManyIsSentAgainUntilItIsTaken) {
  bridge->SetLightUpdateLimit(1);
  connect(bridge->AddKey());
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  // Three colours, so that no group takes them.
  const std::map<std::string, const char*> lamps = {{kColorLamp, "rgb:1.000,0.000,0.000"},
                                                    {kLightstrip, "rgb:0.000,1.000,0.000"},
                                                    {kGradientStrip, "rgb:0.000,0.000,1.000"}};
  std::map<std::string, device::State> states;
  for (const auto& [lamp, text] : lamps) {
    device::State state;
    state.Color = *color::Parse(text);
    states.emplace(deviceID(lamp.c_str()), state);
  }
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(states));
  EXPECT_TRUE(WaitUntil([&] {
    return updatesOf(kColorLampLight).size() + updatesOf(kLightstripLight).size() +
               updatesOf(kGradientStripLight).size() >
           3;
  }));
  EXPECT_GT(bridge->Count().tooManyRequests, 0u);
  EXPECT_TRUE(WaitUntil([&] { return bridge->Count().lightUpdates == 3; }));
}

TEST_F(ServiceTest, AWrongKeyFailsEveryRetry) {
  connect("not-a-key");
  auto failures = recorder->AwaitCount<events::DeviceFailed>(2);
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_EQ(failure->ID, hubID());
    EXPECT_EQ(failure->Error, "Run failed: failed to connect to bridge");
  }
  EXPECT_TRUE(recorder->Await<events::Log>([](const events::Log& log) {
    return log.Code == "connect_failed" &&
           log.Message == "Could not connect device: failed to connect to bridge";
  }));
}

TEST_F(ServiceTest, ABridgeThatGoesAwayIsRetriedUntilItComesBack) {
  connect(bridge->AddKey());
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  std::size_t from = recorder->Count();
  bridge.Stop();
  auto lost = recorder->AwaitCount<events::DeviceFailed>(2, from);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0]->Error, "Run failed: SSE lost connection");
  EXPECT_EQ(lost[1]->Error, "Run failed: failed to connect to bridge");
  from = recorder->Count();
  bridge.Restart();
  EXPECT_TRUE(recorder->Await<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_bridge_starting"; }, from));
}

TEST_F(ServiceTest, AKeyTheBridgeForgotFailsTheNextRun) {
  const std::string key = bridge->AddKey();
  connect(key);
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  const std::size_t from = recorder->Count();
  bridge->ForgetKey(key);
  bridge->DropStreams();
  auto failures = recorder->AwaitCount<events::DeviceFailed>(2, from);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1]->Error, "Run failed: failed to connect to bridge");
}

TEST_F(ServiceTest, ABridgeWhoseCertificateChangedNeverSeesTheKey) {
  const std::string key = bridge->AddKey();
  const std::string pin = bridge->CertificatePin();
  auto impostor = platform::httpserver::GenerateSelfSigned(bridge.Address());
  ASSERT_TRUE(impostor);
  bridge.Restart(*impostor);
  connect(key, pin);
  auto failed = recorder->Await<events::DeviceFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, fmt::format("Run failed: {}", ErrCertificateChanged.text));
  EXPECT_EQ(bridge->Requests().Count(), 0u);
  recorder->ExpectNone<events::DeviceAccepted>();
}

TEST_F(ServiceTest, ReplacingAConnectionRetiresTheOldOneSilently) {
  const std::string key = bridge->AddKey();
  connect(key);
  connect(key);
  EXPECT_TRUE(recorder->Await<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_bridge_starting"; }));
  recorder->ExpectNone<events::DeviceFailed>();
}

TEST_F(ServiceTest, HubAddressesThatAreNotHostsFailWithoutARequest) {
  for (const char* host : {"a/b", "host?x", "h#1", "user@host", " ", "", "10.0.0.1/../x"}) {
    SCOPED_TRACE(host);
    const std::size_t from = recorder->Count();
    const std::string id = fmt::format("hue:{}", host);
    bus.RunCommand(std::make_shared<commands::PairDevice>(id, ""));
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(id, "key"));
    auto failures = recorder->AwaitCount<events::DeviceFailed>(2, from);
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& failure : failures) {
      EXPECT_EQ(failure->ID, id);
      EXPECT_TRUE(failure->Error.starts_with("invalid hub address")) << failure->Error;
    }
  }
  EXPECT_EQ(bridge->Requests().Count(), 0u);
}

// An effect's steps for the area's three lamps, every 50 ms, until `stop`: a colour wheel.
class Animation {
 public:
  Animation(EventBus& bus, std::vector<std::string> devices) {
    thread = std::jthread([&bus, devices = std::move(devices)](std::stop_token stop) {
      for (int step = 0; !stop.stop_requested(); ++step) {
        std::map<std::string, device::State> states;
        for (std::size_t i = 0; i < devices.size(); ++i) {
          device::State state;
          state.Power = true;
          state.Color = *color::Parse(fmt::format("hs:{}.00,1.000", (step * 9 + i * 120) % 360));
          states.emplace(devices[i], state);
        }
        bus.RunCommand(std::make_shared<commands::SetStateBatch>(states));
        std::this_thread::sleep_for(50ms);
      }
    });
  }

 private:
  std::jthread thread;
};

class StreamingTest : public ServiceTest {
 protected:
  void connectStreaming() {
    const auto keys = bridge->AddStreamingKey();
    auto command = std::make_shared<commands::ConnectDevice>(hubID(), keys.applicationKey);
    command->Extras[std::string(kClientKey)] = keys.clientKey;
    bus.RunCommand(command);
    ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  }
  std::vector<std::string> areaLamps() const {
    return {deviceID(kColorLamp), deviceID(kLightstrip), deviceID(kGradientStrip)};
  }
  std::string areaStatus() const {
    return bridge->Home().Resource(kArea).value().value("status", "");
  }
  std::size_t lampUpdates(std::size_t from) const {
    return updatesOf(kColorLampLight, from).size() + updatesOf(kLightstripLight, from).size() +
           updatesOf(kGradientStripLight, from).size();
  }
};

TEST_F(StreamingTest, AnEffectOnAnAreasLampsStreamsToItUntilItEnds) {
  connectStreaming();
  const std::size_t before = bridge->Requests().Count();
  {
    Animation effect(bus, areaLamps());
    ASSERT_TRUE(WaitUntil([&] { return bridge->Count().frames > 50; }));
    EXPECT_EQ(areaStatus(), "active");
    // Every lamp of the area shows the stream: the three of them took a state from a frame.
    for (const char* light : {kColorLampLight, kLightstripLight, kGradientStripLight}) {
      EXPECT_TRUE(bridge->Home().LastTaken(light)) << light;
    }
    const std::size_t streaming = bridge->Requests().Count();
    const std::size_t frames = bridge->Count().frames;
    ASSERT_TRUE(WaitUntil([&] { return bridge->Count().frames > frames + 25; }));
    EXPECT_EQ(lampUpdates(streaming), 0u) << "no light PUT while the area streams";
  }
  // The effect gone, the area stops; the lamps keep what they showed.
  EXPECT_TRUE(WaitUntil([&] { return areaStatus() == "inactive"; }));
  EXPECT_TRUE(bridge->Requests().WaitFor(
      [](const sim::LoggedRequest& request) {
        return request.method == "PUT" && request.target.ends_with(kArea) &&
               request.body == R"({"action":"stop"})";
      },
      testsupport::kGenerous, before));
  recorder->ExpectNone<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_streaming_fallback"; });
}

TEST_F(StreamingTest, AnAreaAnotherApplicationHoldsFallsBackToRest) {
  ASSERT_TRUE(bridge->Home().HoldArea(kArea, true));
  connectStreaming();
  const std::size_t from = recorder->Count();
  const std::size_t requests = bridge->Requests().Count();
  Animation effect(bus, areaLamps());
  auto fallback = recorder->Await<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_streaming_fallback"; }, from);
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->Message.find("in use by another application"), std::string::npos)
      << fallback->Message;
  EXPECT_TRUE(WaitUntil([&] { return lampUpdates(requests) >= 3; }));
  EXPECT_EQ(bridge->Count().frames, 0u);
}

TEST_F(StreamingTest, AStreamWhoseFramesTheBridgeStopsTakingFallsBackToRest) {
  connectStreaming();
  Animation effect(bus, areaLamps());
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().frames > 10; }));
  const std::size_t from = recorder->Count();
  const std::size_t requests = bridge->Requests().Count();
  ASSERT_TRUE(bridge->Home().HoldArea(kArea, true));
  EXPECT_TRUE(recorder->Await<events::Log>(
      [](const events::Log& log) { return log.Code == "hue_streaming_fallback"; }, from));
  EXPECT_TRUE(WaitUntil([&] { return lampUpdates(requests) >= 3; }));
}

TEST_F(ServiceTest, ASearchFindsTheNewSensorThroughTheStream) {
  const std::string key = bridge->AddKey();
  connect(key);
  ASSERT_TRUE(recorder->Await<events::DeviceReady>());
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::SearchDevices>(hubID(), ""));
  EXPECT_TRUE(bridge->Requests().WaitFor(
      [&](const sim::LoggedRequest& request) {
        return request.target == fmt::format("/api/{}/sensors", key);
      },
      testsupport::kGenerous));
  auto found = recorder->Await<events::HardwareState>(
      [](const events::HardwareState& state) {
        return state.InternalName == "Living Room Dimmer Pad";
      },
      from);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Buttons, (std::vector<std::string>{"On", "DimUp", "DimDown", "Off"}));
  EXPECT_TRUE(recorder->Await<events::DeviceReady>(
      [&](const events::DeviceReady& ready) { return ready.ID == found->ID; }, from));
}

}  // namespace
}  // namespace quorbel::hue
