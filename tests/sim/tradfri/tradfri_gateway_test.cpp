#include "sim/tradfri/tradfri_gateway.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/coap/coap_client.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace quorbel::sim {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::coap::Client;
using platform::coap::Method;

class SimulatedTradfriGateway : public testing::Test {
 protected:
  void SetUp() override {
    auto reserved = testsupport::LoopbackAddress::Reserve({{5684, testsupport::Transport::UDP}});
    ASSERT_TRUE(reserved) << reserved.error().Text();
    address.emplace(std::move(*reserved));
    auto devices = RecordedTradfriDevices();
    ASSERT_TRUE(devices) << devices.error().Text();
    auto started = TradfriGateway::Start(
        {address->Text(), 5684, std::string(kTradfriDefaultSecurityCode), *devices});
    ASSERT_TRUE(started) << started.error().Text();
    gateway = std::move(*started);
  }

  std::unique_ptr<Client> open(std::string identity, std::string key,
                               std::chrono::milliseconds requestLimit = 1s) {
    platform::coap::ClientOptions options;
    options.host = address->Text();
    options.identity = std::move(identity);
    options.key = std::move(key);
    options.handshakeLimit = 2s;
    options.requestLimit = requestLimit;
    auto client = Client::Open(Context::Background(), std::move(options));
    return client ? std::move(*client) : nullptr;
  }

  std::optional<testsupport::LoopbackAddress> address;
  std::unique_ptr<TradfriGateway> gateway;
};

TEST_F(SimulatedTradfriGateway, ThePairingIdentityOnlyTradesKeysAndOnlyIssuedIdentitiesGetIn) {
  auto pairing = open("Client_identity", std::string(kTradfriDefaultSecurityCode));
  ASSERT_TRUE(pairing);
  auto refused = pairing->Request(Context::Background(), Method::Get, "/15001/");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->code, 401);
  auto traded =
      pairing->Request(Context::Background(), Method::Post, "/15011/9063", R"({"9090":"tester"})");
  ASSERT_TRUE(traded) << traded.error().Text();
  EXPECT_EQ(traded->code, 201);
  const auto answer = nlohmann::json::parse(traded->payload);
  EXPECT_TRUE(answer.contains("9029"));
  const std::string key = answer["9091"];
  EXPECT_EQ(gateway->IssuedIdentities(), (std::map<std::string, std::string>{{"tester", key}}));

  EXPECT_TRUE(open("tester", key));
  EXPECT_FALSE(open("stranger", key));
  gateway->Faults().Update([](Faults& faults) { faults.refuseConnections = true; });
  EXPECT_FALSE(open("tester", key));
}

TEST_F(SimulatedTradfriGateway, TheListAnswersWithOrWithoutTheEmptyLastSegmentAndLogsWhich) {
  auto pairing = open("Client_identity", std::string(kTradfriDefaultSecurityCode));
  ASSERT_TRUE(pairing);
  auto traded =
      pairing->Request(Context::Background(), Method::Post, "/15011/9063", R"({"9090":"tester"})");
  ASSERT_TRUE(traded);
  auto client = open("tester", nlohmann::json::parse(traded->payload)["9091"]);
  ASSERT_TRUE(client);
  const std::size_t from = gateway->Requests().Count();
  for (const char* path : {"/15001/", "/15001"}) {
    auto list = client->Request(Context::Background(), Method::Get, path);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->payload, "[65536,65537,65539,65541,65544,65548,65571]");
  }
  const auto logged = gateway->Requests().Entries(from);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "/15001/");
  EXPECT_EQ(logged[1].target, "/15001");

  // A white bulb takes what it has and no colour.
  auto put = client->Request(Context::Background(), Method::Put, "/15001/65537",
                             R"({ "3311": [ {"5709": 1, "5710": 2, "5712": 5}] })");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->code, 204);
  EXPECT_FALSE(gateway->Device(65537)["3311"][0].contains("5709"));
  auto dimmed = client->Request(Context::Background(), Method::Put, "/15001/65537",
                                R"({ "3311": [{ "5851": 12 }] })");
  ASSERT_TRUE(dimmed);
  EXPECT_EQ(gateway->Device(65537)["3311"][0]["5851"], 12);
  // A white-spectrum bulb takes whites within its range, and no chromaticity.
  for (const char* body : {R"({ "3311": [ {"5709": 1, "5710": 2, "5712": 5}] })",
                           R"({ "3311": [ {"5711": 200, "5712": 5}] })"}) {
    auto white = client->Request(Context::Background(), Method::Put, "/15001/65539", body);
    ASSERT_TRUE(white);
    EXPECT_EQ(white->code, 204);
  }
  const nlohmann::json spectrum = gateway->Device(65539)["3311"][0];
  EXPECT_EQ(spectrum["5709"], 31103);
  EXPECT_EQ(spectrum["5711"], 250);
  auto missing = client->Request(Context::Background(), Method::Get, "/15001/1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 404);
}

TEST_F(SimulatedTradfriGateway, BeyondItsAnswerLimitRequestsGoUnansweredUntilASecondIsOver) {
  gateway->SetAnswerLimit(3);
  auto pairing = open("Client_identity", std::string(kTradfriDefaultSecurityCode));
  ASSERT_TRUE(pairing);
  auto traded =
      pairing->Request(Context::Background(), Method::Post, "/15011/9063", R"({"9090":"tester"})");
  ASSERT_TRUE(traded);
  auto client = open("tester", nlohmann::json::parse(traded->payload)["9091"], 200ms);
  ASSERT_TRUE(client);
  const auto list = [&] { return client->Request(Context::Background(), Method::Get, "/15001/"); };
  EXPECT_TRUE(list());
  EXPECT_TRUE(list());
  auto ignored = list();
  ASSERT_FALSE(ignored);
  EXPECT_TRUE(ignored.error().Text().ends_with("no answer within 200 ms"))
      << ignored.error().Text();
  EXPECT_EQ(gateway->Ignored(), 1u);
  // What went unanswered does not count: once the answered ones are a second old, it answers.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return list().has_value(); }));
}

}  // namespace
}  // namespace quorbel::sim
