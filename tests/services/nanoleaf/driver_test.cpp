#include "services/nanoleaf/driver.h"

#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "platform/udp/udp_socket.h"
#include "services/nanoleaf/controller_on_loopback.h"
#include "support/bus_recorder.h"
#include "support/wait_until.h"

namespace quorbel::nanoleaf {
namespace {

using namespace std::chrono_literals;
using testsupport::BusRecorder;
using testsupport::WaitUntil;

constexpr char kToken[] = "nanoleaf-test-token-0123456789";
// Panels of the recorded overview the simulated controller answers with.
constexpr std::uint16_t kTriangle = 0xc1e0;
constexpr std::uint16_t kMini = 0x876f;
constexpr std::uint16_t kHexagon = 0x801d;
constexpr std::size_t kPanels = 7;

class ServiceTest : public testing::Test {
 protected:
  ~ServiceTest() override { service->Stop(); }

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<Service> service = [this] {
    auto created = NewService();
    bus.Join(created);
    return created;
  }();
  std::shared_ptr<BusRecorder> recorder = BusRecorder::Join(bus);
};

TEST_F(ServiceTest, AddressesThatMustNotReachARequestFailTheCommand) {
  struct Case {
    CommandPtr command;
    const char* error;
  };
  const Case cases[] = {
      {std::make_shared<commands::PairDevice>("nanoleaf:10.0.0.1/x", ""),
       "Pairing failed: invalid hub address \"10.0.0.1/x\": not a host name or IP address"},
      {std::make_shared<commands::ConnectDevice>("nanoleaf:10.0.0.1:80", "token"),
       "Run failed: invalid hub address \"10.0.0.1:80\": no port may be given"},
      {std::make_shared<commands::ConnectDevice>("nanoleaf:shapes.local", "token"),
       "Run failed: invalid hub address \"shapes.local\": not an IP address"},
      {std::make_shared<commands::SearchDevices>("nanoleaf:a b", ""),
       "Search failed: invalid hub address \"a b\": not a host name or IP address"},
  };
  for (const Case& c : cases) {
    const std::size_t from = recorder->Count();
    bus.RunCommand(c.command);
    const auto failed = recorder->Await<events::DeviceFailed>({}, from);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.error);
  }
}

TEST_F(ServiceTest, IgnoresCommandsForOtherDriversUnknownControllersAndForgetting) {
  bus.RunCommand(std::make_shared<commands::PairDevice>("hue:10.0.0.1/x", ""));
  bus.RunCommand(std::make_shared<commands::ConnectDevice>("nanoleafs:10.0.0.1", "k"));
  bus.RunCommand(std::make_shared<commands::SearchDevices>("nanoleaf:10.0.0.1", ""));
  bus.RunCommand(std::make_shared<commands::SetState>("nanoleaf:10.0.0.1:00a5", device::State()));
  bus.RunCommand(std::make_shared<commands::ForgetDevice>("nanoleaf:10.0.0.1"));
  recorder->ExpectNone<Event>();
}

// The service with a simulated controller beside it.
class ServiceWithControllerTest : public ServiceTest {
 protected:
  void SetUp() override {
    hub = ControllerOnLoopback::Start(options());
    ASSERT_TRUE(hub);
    hub->controller->Model().AddToken(kToken);
  }

  virtual sim::nanoleaf::ControllerOptions options() { return {}; }

  sim::nanoleaf::SimulatedController& controller() { return *hub->controller; }

  // Connects with the known token and waits for the controller's DeviceReady.
  void connect(const std::string& token = kToken) {
    const std::size_t from = recorder->Count();
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(hub->ID(), token));
    ASSERT_TRUE(recorder->Await<events::DeviceReady>(
        [&](const events::DeviceReady& ready) { return ready.ID == hub->ID(); }, from));
  }

  // Waits until the controller shows `rgbw` on `panel`.
  bool shows(std::uint16_t panel, std::array<std::uint8_t, 4> rgbw) {
    return WaitUntil([&] {
      const auto panels = controller().Model().Panels();
      const auto found = panels.find(panel);
      return found != panels.end() && found->second.rgbw == rgbw;
    });
  }

  std::unique_ptr<ControllerOnLoopback> hub;
};

device::State lit(color::RGB rgb) {
  device::State state;
  state.Power = true;
  state.Intensity = 1;
  state.Color = color::Color{.RGB = rgb};
  return state;
}

TEST_F(ServiceWithControllerTest, PairingIsRefusedUntilPairingModeIsOn) {
  bus.RunCommand(std::make_shared<commands::PairDevice>(hub->ID(), ""));
  const auto refused = recorder->Await<events::DeviceFailed>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ID, hub->ID());
  EXPECT_EQ(refused->Error, "Pairing failed: 403 Forbidden");

  controller().Model().SetPairingMode(true);
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::PairDevice>(hub->ID(), ""));
  const auto accepted = recorder->AwaitPosition<events::DeviceAccepted>({}, from);
  const auto metadata = recorder->AwaitPosition<events::HardwareMetadata>(
      [&](const events::HardwareMetadata& m) { return m.ID == hub->ID(); }, from);
  ASSERT_TRUE(accepted && metadata);
  EXPECT_LT(*accepted, *metadata);
  const auto key = recorder->Messages(*accepted, *accepted + 1)[0].As<events::DeviceAccepted>();
  EXPECT_EQ(key->ID, hub->ID());
  EXPECT_EQ(key->APIKey.size(), 32u);
  EXPECT_TRUE(key->Extras.empty());
  const auto info = recorder->Messages(*metadata, *metadata + 1)[0].As<events::HardwareMetadata>();
  EXPECT_EQ(info->Icon, "bridge");
  EXPECT_EQ(info->SerialNumber, "S123");
  EXPECT_EQ(info->FirmwareVersion, "6.5.1; 1.3.0; 1.2-0");

  // Pairing connects with the new token: the panels are announced.
  const auto connect = recorder->Await<commands::ConnectDevice>({}, from);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->APIKey, key->APIKey);
  EXPECT_TRUE(recorder->Await<events::DeviceReady>(
      [&](const events::DeviceReady& ready) { return ready.ID == hub->PanelID(kHexagon); }, from));
}

class UnidentifiedControllerTest : public ServiceWithControllerTest {
  sim::nanoleaf::ControllerOptions options() override {
    auto overview = nlohmann::json::parse(sim::nanoleaf::DefaultOverview());
    overview.erase("model");
    sim::nanoleaf::ControllerOptions changed;
    changed.overview = overview.dump();
    return changed;
  }
};

TEST_F(UnidentifiedControllerTest, PairingFailsWithoutAModelNumber) {
  controller().Model().SetPairingMode(true);
  bus.RunCommand(std::make_shared<commands::PairDevice>(hub->ID(), ""));
  const auto failed = recorder->Await<events::DeviceFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "Pairing failed: unexpected response from device");
  EXPECT_EQ(controller().Requests().Count(), 1u) << "no token asked for";
}

TEST_F(ServiceWithControllerTest, ConnectingAnnouncesEveryPanelButTheController) {
  connect();
  const auto states = recorder->All<events::HardwareState>();
  ASSERT_EQ(states.size(), kPanels);
  EXPECT_EQ(states[0]->ID, hub->PanelID(kTriangle));
  EXPECT_EQ(states[0]->InternalName, "Triangle 001");
  EXPECT_EQ(states[6]->InternalName, "Hexagon 007");
  for (const auto& state : states) EXPECT_NE(state->ID, hub->PanelID(0));
  const auto metadata = recorder->All<events::HardwareMetadata>();
  ASSERT_EQ(metadata.size(), kPanels);
  EXPECT_EQ(metadata[1]->ShapeType, "Mini Triangle");
  EXPECT_EQ(metadata[1]->X, 126);
  EXPECT_EQ(metadata[1]->Y, 56);
  ASSERT_TRUE(recorder->Await<events::DeviceConnected>());
  EXPECT_EQ(recorder->All<events::DeviceConnected>()[0]->Prefix, hub->ID());
  EXPECT_EQ(recorder->All<events::DeviceReady>().size(), kPanels + 1);
}

TEST_F(ServiceWithControllerTest, AFailedRunIsReportedAndRetriedUntilItConnects) {
  bus.RunCommand(std::make_shared<commands::ConnectDevice>(hub->ID(), "not-the-token"));
  const auto refused = recorder->Await<events::DeviceFailed>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error, "Run failed: api token not accepted by device");

  controller().Faults().Update([](sim::Faults& faults) { faults.errorStatus = 503; });
  std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::ConnectDevice>(hub->ID(), kToken));
  const auto unavailable = recorder->Await<events::DeviceFailed>({}, from);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->Error, "Run failed: unexpected response from device");

  // Gone from the network: the transport's error, without the token.
  controller().Faults().Reset();
  ASSERT_TRUE(controller().SetRefusing(true));
  from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::ConnectDevice>(hub->ID(), kToken));
  const auto gone = recorder->Await<events::DeviceFailed>({}, from);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Error.starts_with("Run failed: GET http://" + hub->address.Text() + ":16021"))
      << gone->Error;
  EXPECT_EQ(gone->Error.find(kToken), std::string::npos);

  from = recorder->Count();
  ASSERT_TRUE(controller().SetRefusing(false));
  EXPECT_TRUE(recorder->Await<events::DeviceReady>(
      [&](const events::DeviceReady& ready) { return ready.ID == hub->ID(); }, from));
}

// A controller that is switched off sends nothing back, and its UDP stream fails no send: its
// silence on HTTP is what tells. Reported with its panels unreachable, and back with its panels
// resent once it answers again.
TEST_F(ServiceWithControllerTest, AControllerThatStopsAnsweringIsReportedAndComesBack) {
  connect();
  std::size_t from = recorder->Count();
  controller().Faults().Update([](sim::Faults& faults) { faults.stall = true; });
  const auto silent = recorder->Await<events::DeviceFailed>({}, from);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->Error.starts_with("Run failed: the controller does not answer"))
      << silent->Error;
  EXPECT_TRUE(recorder->Await<events::HardwareState>(
      [](const events::HardwareState& state) { return state.Unreachable; }, from));

  from = recorder->Count();
  controller().Faults().Reset();
  ASSERT_TRUE(recorder->Await<events::HardwareState>(
      [](const events::HardwareState& state) { return !state.Unreachable; }, from));
  bus.RunCommand(std::make_shared<commands::SetState>(hub->PanelID(kHexagon), lit({1, 0, 1})));
  EXPECT_TRUE(shows(kHexagon, {255, 0, 255, 255}));
}

TEST_F(ServiceWithControllerTest, ALostDatagramIsMadeGoodByTheSlowResends) {
  connect();
  ASSERT_TRUE(WaitUntil([&] {
    const auto datagrams = controller().Datagrams();
    return !datagrams.empty() && platform::Clock::now() - datagrams.back().at > 1500ms;
  })) << "the first sends are over";
  controller().SetDatagramDropRate(1);
  const std::size_t from = controller().DatagramCount();
  bus.RunCommand(std::make_shared<commands::SetState>(hub->PanelID(kHexagon), lit({1, 0, 1})));
  ASSERT_TRUE(WaitUntil([&] { return controller().DatagramCount() > from; }));
  EXPECT_NE(controller().Model().Panels()[kHexagon].rgbw,
            (std::array<std::uint8_t, 4>{255, 0, 255, 255}));
  controller().SetDatagramDropRate(0);
  EXPECT_TRUE(shows(kHexagon, {255, 0, 255, 255}));
}

TEST_F(ServiceWithControllerTest, StatesReachTheirPanelsOnly) {
  connect();
  commands::SetStateBatch batch;
  batch.States[hub->PanelID(kTriangle)] = lit({1, 0, 0});
  batch.States["nanoleaf:10.9.9.9:c1e0"] = lit({0, 1, 0});
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(batch));
  EXPECT_TRUE(shows(kTriangle, {255, 0, 0, 255}));

  bus.RunCommand(std::make_shared<commands::SetState>(hub->PanelID(kMini), lit({0, 0, 1})));
  bus.RunCommand(std::make_shared<commands::SetState>("nanoleaf:10.9.9.9:876f", lit({0, 1, 0})));
  EXPECT_TRUE(shows(kMini, {0, 0, 255, 255}));
  EXPECT_EQ(controller().Model().Panels().at(kTriangle).rgbw,
            (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(ServiceWithControllerTest, AnEffectSelectedByHandIsReplacedAndEveryPanelResent) {
  connect();
  commands::SetStateBatch batch;
  for (const auto& panel : controller().Model().Layout())
    batch.States[hub->PanelID(panel.id)] = lit({0, 1, 0});
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(batch));
  ASSERT_TRUE(shows(kHexagon, {0, 255, 0, 255}));

  controller().Model().SelectEffect("Forest");
  EXPECT_TRUE(WaitUntil([&] {
    const auto panels = controller().Model().Panels();
    return controller().Model().InExternalControl() && panels.size() == kPanels &&
           std::all_of(panels.begin(), panels.end(), [](const auto& panel) {
             return panel.second.rgbw == std::array<std::uint8_t, 4>{0, 255, 0, 255};
           });
  }));
}

TEST_F(ServiceWithControllerTest, ASecondConnectReplacesTheFirstStream) {
  connect();
  ASSERT_TRUE(WaitUntil([&] { return controller().DatagramCount() > 0; }));
  const std::uint16_t firstPort = controller().Datagrams().front().fromPort;
  connect();
  const std::size_t from = controller().DatagramCount();
  bus.RunCommand(std::make_shared<commands::SetState>(hub->PanelID(kTriangle), lit({1, 1, 0})));
  ASSERT_TRUE(shows(kTriangle, {255, 255, 0, 255}));
  for (const auto& datagram : controller().Datagrams(from)) EXPECT_NE(datagram.fromPort, firstPort);
}

TEST_F(ServiceWithControllerTest, ASearchAnnouncesAnAddedPanel) {
  connect();
  const std::size_t before = recorder->Count();
  bus.RunCommand(std::make_shared<commands::SearchDevices>(hub->ID(), ""));
  recorder->ExpectNone<Event>({}, before);

  controller().Model().AddPanel({0x0abc, 300, 300, 0, 7});
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::SearchDevices>(hub->ID(), ""));
  const auto ready = recorder->Await<events::DeviceReady>({}, from);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->ID, hub->PanelID(0x0abc));
  EXPECT_EQ(recorder->All<events::HardwareState>(from).size(), kPanels + 1);
  EXPECT_EQ(recorder->All<events::HardwareMetadata>(from).size(), kPanels + 1);
  recorder->ExpectNone<events::DeviceReady>({}, recorder->Count());
}

TEST_F(ServiceWithControllerTest, TouchesAndSwipesArePressesOfTheirPanels) {
  connect();
  ASSERT_TRUE(WaitUntil([&] { return controller().Model().TouchPort().has_value(); }));
  const sim::nanoleaf::TouchRecord touches[] = {{kTriangle, 0}, {kHexagon, kMini}, {0x00a5, 0}};
  ASSERT_TRUE(controller().SendTouch(touches));
  const auto presses = recorder->AwaitCount<events::ButtonPressed>(3);
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_EQ(presses[0]->ID, hub->PanelID(kTriangle));
  EXPECT_EQ(presses[0]->SwipedID, "");
  EXPECT_EQ(presses[0]->Name, "Touch");
  EXPECT_EQ(presses[1]->ID, hub->PanelID(kHexagon));
  EXPECT_EQ(presses[1]->SwipedID, hub->PanelID(kMini));
  EXPECT_EQ(presses[2]->ID, hub->ID() + ":meta:a5");

  // Within the second after a touch, that panel is quiet; others are not.
  const std::size_t from = recorder->Count();
  const sim::nanoleaf::TouchRecord again[] = {{kTriangle, 0}, {kMini, 0}};
  ASSERT_TRUE(controller().SendTouch(again));
  const auto next = recorder->Await<events::ButtonPressed>({}, from);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, hub->PanelID(kMini));
  recorder->ExpectNone<events::ButtonPressed>(
      [&](const events::ButtonPressed& pressed) { return pressed.ID == hub->PanelID(kTriangle); },
      from);
}

TEST_F(ServiceWithControllerTest, MalformedTouchesAndStrangersAreIgnored) {
  connect();
  ASSERT_TRUE(WaitUntil([&] { return controller().Model().TouchPort().has_value(); }));
  const std::uint8_t short1[] = {0};
  const std::uint8_t shortRecords[] = {0, 2, 0xc1, 0xe0, 0, 0, 0, 0x80, 0x1d, 0, 0};
  ASSERT_TRUE(controller().SendTouchBytes(short1));
  ASSERT_TRUE(controller().SendTouchBytes(shortRecords));
  // The same touch from another address of this machine.
  auto stranger = platform::udp::Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(stranger);
  const std::uint8_t touch[] = {0, 1, 0xc1, 0xe0, 0, 0, 0};
  ASSERT_TRUE(stranger->SendTo(touch, {"127.0.0.1", *controller().Model().TouchPort()}));
  recorder->ExpectNone<events::ButtonPressed>();

  // The listener still hears the controller.
  ASSERT_TRUE(controller().SendTouchBytes(touch));
  EXPECT_TRUE(recorder->Await<events::ButtonPressed>());
}

}  // namespace
}  // namespace quorbel::nanoleaf
