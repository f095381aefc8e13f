#include "services/hue/client.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/hue/bridge_on_loopback.h"
#include "services/hue/recorded_home.h"
#include "support/wait_until.h"

namespace quorbel::hue {
namespace {

using namespace testsupport::recordedhome;

using namespace std::chrono_literals;
using platform::Context;
using testsupport::WaitUntil;

std::optional<std::string> headerOf(const sim::LoggedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

EventStream::Next next(EventStream& stream) {
  return stream.Receive(Context::Background(), platform::Clock::now() + 60s);
}

class ClientTest : public testing::Test {
 protected:
  ClientTest() { key = bridge->AddKey(); }

  std::shared_ptr<Client> client(std::string token, std::string pin = {}) {
    return std::make_shared<Client>(transport, bridge.Address(), std::move(token), std::move(pin));
  }
  std::vector<sim::LoggedRequest> requests() const { return bridge->Requests().Entries(); }

  testsupport::BridgeOnLoopback bridge;
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  std::string key;
};

TEST_F(ClientTest, RegistrationRetriesEverySecondUntilTheLinkButtonIsPressed) {
  auto pairing = client("");
  const platform::ContextWithCancel limit = platform::WithTimeout(Context::Background(), 30s);
  Result<Registration> registered = Fail("not yet");
  std::jthread registering([&] { registered = pairing->Register(limit.context); });
  ASSERT_TRUE(WaitUntil([&] { return bridge->Requests().Count() >= 2; }));
  bridge->PressLinkButton();
  registering.join();

  ASSERT_TRUE(registered) << registered.error().Text();
  EXPECT_EQ(pairing->Token(), registered->ApplicationKey);
  auto keys = bridge->Keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), registered->ApplicationKey), keys.end());
  // The entertainment stream's key comes with it, as the bridge keeps it.
  EXPECT_EQ(bridge->ClientKeys().at(registered->ApplicationKey), registered->ClientKey);
  EXPECT_EQ(registered->ClientKey.size(), 32u);
  // The press may come while the second request is on its way, which then succeeds.
  auto sent = requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_GE(sent[1].at - sent[0].at, 900ms);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/");
  EXPECT_EQ(
      nlohmann::json::parse(sent[0].body),
      (nlohmann::json{{"devicetype", "quorbel4#home_lighting"}, {"generateclientkey", true}}));
  EXPECT_FALSE(headerOf(sent[0], "hue-application-key"));
  // The bridge's key is learned from the answer and holds the client from then on.
  EXPECT_EQ(pairing->CertificatePin(), bridge->CertificatePin());
}

TEST_F(ClientTest, RegistrationEndsWithItsContext) {
  const platform::ContextWithCancel limit = platform::WithTimeout(Context::Background(), 1500ms);
  auto registered = client("")->Register(limit.context);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().Text(), "context deadline exceeded");
  EXPECT_GE(bridge->Requests().Count(), 1u);
}

TEST_F(ClientTest, ReadsResourcesAndUpdatesALightThroughTheTwoSlashes) {
  auto bridgeClient = client(key);
  auto all = bridgeClient->AllResources(Context::Background());
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_GE(all->size(), 70u);
  auto lights = bridgeClient->Resources(Context::Background(), "light");
  ASSERT_TRUE(lights);
  EXPECT_FALSE(lights->empty());
  for (const ResourceData& light : *lights) EXPECT_EQ(light.Type, "light");

  ResourceUpdate update;
  update.Power = false;
  update.TransitionDuration = 101ms;
  ASSERT_TRUE(
      bridgeClient->UpdateResource(Context::Background(), {kColorLampLight, "light"}, update));
  // An answer that is an error is an answer all the same.
  EXPECT_TRUE(
      bridgeClient->UpdateResource(Context::Background(), {"no-such-light", "light"}, update));

  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/clip/v2/resource");
  EXPECT_EQ(sent[1].target, "/clip/v2/resource/light");
  EXPECT_EQ(sent[2].method, "PUT");
  EXPECT_EQ(sent[2].target, fmt::format("//clip/v2/resource/light/{}", kColorLampLight));
  EXPECT_EQ(sent[2].body, R"({"on":{"on":false},"dynamics":{"duration":100}})");
  EXPECT_TRUE(headerOf(sent[2], "hue-application-key"));
  EXPECT_EQ(bridge->Home().Resource(kColorLampLight)->at("on"), (nlohmann::json{{"on", false}}));
}

TEST_F(ClientTest, AReadAnsweredWithAnErrorStatusFailsWithTheStatusLine) {
  auto withoutKey = client("");
  auto refused = withoutKey->AllResources(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "403 Forbidden");
  // The key header goes out even when it is empty.
  EXPECT_EQ(headerOf(requests().at(0), "hue-application-key"), "");
  // An error answer teaches no key.
  EXPECT_EQ(withoutKey->CertificatePin(), "");
}

TEST_F(ClientTest, AThirdRequestWaitsForAPermitAndSendsNothingWhenItsContextEnds) {
  bridge->Faults().Update([](sim::Faults& faults) { faults.stall = true; });
  auto bridgeClient = client(key);
  std::jthread first([&] { (void)bridgeClient->AllResources(Context::Background()); });
  std::jthread second([&] { (void)bridgeClient->AllResources(Context::Background()); });
  ASSERT_TRUE(WaitUntil([&] { return bridge->Requests().Count() == 2; }));

  const platform::ContextWithCancel third = platform::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    third.cancel();
  });
  auto waited = bridgeClient->AllResources(third.context);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "context canceled");
  EXPECT_EQ(bridge->Requests().Count(), 2u);
  bridge->Faults().Reset();
}

TEST_F(ClientTest, ABridgePresentingAnotherKeyIsRefusedBeforeAnythingIsSent) {
  auto impostor = platform::httpserver::GenerateSelfSigned("impostor");
  ASSERT_TRUE(impostor);
  auto otherPin = platform::httpserver::PublicKeyPin(impostor->certificatePem);
  ASSERT_TRUE(otherPin);
  auto pinned = client(key, *otherPin);
  auto refused = pinned->AllResources(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCertificateChanged)) << refused.error().Text();
  EXPECT_EQ(bridge->Requests().Count(), 0u);

  auto learning = client(key);
  ASSERT_TRUE(learning->AllResources(Context::Background()));
  EXPECT_EQ(learning->CertificatePin(), bridge->CertificatePin());
  auto right = client(key, bridge->CertificatePin());
  EXPECT_TRUE(right->AllResources(Context::Background()));
}

// Whoever answers first on the bridge's address is trusted only once it proves a bridge: its
// whole resource list decodes, names a bridge, and names the bridge its certificate names.
TEST_F(ClientTest, OnlyAPeerThatProvesABridgeIsPinned) {
  const auto identity = bridge->Identity();
  auto otherBridge = platform::httpserver::GenerateSelfSigned("001788fffe999999");
  ASSERT_TRUE(otherBridge);
  struct Case {
    const char* name;
    std::function<void()> peer;
  } cases[] = {
      {"invalid JSON", [&] { bridge.Impersonate("{not json"); }},
      {"a list without a bridge", [&] { bridge.Impersonate(R"({"errors":[],"data":[]})"); }},
      {"another bridge's certificate", [&] { bridge.Restart(*otherBridge); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.peer();
    auto learning = client(key);
    EXPECT_FALSE(learning->AllResources(Context::Background()));
    EXPECT_EQ(learning->CertificatePin(), "");
    // The real bridge, back where the peer was, is learned by the same client.
    bridge.Restart(identity);
    ASSERT_TRUE(learning->AllResources(Context::Background()));
    EXPECT_EQ(learning->CertificatePin(), bridge->CertificatePin());
  }
}

TEST_F(ClientTest, ARegistrationThatAnImpostorAnswersWaitsForTheBridge) {
  const auto identity = bridge->Identity();
  bridge.Impersonate("<html>not a bridge</html>");
  auto pairing = client("");
  const platform::ContextWithCancel limit = platform::WithTimeout(Context::Background(), 30s);
  Result<Registration> registered = Fail("not yet");
  std::jthread registering([&] { registered = pairing->Register(limit.context); });
  ASSERT_TRUE(WaitUntil([&] { return bridge.ImpostorRequests() >= 2; }));
  EXPECT_EQ(pairing->CertificatePin(), "");
  bridge.Restart(identity);
  bridge->PressLinkButton();
  registering.join();
  ASSERT_TRUE(registered) << registered.error().Text();
  EXPECT_EQ(pairing->CertificatePin(), bridge->CertificatePin());
  EXPECT_EQ(bridge->Keys().size(), 2u);  // the test's own key and the new one
}

TEST_F(ClientTest, SensorSearchGoesToTheV1InterfaceAndFindsTheNewSensor) {
  auto bridgeClient = client(key);
  ASSERT_TRUE(bridgeClient->LegacyDiscover(Context::Background(), "sensors"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, fmt::format("/api/{}/sensors", key));
  EXPECT_TRUE(WaitUntil(
      [&] { return bridge->Home().Named("device", "Living Room Dimmer Pad").has_value(); }));
}

TEST_F(ClientTest, TheEventStreamDeliversEachEventAndFinishesWhenTheBridgeEndsIt) {
  auto bridgeClient = client(key);
  std::unique_ptr<EventStream> stream = bridgeClient->SSE(Context::Background());
  EXPECT_EQ(next(*stream).outcome, EventStream::Outcome::Opened);
  auto sent = requests();
  EXPECT_EQ(sent.at(0).target, "//eventstream/clip/v2");
  EXPECT_EQ(headerOf(sent.at(0), "Accept"), "text/event-stream");

  ASSERT_EQ(bridge->Home().UpdateLight(kColorLampLight, {{"dimming", {{"brightness", 20}}}}).status,
            200);
  auto update = next(*stream);
  ASSERT_EQ(update.outcome, EventStream::Outcome::Received);
  ASSERT_EQ(update.updates.size(), 1u);
  EXPECT_EQ(update.updates[0].Type, "update");
  ASSERT_EQ(update.updates[0].Data.size(), 1u);
  EXPECT_EQ(update.updates[0].Data[0].ID, kColorLampLight);
  EXPECT_EQ(update.updates[0].Data[0].Dimming, LightDimming{20});

  // Ended by the bridge in good order, whether at once or after a while.
  bridge->DropStreams();
  EXPECT_EQ(next(*stream).outcome, EventStream::Outcome::Finished);
  bridge->Faults().Update([](sim::Faults& faults) { faults.dropStreamAfter = 200ms; });
  stream = bridgeClient->SSE(Context::Background());
  EXPECT_EQ(next(*stream).outcome, EventStream::Outcome::Opened);
  EXPECT_EQ(next(*stream).outcome, EventStream::Outcome::Finished);
}

TEST_F(ClientTest, TheEventStreamSkipsWhatIsNotDataAndFailsOnBrokenJson) {
  auto bridgeClient = client(key);
  std::unique_ptr<EventStream> stream = bridgeClient->SSE(Context::Background());
  ASSERT_EQ(next(*stream).outcome, EventStream::Outcome::Opened);
  bridge->Home().StreamRaw(": keep-alive\nid: 1:0\ndata:[]\ndata: []\n\n");
  bridge->Home().StreamRaw(
      R"(data: [{"id":"a","type":"update","data":[]},{"id":"b","type":"update","data":[]},)"
      R"({"id":"c","type":"update","data":[]}])"
      "\n");
  auto three = next(*stream);
  ASSERT_EQ(three.outcome, EventStream::Outcome::Received);
  ASSERT_EQ(three.updates.size(), 3u);
  EXPECT_EQ(three.updates[2].ID, "c");

  bridge->Home().StreamRaw("data: [{\"id\":\n");
  EXPECT_EQ(next(*stream).outcome, EventStream::Outcome::Closed);
}

}  // namespace
}  // namespace quorbel::hue
