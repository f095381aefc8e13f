#include "services/tradfri/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "services/tradfri/light_update.h"
#include "sim/tradfri/tradfri_gateway.h"
#include "support/bus_recorder.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace quorbel::tradfri {
namespace {

using namespace std::chrono_literals;
using testsupport::BusRecorder;
using testsupport::WaitUntil;

constexpr std::int64_t kColorBulb = 65541;          // "Läslampa": off, brightness 101
constexpr std::int64_t kWhiteBulb = 65537;          // "Hall 1": no colour members
constexpr std::int64_t kWhiteSpectrumBulb = 65539;  // on, full, 400 mireds (2500 K)
constexpr std::int64_t kStatelessLight = 65571;     // a light-control record with only "9003"
constexpr int kLights = 5;                          // of the seven recorded devices

// Everything the bus writes, to check that no secret shows.
class CapturedOutput {
 public:
  BusOutput Output() {
    auto keep = [this](std::string_view line) {
      std::lock_guard lock(mu);
      text += std::string(line) + "\n";
    };
    return BusOutput{keep, keep};
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

TEST(GatewayAddress, TheIDCarriesThePortTheDefaultOneWhereNoneIsGiven) {
  for (const auto& [text, id] : {std::pair{"10.0.0.9", "tradfri:10.0.0.9:5684"},
                                 std::pair{"10.0.0.9:5684", "tradfri:10.0.0.9:5684"},
                                 std::pair{"gw.local:7000", "tradfri:gw.local:7000"},
                                 std::pair{"[fe80::1]", "tradfri:[fe80::1]:5684"}}) {
    auto hub = hub::ParseHub(kHubKind, text);
    ASSERT_TRUE(hub) << text << ": " << hub.error().Text();
    EXPECT_EQ(hub->id, id);
    EXPECT_TRUE(hub->address.port);
  }
}

TEST(GatewayAddress, AnythingButAHostAndPortIsRefused) {
  for (const char* text : {"", "a/b", "10.0.0.9:", "10.0.0.9:99999", "gw local", "x@10.0.0.9"}) {
    auto hub = hub::ParseHub(kHubKind, text);
    ASSERT_FALSE(hub) << text;
    EXPECT_TRUE(hub.error().Text().starts_with("invalid hub address")) << hub.error().Text();
  }
}

TEST(GatewayAddress, LightIDsAppendTheNumber) {
  EXPECT_EQ(LightID("tradfri:10.0.0.9:5684", 65537), "tradfri:10.0.0.9:5684:65537");
}

device::State switchedOn() {
  device::State state;
  state.Power = true;
  return state;
}

class TradfriService : public testing::Test {
 protected:
  void SetUp() override {
    auto reserved =
        testsupport::LoopbackAddress::Reserve({{kGatewayPort, testsupport::Transport::UDP}});
    ASSERT_TRUE(reserved) << reserved.error().Text();
    address.emplace(std::move(*reserved));
    auto devices = sim::RecordedTradfriDevices();
    ASSERT_TRUE(devices) << devices.error().Text();
    auto started = sim::TradfriGateway::Start({address->Text(), kGatewayPort,
                                               std::string(sim::kTradfriDefaultSecurityCode),
                                               std::move(*devices)});
    ASSERT_TRUE(started) << started.error().Text();
    gateway = std::move(*started);
  }

  void TearDown() override {
    if (service) service->Stop();
  }

  void startService(Options options = {}) {
    service = NewService(std::move(options));
    recorder = BusRecorder::Join(bus);
    bus.Join(service);
  }

  std::string host() const { return "tradfri:" + address->Text(); }
  std::string bridgeID() const { return host() + ":5684"; }
  std::string lightID(std::int64_t number) const { return LightID(bridgeID(), number); }

  // Pairs with the right code and waits for the lights; the stored credentials.
  std::string pair() {
    const std::size_t from = recorder->Count();
    bus.RunCommand(std::make_shared<commands::PairDevice>(
        host(), std::string(sim::kTradfriDefaultSecurityCode)));
    auto accepted = recorder->Await<events::DeviceAccepted>({}, from);
    recorder->AwaitCount<events::DeviceReady>(kLights, from);
    return accepted ? accepted->APIKey : "";
  }

  std::int64_t lightValue(std::int64_t number, const char* member) {
    return gateway->Device(number)["3311"][0].value(member, std::int64_t{-1});
  }

  std::size_t putsSince(std::size_t from) {
    std::size_t puts = 0;
    for (const auto& request : gateway->Requests().Entries(from)) puts += request.method == "PUT";
    return puts;
  }

  std::optional<testsupport::LoopbackAddress> address;
  std::unique_ptr<sim::TradfriGateway> gateway;
  CapturedOutput output;
  EventBus bus{EventBusOptions{false, output.Output()}};
  std::shared_ptr<BusRecorder> recorder;
  std::shared_ptr<Service> service;
};

TEST_F(TradfriService, PairingTradesTheCodeForANewIdentityAndShowsTheLights) {
  startService();
  const std::size_t from = recorder->Count();
  const std::string credentials = pair();

  std::smatch parts;
  ASSERT_TRUE(std::regex_match(credentials, parts, std::regex("(Quorbel4_[0-9]{1,4}):(.+)")))
      << credentials;
  const auto issued = gateway->IssuedIdentities();
  ASSERT_TRUE(issued.contains(parts[1])) << parts[1];
  EXPECT_EQ(issued.at(parts[1]), parts[2]);
  auto accepted = recorder->Await<events::DeviceAccepted>({}, from);
  EXPECT_EQ(accepted->ID, bridgeID());
  EXPECT_TRUE(accepted->Extras.empty());
  EXPECT_EQ(recorder->Await<events::DeviceConnected>({}, from)->Prefix, bridgeID());

  // The lights, and nothing else, each reporting its own state; nothing is sent to them.
  std::vector<std::string> ready;
  for (const auto& event : recorder->All<events::DeviceReady>(from)) ready.push_back(event->ID);
  EXPECT_EQ(ready, (std::vector<std::string>{lightID(65537), lightID(65539), lightID(kColorBulb),
                                             lightID(65544), lightID(kStatelessLight)}));
  auto bulb = recorder->Await<events::HardwareState>(
      [&](const events::HardwareState& e) { return e.ID == lightID(kColorBulb); }, from);
  EXPECT_EQ(bulb->InternalName, "Läslampa");
  EXPECT_EQ(bulb->State.Power, false);
  EXPECT_DOUBLE_EQ(*bulb->State.Intensity, 101.0 / 254);
  EXPECT_DOUBLE_EQ(bulb->State.Color->XY->X, 30015.0 / 65535);
  EXPECT_EQ(bulb->ColorFlags, device::ColorFlags::XY);
  auto icon = recorder->Await<events::HardwareMetadata>(
      [&](const events::HardwareMetadata& e) { return e.ID == lightID(kColorBulb); }, from);
  EXPECT_EQ(icon->Icon, "lightbulb");

  const auto requests = gateway->Requests().Entries();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/15011/9063");
  EXPECT_EQ(requests[0].body, "{\"9090\":\"" + parts[1].str() + "\"}");
  EXPECT_EQ(requests[0].headers, (sim::Headers{{"psk-identity", "Client_identity"}}));
  // The list is asked for with the empty last segment of "/15001/", as the new identity.
  EXPECT_EQ(requests[1].target, "/15001/");
  EXPECT_EQ(requests[1].headers, (sim::Headers{{"psk-identity", parts[1].str()}}));
  EXPECT_EQ(putsSince(0), 0u);

  const std::string printed = output.Text();
  EXPECT_EQ(printed.find(sim::kTradfriDefaultSecurityCode), std::string::npos) << printed;
  EXPECT_EQ(printed.find(parts[2].str()), std::string::npos) << printed;
}

TEST_F(TradfriService, AWrongCodeFailsThePairingWithoutShowingIt) {
  Options options;
  options.timeouts.handshake = 1s;
  startService(options);
  const std::string wrongCode = "NotTheCode123456";
  bus.RunCommand(std::make_shared<commands::PairDevice>(host(), wrongCode));
  auto failed = recorder->Await<events::DeviceFailed>();
  EXPECT_EQ(failed->ID, host());
  EXPECT_TRUE(
      failed->Error.starts_with("tradfri: DTLS handshake with " + address->Text() + ":5684"))
      << failed->Error;
  recorder->ExpectNone<events::DeviceAccepted>();
  EXPECT_TRUE(gateway->IssuedIdentities().empty());
  EXPECT_EQ(output.Text().find(wrongCode), std::string::npos) << output.Text();
}

TEST_F(TradfriService, CommandsThatCannotReachAGatewayFailClearly) {
  startService();
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::SearchDevices>("tradfri:", ""));
  bus.RunCommand(std::make_shared<commands::PairDevice>("tradfri:10.0.0.9/x", "code"));
  bus.RunCommand(std::make_shared<commands::ConnectDevice>("tradfri:", "id:key"));
  auto failures = recorder->AwaitCount<events::DeviceFailed>(3, from);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0]->Error,
            "Please follow instructions in IKEA app; they will appear here after pairing.");
  EXPECT_TRUE(failures[1]->Error.starts_with("invalid hub address \"10.0.0.9/x\""))
      << failures[1]->Error;
  EXPECT_TRUE(failures[2]->Error.starts_with("invalid hub address")) << failures[2]->Error;
  EXPECT_EQ(gateway->Requests().Count(), 0u);
}

TEST_F(TradfriService, StoredCredentialsConnectUnderTheNormalisedIDAsThatIdentity) {
  startService();
  const std::string credentials = pair();
  service->Stop();  // as if the server had restarted

  startService();
  const std::size_t requestsBefore = gateway->Requests().Count();
  std::size_t from = recorder->Count();
  // Without the port, as a user might type it: the same gateway as "tradfri:<host>:5684".
  bus.RunCommand(std::make_shared<commands::ConnectDevice>(host(), credentials));
  EXPECT_EQ(recorder->Await<events::DeviceConnected>({}, from)->Prefix, bridgeID());
  recorder->AwaitCount<events::DeviceReady>(kLights, from);
  const std::string identity = credentials.substr(0, credentials.find(':'));
  for (const auto& request : gateway->Requests().Entries(requestsBefore)) {
    EXPECT_EQ(request.headers, (sim::Headers{{"psk-identity", identity}}));
  }

  // Connecting again under the full ID reuses the bridge: the lights are announced afresh.
  from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::ConnectDevice>(bridgeID(), credentials));
  EXPECT_EQ(recorder->Await<events::DeviceConnected>({}, from)->Prefix, bridgeID());
  recorder->AwaitCount<events::DeviceReady>(kLights, from);
  recorder->ExpectNone<events::DeviceFailed>({}, from);
}

TEST_F(TradfriService, EachLightGetsOnlyItsNewestStateAndASteadyStateSendsNothing) {
  startService();
  pair();
  gateway->Faults().Update([](sim::Faults& faults) { faults.latency = 30ms; });
  const std::size_t requestsBefore = gateway->Requests().Count();
  const std::size_t from = recorder->Count();

  // Many batches, far faster than the gateway answers; only the last one matters.
  constexpr int kBatches = 60;
  device::State last;
  for (int i = 0; i < kBatches; i++) {
    device::State state;
    state.Power = true;
    state.Intensity = 0.5;
    color::Color color;
    color.XY = color::XY{0.2 + 0.004 * i, 0.3};
    state.Color = color;
    bus.RunCommand(std::make_shared<commands::SetStateBatch>(std::map<std::string, device::State>{
        {lightID(kColorBulb), state}, {"hue:bridge:light", state}}));
    last = state;
  }
  ASSERT_TRUE(WaitUntil([&] {
    return lightValue(kColorBulb, "5709") == RoundHalfAwayFromZero(last.Color->XY->X * 65535) &&
           lightValue(kColorBulb, "5710") == RoundHalfAwayFromZero(0.3 * 65535) &&
           lightValue(kColorBulb, "5851") == 127 && lightValue(kColorBulb, "5850") == 1;
  }));
  auto reported = recorder->Await<events::HardwareState>(
      [&](const events::HardwareState& e) {
        return e.ID == lightID(kColorBulb) && e.State == last;
      },
      from);
  EXPECT_TRUE(reported);
  EXPECT_LT(putsSince(requestsBefore), std::size_t{kBatches / 2});
  // Nothing is read before a write, and a change of every member is one PUT.
  const auto requests = gateway->Requests().Entries(requestsBefore);
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request.method, "PUT") << request.target;
  EXPECT_TRUE(std::regex_match(
      requests[0].body, std::regex(R"(\{ "3311": \[\{ "5850": 1, "5851": 127, "5709": [0-9]+, )"
                                   R"("5710": 19661, "5712": 5 \}\] \})")))
      << requests[0].body;

  // The same state again and again: nothing more goes to the gateway.
  const std::size_t settled = gateway->Requests().Count();
  for (int i = 0; i < 20; i++) {
    bus.RunCommand(std::make_shared<commands::SetState>(lightID(kColorBulb), last));
  }
  std::this_thread::sleep_for(testsupport::kQuietWindow);
  EXPECT_EQ(gateway->Requests().Count(), settled);
}

TEST_F(TradfriService, LightsWithoutColourMembersAreNeverSentAColour) {
  startService();
  pair();
  const std::size_t requestsBefore = gateway->Requests().Count();
  device::State state;
  state.Intensity = 0.5;
  color::Color color;
  color.XY = color::XY{0.3, 0.6};
  state.Color = color;
  bus.RunCommand(std::make_shared<commands::SetStateBatch>(std::map<std::string, device::State>{
      {lightID(kWhiteBulb), state}, {lightID(kStatelessLight), state}}));
  ASSERT_TRUE(WaitUntil([&] { return lightValue(kWhiteBulb, "5851") == 127; }));
  std::this_thread::sleep_for(testsupport::kQuietWindow);
  const auto requests = gateway->Requests().Entries(requestsBefore);
  std::vector<std::string> puts;
  for (const auto& request : requests) {
    if (request.method == "PUT") puts.push_back(request.target + " " + request.body);
  }
  EXPECT_EQ(puts, (std::vector<std::string>{"/15001/65537 { \"3311\": [{ \"5851\": 127 }] }"}));
}

// The recorded bulbs of each kind: what each is shown to take, and what it is then sent.
TEST_F(TradfriService, RecordedBulbsShowWhatTheyTakeAndAreSentItInTheirOwnTerms) {
  startService();
  const std::size_t announced = recorder->Count();
  pair();
  using device::ColorFlags;
  using device::SupportFlags;
  struct Shown {
    std::int64_t light;
    SupportFlags support;
    ColorFlags color;
    std::optional<events::KelvinRange> range;
    const char* state;
  };
  for (const Shown& shown : {
           // A white bulb: brightness and power only, no colour wheel.
           Shown{kWhiteBulb, SupportFlags::Power | SupportFlags::Intensity, ColorFlags{},
                 std::nullopt, "(on, 100.0%)"},
           // A white-spectrum bulb: whites in its range, shown as the white it reports.
           Shown{kWhiteSpectrumBulb,
                 SupportFlags::Power | SupportFlags::Intensity | SupportFlags::Color, ColorFlags::K,
                 events::KelvinRange{2202, 4000}, "(on, 100.0%, k:2500)"},
       }) {
    SCOPED_TRACE(shown.light);
    auto state = recorder->Await<events::HardwareState>(
        [&](const events::HardwareState& e) { return e.ID == lightID(shown.light); }, announced);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->SupportFlags, shown.support);
    EXPECT_EQ(state->ColorFlags, shown.color);
    EXPECT_EQ(state->ColorKelvinRange, shown.range);
    EXPECT_EQ(state->State.String(), shown.state);
  }

  auto colour = [](const char* text) {
    device::State state;
    state.Color = *color::Parse(text);
    return state;
  };
  auto intensity = [](double value) {
    device::State state;
    state.Intensity = value;
    return state;
  };
  struct Sent {
    const char* name;
    device::State state;
    std::vector<std::string> puts;  // what reaches the bulb, in order
  };
  for (const Sent& sent : {
           Sent{"k:2700", colour("k:2700"), {"{ \"3311\": [{ \"5711\": 370, \"5712\": 5 }] }"}},
           // Warmer than the bulb goes: its warmest white.
           Sent{"k:2000", colour("k:2000"), {"{ \"3311\": [{ \"5711\": 454, \"5712\": 5 }] }"}},
           // A colour it cannot show is not sent, as to a white lamp of any hub.
           Sent{"xy", colour("xy:0.3000,0.6000"), {}},
           // Dark is off (a dimmer of 0 may leave a bulb lit), and the next intensity lights it.
           Sent{"intensity 0", intensity(0), {"{ \"3311\": [{ \"5850\": 0 }] }"}},
           Sent{
               "intensity 0.5", intensity(0.5), {"{ \"3311\": [{ \"5850\": 1, \"5851\": 127 }] }"}},
       }) {
    SCOPED_TRACE(sent.name);
    const std::size_t before = gateway->Requests().Count();
    bus.RunCommand(std::make_shared<commands::SetStateBatch>(
        std::map<std::string, device::State>{{lightID(kWhiteSpectrumBulb), sent.state}}));
    if (sent.puts.empty()) {
      std::this_thread::sleep_for(testsupport::kQuietWindow);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return putsSince(before) >= sent.puts.size(); }));
    }
    std::vector<std::string> puts;
    for (const auto& request : gateway->Requests().Entries(before)) {
      if (request.method == "PUT") puts.push_back(request.body);
    }
    EXPECT_EQ(puts, sent.puts);
  }
}

TEST_F(TradfriService, AChangeByHandIsPutBackAtTheNextPoll) {
  Options options;
  options.pollInterval = 200ms;
  startService(options);
  pair();
  gateway->ChangeDevice(kColorBulb, [](nlohmann::json& device) {
    device["3311"][0]["5851"] = 10;
    device["3311"][0]["5850"] = 1;
  });
  EXPECT_TRUE(WaitUntil([&] {
    return lightValue(kColorBulb, "5851") == 101 && lightValue(kColorBulb, "5850") == 0;
  }));
}

TEST_F(TradfriService, AGatewayGoneIsReportedTriedAgainAndCaughtUpWithOnceBack) {
  startService({.timeouts = {.handshake = 2s}, .pollInterval = 200ms});
  pair();

  const std::size_t from = recorder->Count();
  gateway->GoAway();
  // A poll unanswered, then another, which ends the run.
  const auto failures = recorder->AwaitCount<events::DeviceFailed>(2, from);
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failed : failures) {
    EXPECT_EQ(failed->ID, bridgeID());
    EXPECT_TRUE(failed->Error.starts_with("Unable to fetch IKEA devices: tradfri: "))
        << failed->Error;
  }
  // A state for a light of the gone gateway waits for it.
  bus.RunCommand(std::make_shared<commands::SetState>(lightID(kColorBulb), switchedOn()));

  // Run again after a pause, without a ConnectDevice.
  ASSERT_TRUE(gateway->ComeBack());
  EXPECT_TRUE(recorder->Await<events::DeviceConnected>({}, from));
  EXPECT_TRUE(WaitUntil([&] { return lightValue(kColorBulb, "5850") == 1; }));
  recorder->ExpectNone<events::DeviceFailed>(
      [&](const events::DeviceFailed& e) { return e.ID == lightID(kColorBulb); }, from);
}

TEST_F(TradfriService, APollThatLosesAnAnswerIsReportedAndTheNextPollComes) {
  startService({.timeouts = {.request = 300ms}, .pollInterval = 300ms});
  pair();
  const std::size_t from = recorder->Count();
  const std::string lost = "/15001/" + std::to_string(kColorBulb);
  gateway->Faults().Update([&](sim::Faults& faults) {
    faults.stall = true;
    faults.appliesTo = [lost](std::string_view method, std::string_view target) {
      return method == "GET" && target == lost;
    };
  });
  auto failed = recorder->Await<events::DeviceFailed>({}, from);
  EXPECT_EQ(failed->ID, bridgeID());
  EXPECT_EQ(failed->Error, fmt::format("Unable to fetch IKEA devices: tradfri: GET {} to {}:5684: "
                                       "no answer within 300 ms",
                                       lost, address->Text()));
  gateway->ChangeDevice(kColorBulb, [](nlohmann::json& device) { device["3311"][0]["5851"] = 10; });
  gateway->Faults().Reset();

  // The next poll reads the light again and puts it back, in the same run.
  EXPECT_TRUE(WaitUntil([&] { return lightValue(kColorBulb, "5851") == 101; }));
  recorder->ExpectNone<events::DeviceConnected>({}, from);
}

device::State dimmedTo(double intensity) {
  device::State state;
  state.Intensity = intensity;
  return state;
}

TEST_F(TradfriService, ABurstOfStatesKeepsToTheBudgetWithAPersonsChangeFirst) {
  // Polls that alone would take more than the budget.
  startService({.timeouts = {.request = 10s}, .pollInterval = 200ms});
  pair();
  // A gateway that chokes beyond the budget, as real ones do: it must never have to.
  gateway->SetAnswerLimit(kDefaultRequestsPerSecond);
  const std::size_t requestsBefore = gateway->Requests().Count();
  const std::size_t from = recorder->Count();

  // The burst comes while the gateway holds a request of the run's.
  gateway->Faults().Update([](sim::Faults& faults) { faults.stall = true; });
  ASSERT_TRUE(gateway->Requests().WaitFor([](const sim::LoggedRequest&) { return true; },
                                          testsupport::kGenerous, gateway->Requests().Count()));
  const std::vector<std::int64_t> animated{kWhiteBulb, 65539, kColorBulb};
  constexpr int kBatches = 60;
  for (int i = 1; i <= kBatches; i++) {
    std::map<std::string, device::State> batch;
    for (const std::int64_t number : animated) batch.emplace(lightID(number), dimmedTo(i / 100.0));
    bus.RunCommand(std::make_shared<commands::SetStateBatch>(std::move(batch)));
  }
  // The light that sorts last, changed by somebody.
  constexpr std::int64_t kChangedByHand = 65544;
  bus.RunCommand(std::make_shared<commands::SetState>(lightID(kChangedByHand), dimmedTo(0.9)));
  ASSERT_TRUE(bus.Settle(std::chrono::steady_clock::now() + testsupport::kGenerous));
  gateway->Faults().Reset();

  const std::int64_t newest = RoundHalfAwayFromZero(kBatches / 100.0 * 254);
  ASSERT_TRUE(WaitUntil([&] {
    return lightValue(kChangedByHand, "5851") == 229 &&
           std::all_of(animated.begin(), animated.end(),
                       [&](std::int64_t number) { return lightValue(number, "5851") == newest; });
  }));
  // A few seconds of a full budget.
  ASSERT_TRUE(WaitUntil([&] { return gateway->Requests().Count() >= requestsBefore + 20; }));

  const auto requests = gateway->Requests().Entries(requestsBefore);
  EXPECT_LE(sim::MostWithin(requests, 1s), std::size_t{kDefaultRequestsPerSecond});
  EXPECT_EQ(gateway->Ignored(), 0u);
  // Each light's newest state alone, the person's change first, the others as they came.
  std::vector<std::string> puts;
  for (const auto& request : requests) {
    if (request.method == "PUT") puts.push_back(request.target);
  }
  EXPECT_EQ(puts, (std::vector<std::string>{"/15001/65544", "/15001/65537", "/15001/65539",
                                            "/15001/65541"}));
  recorder->ExpectNone<events::DeviceFailed>({}, from);
}

TEST_F(TradfriService, AGatewayBusyOrSilentGetsTheNewestStateOnceItAnswersAgain) {
  startService({.timeouts = {.request = 300ms}});
  pair();
  const std::size_t from = recorder->Count();
  const std::vector<std::pair<std::string, std::function<void(sim::Faults&)>>> faults{
      {"5.03", [](sim::Faults& faults) { faults.errorStatus = 503; }},
      {"no answer", [](sim::Faults& faults) { faults.stall = true; }}};
  double intensity = 0.2;
  for (const auto& [name, fault] : faults) {
    gateway->Faults().Update([&](sim::Faults& faults) {
      fault(faults);
      faults.appliesTo = [](std::string_view method, std::string_view) { return method == "PUT"; };
    });
    const std::size_t refused = gateway->Requests().Count();
    for (int i = 0; i < 3; i++) {
      intensity += 0.1;
      bus.RunCommand(
          std::make_shared<commands::SetState>(lightID(kColorBulb), dimmedTo(intensity)));
    }
    ASSERT_TRUE(gateway->Requests().WaitFor(
        [](const sim::LoggedRequest& request) { return request.method == "PUT"; },
        testsupport::kGenerous, refused))
        << name;
    gateway->Faults().Reset();
    const std::int64_t newest = RoundHalfAwayFromZero(intensity * 254);
    EXPECT_TRUE(WaitUntil([&] { return lightValue(kColorBulb, "5851") == newest; })) << name;
    EXPECT_TRUE(recorder->Await<events::HardwareState>(
        [&](const events::HardwareState& e) { return e.State == dimmedTo(intensity); }, from))
        << name;
  }
  recorder->ExpectNone<events::DeviceFailed>({}, from);
}

TEST_F(TradfriService, AStateForALightTheGatewayDoesNotHaveFails) {
  startService();
  pair();
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::SetState>(lightID(1), switchedOn()));
  auto failed = recorder->Await<events::DeviceFailed>({}, from);
  EXPECT_EQ(failed->ID, lightID(1));
  EXPECT_EQ(failed->Error, "Unable to fetch IKEA device");
}

}  // namespace
}  // namespace quorbel::tradfri
