// The server binary with a private database and a simulated TRÅDFRI gateway over DTLS, driven
// over HTTP: pairing with the printed code, the lights shown and following an assignment, the
// gateway gone and caught up with once back, a restart while it is away that connects from the
// stored credentials once it comes up, and no secret in anything the server writes.
#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "sim/tradfri/tradfri_gateway.h"
#include "support/loopback.h"
#include "support/server_on_database.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kColorBulb = 65541;
constexpr std::int64_t kWhiteBulb = 65537;
constexpr std::int64_t kWhiteSpectrumBulb = 65539;
constexpr std::uint16_t kPort = 5684;
// The recorded lights: two colour bulbs, a white-spectrum bulb, a white bulb, and a light that
// reports nothing.
constexpr int kLights = 5;

class TradfriIntegration : public testing::Test {
 protected:
  void SetUp() override {
    database = TestDatabase::Require();
    if (!database) GTEST_SKIP();
    auto reserved = LoopbackAddress::Reserve({{kPort, Transport::UDP}});
    ASSERT_TRUE(reserved) << reserved.error().Text();
    address.emplace(std::move(*reserved));
    auto devices = sim::RecordedTradfriDevices();
    ASSERT_TRUE(devices) << devices.error().Text();
    auto started = sim::TradfriGateway::Start(
        {address->Text(), kPort, std::string(sim::kTradfriDefaultSecurityCode), *devices});
    ASSERT_TRUE(started) << started.error().Text();
    gateway = std::move(*started);
  }

  std::string gatewayID() const { return "tradfri:" + address->Text() + ":5684"; }
  std::string lightID(std::int64_t number) const {
    return gatewayID() + ":" + std::to_string(number);
  }

  std::int64_t lightValue(std::int64_t number, const char* member) const {
    return gateway->Device(number)["3311"][0].value(member, std::int64_t{-1});
  }

  // Waits for `condition` while reading what the server writes, so that it never blocks on a
  // full pipe.
  static bool WaitReading(ServerOnDatabase& server, const std::function<bool()>& condition) {
    return WaitUntil([&] {
      server.Process().ReadUntil([](const std::string&, const std::string&) { return false; },
                                 10ms);
      return condition();
    });
  }

  static bool showsLights(const nlohmann::json& state, const std::string& prefix, int count) {
    if (!state.is_object()) return false;
    int lights = 0;
    for (const auto& [id, device] : state["devices"].items()) {
      lights += id.starts_with(prefix) && device["hwState"].is_object();
    }
    return lights == count;
  }

  std::unique_ptr<TestDatabase> database;
  std::optional<LoopbackAddress> address;
  std::unique_ptr<sim::TradfriGateway> gateway;
};

TEST_F(TradfriIntegration, PairedLightsFollowAssignmentsThroughOutagesAndRestarts) {
  const std::string code(sim::kTradfriDefaultSecurityCode);
  std::string everything;  // all the server processes wrote
  {
    ServerOnDatabase server(database->Settings());
    ASSERT_TRUE(server.Started());
    const std::string pair =
        nlohmann::json{{"pairDevice", {{"id", "tradfri:" + address->Text()}, {"apiKey", code}}}}
            .dump();
    ASSERT_EQ(server.Command(pair).status, 200);
    ASSERT_TRUE(server.WaitForStdout("[EVENT] DeviceAccepted(id:" + gatewayID() + ", apiKey:"))
        << server.Output();

    // The credentials stored are the identity the gateway issued and its key.
    auto pool = OpenPool(database->Settings());
    ASSERT_TRUE(pool) << pool.error().Text();
    mysqlgen::Queries queries(**pool);
    std::string credentials;
    ASSERT_TRUE(WaitReading(server, [&] {
      auto stored = queries.ListDeviceAuth(platform::Context::Background());
      if (!stored || stored->size() != 1) return false;
      credentials = stored->front().ApiKey;
      return stored->front().ID == gatewayID();
    }));
    const auto issued = gateway->IssuedIdentities();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_TRUE(issued.begin()->first.starts_with("Quorbel4_"));
    EXPECT_EQ(credentials, issued.begin()->first + ":" + issued.begin()->second);

    // The lights appear with the states they report.
    nlohmann::json state;
    ASSERT_TRUE(WaitReading(server, [&] {
      state = server.State();
      return showsLights(state, gatewayID(), kLights);
    })) << state.dump();
    const nlohmann::json& bulb = state["devices"][lightID(kColorBulb)]["hwState"];
    EXPECT_EQ(bulb["internalName"], "Läslampa");
    EXPECT_EQ(bulb["state"]["power"], false);
    EXPECT_DOUBLE_EQ(bulb["state"]["intensity"].get<double>(), 101.0 / 254);
    EXPECT_EQ(bulb["state"]["color"], "xy:0.4580,0.4100");
    // A white bulb offers no colour; a white-spectrum bulb its whites.
    const nlohmann::json& white = state["devices"][lightID(kWhiteBulb)]["hwState"];
    EXPECT_EQ(white["supportFlags"], 3);
    EXPECT_EQ(white["colorFlags"], 0);
    const nlohmann::json& spectrum = state["devices"][lightID(kWhiteSpectrumBulb)]["hwState"];
    EXPECT_EQ(spectrum["colorFlags"], 16);
    EXPECT_EQ(spectrum["colorKelvinRange"], nlohmann::json::array({2202, 4000}));
    EXPECT_EQ(spectrum["state"]["color"], "k:2500");

    // An assignment reaches the light, fitted to what it takes.
    const std::string assign =
        nlohmann::json{
            {"assign",
             {{"match", lightID(kColorBulb)},
              {"effect",
               {{"manual",
                 {{"power", true}, {"color", "xy:0.3000,0.5000"}, {"intensity", 0.5}}}}}}}}
            .dump();
    ASSERT_EQ(server.Command(assign).status, 200);
    EXPECT_TRUE(WaitReading(server, [&] {
      return lightValue(kColorBulb, "5850") == 1 && lightValue(kColorBulb, "5851") == 127 &&
             lightValue(kColorBulb, "5709") == 19661 && lightValue(kColorBulb, "5710") == 32768;
    })) << gateway->Device(kColorBulb).dump();
    // A warm white on the white-spectrum bulb, as mireds.
    const std::string warm =
        nlohmann::json{
            {"assign",
             {{"match", lightID(kWhiteSpectrumBulb)},
              {"effect", {{"manual", {{"power", true}, {"color", "k:2700"}, {"intensity", 1}}}}}}}}
            .dump();
    ASSERT_EQ(server.Command(warm).status, 200);
    EXPECT_TRUE(WaitReading(server, [&] { return lightValue(kWhiteSpectrumBulb, "5711") == 370; }))
        << gateway->Device(kWhiteSpectrumBulb).dump();
    // Dark is off: a bulb dimmed to 0 may stay lit.
    const std::string dark =
        nlohmann::json{
            {"assign",
             {{"match", lightID(kWhiteBulb)},
              {"effect", {{"manual", {{"power", true}, {"color", nullptr}, {"intensity", 0}}}}}}}}
            .dump();
    ASSERT_EQ(server.Command(dark).status, 200);
    EXPECT_TRUE(WaitReading(server, [&] { return lightValue(kWhiteBulb, "5850") == 0; }))
        << gateway->Device(kWhiteBulb).dump();
    EXPECT_EQ(lightValue(kWhiteBulb, "5851"), 254);

    // Gone: the next poll fails and is reported, and polling goes on: once the gateway is back, a
    // light changed by hand meanwhile is put back, with no ConnectDevice.
    gateway->GoAway();
    ASSERT_TRUE(server.WaitForStdout("[EVENT] DeviceFailed(id:" + gatewayID() +
                                     ", err:Unable to fetch IKEA devices: tradfri: "))
        << server.Output();
    gateway->ChangeDevice(kColorBulb,
                          [](nlohmann::json& device) { device["3311"][0]["5851"] = 10; });
    ASSERT_TRUE(gateway->ComeBack());
    EXPECT_TRUE(WaitReading(server, [&] { return lightValue(kColorBulb, "5851") == 127; }))
        << gateway->Device(kColorBulb).dump();

    server.Process().Signal(SIGTERM);
    ASSERT_EQ(server.Process().WaitForExit(kGenerous), 0);
    everything += server.Output();
  }

  // Restarted while the gateway is away: the stored credentials connect once it is up, polling
  // resumes and puts back a light changed by hand to the replayed assignment's state.
  {
    gateway->GoAway();
    const std::size_t before = gateway->Requests().Count();
    ServerOnDatabase server(database->Settings());
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(server.WaitForStdout("[EVENT] DeviceFailed(id:" + gatewayID() +
                                     ", err:tradfri: DTLS handshake with "))
        << server.Output();
    ASSERT_TRUE(gateway->ComeBack());
    ASSERT_TRUE(server.WaitForStdout("[EVENT] DeviceConnected(prefix:" + gatewayID() + ")"))
        << server.Output();
    ASSERT_TRUE(
        WaitReading(server, [&] { return showsLights(server.State(), gatewayID(), kLights); }));
    ASSERT_TRUE(WaitReading(server, [&] { return server.State()["assignments"].size() == 3; }));
    gateway->ChangeDevice(kColorBulb, [](nlohmann::json& device) {
      device["3311"][0]["5851"] = 10;
      device["3311"][0]["5709"] = 30000;
    });
    EXPECT_TRUE(WaitReading(server, [&] {
      return lightValue(kColorBulb, "5851") == 127 && lightValue(kColorBulb, "5709") == 19661;
    })) << gateway->Device(kColorBulb).dump();
    const std::string identity = gateway->IssuedIdentities().begin()->first;
    for (const auto& request : gateway->Requests().Entries(before)) {
      EXPECT_EQ(request.headers, (sim::Headers{{"psk-identity", identity}}));
    }
    everything += server.Output();
  }

  EXPECT_EQ(everything.find(code), std::string::npos) << everything;
  EXPECT_EQ(everything.find(gateway->IssuedIdentities().begin()->second), std::string::npos)
      << everything;
}

TEST_F(TradfriIntegration, AWrongSecurityCodeFailsThePairing) {
  ServerOnDatabase server(database->Settings());
  ASSERT_TRUE(server.Started());
  const std::string wrongCode = "WrongCode0000000";
  const std::string pair =
      nlohmann::json{{"pairDevice", {{"id", "tradfri:" + address->Text()}, {"apiKey", wrongCode}}}}
          .dump();
  ASSERT_EQ(server.Command(pair).status, 200);
  // DTLS drops what it cannot decrypt: a wrong key fails when the handshake's 15 s are up.
  ASSERT_TRUE(server.WaitForStdout("[EVENT] DeviceFailed(id:tradfri:" + address->Text() +
                                   ", err:tradfri: DTLS handshake with "))
      << server.Output();
  EXPECT_EQ(server.CountStdoutLines("DeviceAccepted"), 0);
  EXPECT_TRUE(gateway->IssuedIdentities().empty());
  EXPECT_EQ(server.Output().find(wrongCode), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace quorbel::testsupport
