#include "platform/mqtt/client.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/httpserver/tls_identity.h"
#include "support/mosquitto_broker.h"
#include "support/wait_until.h"

namespace quorbel::platform::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttRecorder;
using testsupport::WaitUntil;

TEST(ParseBrokerURL, TakesTheTwoSchemesWithTheirDefaultPortsAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    bool tls;
  } valid[] = {
      {"mqtt://broker.home", "broker.home", 1883, false},
      {"mqtt://10.0.0.5:1884/", "10.0.0.5", 1884, false},
      {"mqtts://broker.home", "broker.home", 8883, true},
      {"mqtts://[fd00::5]:8884", "fd00::5", 8884, true},
  };
  for (const Case& c : valid) {
    auto broker = ParseBrokerURL(c.url);
    ASSERT_TRUE(broker) << c.url << ": " << broker.error().Text();
    EXPECT_EQ(broker->host, c.host) << c.url;
    EXPECT_EQ(broker->port, c.port) << c.url;
    EXPECT_EQ(broker->tls, c.tls) << c.url;
  }
  for (const char* url : {"", "broker.home", "tcp://broker.home", "mqtt://", "mqtt://:1883",
                          "mqtt://user:secret@broker.home", "mqtt://broker.home/topic",
                          "mqtt://broker.home:0", "mqtt://broker.home:70000", "mqtt://a b"}) {
    EXPECT_FALSE(ParseBrokerURL(url)) << url;
  }
}

// What one client saw, for the assertions of a test.
struct Seen {
  std::mutex mu;
  std::vector<std::string> changes;  // "up" or "down: reason"
  int connections = 0;

  void Add(bool up, const std::string& reason) {
    std::lock_guard lock(mu);
    changes.push_back(up ? "up" : "down: " + reason);
  }
  std::vector<std::string> Changes() {
    std::lock_guard lock(mu);
    return changes;
  }
};

ClientOptions optionsFor(const MosquittoBroker& broker, Seen& seen) {
  ClientOptions options;
  options.broker = {"127.0.0.1", broker.Port(), false};
  options.firstPause = 20ms;
  options.longestPause = 200ms;
  options.changed = [&seen](bool up, const std::string& reason) { seen.Add(up, reason); };
  return options;
}

TEST(MqttClient, PublishesOnEachSessionAndComesBackWhenTheBrokerReturns) {
  auto broker = MosquittoBroker::Require();
  if (!broker) return;
  Seen seen;
  ClientOptions options = optionsFor(*broker, seen);
  options.clientID = "quorbel4-client-test";
  options.will = Will{"test/status", "offline", true};
  // Every session announces itself, retained, as the bridge does.
  options.connected = [&seen](Client& client) {
    {
      std::lock_guard lock(seen.mu);
      ++seen.connections;
    }
    EXPECT_TRUE(client.Publish("test/status", "online", Retain::Yes));
  };
  auto client = Client::Start(options);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return (*client)->Connected(); }));
  MqttRecorder watcher(broker->Port(), "test/#");
  EXPECT_TRUE(watcher.WaitForLast(
      "test/status", [](auto& p) { return p == "online"; }, 60s));

  // The broker goes (and forgets what it kept), then comes back on the same port.
  broker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !(*client)->Connected(); }));
  ASSERT_TRUE(broker->Start());
  ASSERT_TRUE(WaitUntil([&] { return (*client)->Connected(); }));
  MqttRecorder late(broker->Port(), "test/#");
  EXPECT_TRUE(late.WaitForLast(
      "test/status", [](auto& p) { return p == "online"; }, 60s));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.connections, 2);
  }
  const auto changes = seen.Changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes.front(), "up");
  EXPECT_TRUE(changes[1].starts_with("down: ")) << changes[1];
  EXPECT_EQ(changes.back(), "up");

  // A clean end keeps the will to the broker.
  client->reset();
  EXPECT_FALSE(late.WaitForLast(
      "test/status", [](auto& p) { return p == "offline"; }, 500ms));
}

TEST(MqttClient, AWrongPasswordIsRefusedWithoutShowingItAndTriedAgainLater) {
  auto broker = MosquittoBroker::Require({{"house", "right-password"}});
  if (!broker) return;
  Seen seen;
  ClientOptions options = optionsFor(*broker, seen);
  options.user = "house";
  options.password = "wrong-password-123";
  auto refused = Client::Start(options);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(WaitUntil([&] { return !seen.Changes().empty(); }));
  std::this_thread::sleep_for(300ms);  // several attempts, one report
  const auto changes = seen.Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].starts_with("down: refused by the broker")) << changes[0];
  EXPECT_EQ(changes[0].find("wrong-password"), std::string::npos);
  EXPECT_FALSE((*refused)->Connected());

  options.password = "right-password";
  auto accepted = Client::Start(options);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(WaitUntil([&] { return (*accepted)->Connected(); }));
}

// mqtts: the broker's certificate must be signed by the CA file given (here it is its own), or by
// one of the system's; a broker no known CA signed is refused.
TEST(MqttClient, OverTlsTrustsOnlyTheCertificatesItIsGiven) {
  auto identity = httpserver::GenerateSelfSigned("localhost");
  ASSERT_TRUE(identity) << identity.error().Text();
  auto broker = MosquittoBroker::Require({}, identity->certificatePem, identity->privateKeyPem);
  if (!broker) return;
  const std::filesystem::path authority =
      std::filesystem::temp_directory_path() / fmt::format("quorbel4-mqtt-ca-{}.pem", getpid());
  std::ofstream(authority) << identity->certificatePem;

  Seen trusting;
  ClientOptions options = optionsFor(*broker, trusting);
  options.broker = {"localhost", broker->Port(), true};
  options.caFile = authority.string();
  auto client = Client::Start(options);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return (*client)->Connected(); }));

  Seen doubting;
  options = optionsFor(*broker, doubting);
  options.broker = {"localhost", broker->Port(), true};
  auto refused = Client::Start(options);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(WaitUntil([&] { return !doubting.Changes().empty(); }));
  EXPECT_TRUE(doubting.Changes()[0].starts_with("down: ")) << doubting.Changes()[0];
  EXPECT_FALSE((*refused)->Connected());
  std::filesystem::remove(authority);
}

// A broker that stops reading: the socket fills, then Publish refuses instead of queueing
// without end; once the broker reads again, what waited goes out and Publish takes new messages.
TEST(MqttClient, RefusesToQueueWithoutBoundWhileTheBrokerDoesNotRead) {
  auto broker = MosquittoBroker::Require();
  if (!broker) return;
  Seen seen;
  ClientOptions options = optionsFor(*broker, seen);
  options.maxUnwritten = 50;
  options.keepAlive = std::chrono::seconds(600);
  const std::string payload(256 * 1024, 'x');
  std::mutex mu;
  enum class Phase { Idle, Flood, Done } phase = Phase::Idle;
  std::string refusal;
  std::size_t unwritten = 0;
  options.idle = [&](Client& client, std::chrono::steady_clock::time_point) {
    std::lock_guard lock(mu);
    unwritten = client.Unwritten();
    if (phase == Phase::Flood && refusal.empty()) {
      for (int i = 0; i < 20 && refusal.empty(); ++i) {
        if (auto sent = client.Publish("flood/big", payload, Retain::No); !sent) {
          refusal = sent.error().Text();
          unwritten = client.Unwritten();
        }
      }
    } else if (phase == Phase::Done && unwritten == 0) {
      EXPECT_TRUE(client.Publish("flood/done", "yes", Retain::Yes));
      phase = Phase::Idle;
    }
  };
  auto client = Client::Start(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitUntil([&] { return (*client)->Connected(); }));
  broker->Pause();
  {
    std::lock_guard lock(mu);
    phase = Phase::Flood;
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !refusal.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(refusal, "too many MQTT messages wait for the broker");
    EXPECT_EQ(unwritten, 50u);
    phase = Phase::Done;
  }
  broker->Resume();
  MqttRecorder watcher(broker->Port(), "flood/done");
  EXPECT_TRUE(watcher.WaitForLast(
      "flood/done", [](auto& p) { return p == "yes"; }, 60s));
}

}  // namespace
}  // namespace quorbel::platform::mqtt
