// The quorbel4-hubsim program in the test program's own network: each of its hubs announces itself
// as the real one does (service type, instance name, TXT records, port, its own address), and the
// simulator page makes a hub fall silent and moves another, which then announces its new address.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/discovery/browsed.h"
#include "support/loopback.h"
#include "support/own_network.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

const std::vector<LoopbackPort> kHuePorts = {{443, Transport::TCP}, {80, Transport::TCP}};
const std::vector<LoopbackPort> kNanoleafPorts = {
    {16021, Transport::TCP}, {80, Transport::TCP}, {60222, Transport::UDP}};
const std::vector<LoopbackPort> kTradfriPorts = {{5684, Transport::UDP}};

TEST(HubsimOnNetwork, AnnouncesItsHubsAsTheRealOnesAndFollowsThePage) {
  if (!RequireOwnNetwork()) return;
  auto hue = LoopbackAddress::Reserve(kHuePorts);
  auto nanoleaf = LoopbackAddress::Reserve(kNanoleafPorts);
  auto tradfri = LoopbackAddress::Reserve(kTradfriPorts);
  ASSERT_TRUE(hue && nanoleaf && tradfri);
  ServerProcess hubsim(HubsimBinary(), {},
                       {"--hue", hue->Text(), "--nanoleaf", nanoleaf->Text(), "--tradfri",
                        tradfri->Text(), "--page", "127.0.0.1:0"});
  ASSERT_TRUE(hubsim.WaitForStdout("quorbel4-hubsim: ready\n", kGenerous)) << hubsim.Stderr();
  std::smatch page;
  const std::string out = hubsim.Stdout();
  ASSERT_TRUE(
      std::regex_search(out, page, std::regex("simulator page on http://[0-9.]+:([0-9]+)/")));
  const auto pagePort = static_cast<std::uint16_t>(std::stoi(page[1]));
  const auto act = [&](int hub, const nlohmann::json& action) {
    return Fetch(pagePort, "POST", "/hubs/" + std::to_string(hub) + "/act",
                 {{"Content-Type", "application/json"}}, action.dump())
        .status;
  };

  const auto found = Browsed(kHubServices);
  ASSERT_EQ(found.size(), 3u) << hubsim.Stderr();
  // In the order of their names: "Philips Hue - …", the controller's name, "gw-…".
  const auto& bridge = found[0];
  EXPECT_EQ(bridge.service, "_hue._tcp");
  EXPECT_TRUE(std::regex_match(bridge.instance, std::regex("Philips Hue - [0-9A-F]{6}")));
  EXPECT_TRUE(std::regex_match(bridge.text.at("bridgeid"), std::regex("001788fffe[0-9a-f]{6}")));
  EXPECT_EQ(bridge.text.at("bridgeid").substr(10), [&] {
    std::string end = bridge.instance.substr(bridge.instance.size() - 6);
    for (char& c : end) c = static_cast<char>(std::tolower(c));
    return end;
  }()) << "the instance ends as the bridge ID does";
  EXPECT_EQ(bridge.text.at("modelid"), "BSB002");
  EXPECT_EQ(bridge.port, 443);
  EXPECT_EQ(bridge.addresses, std::vector{hue->Text()});
  const auto& controller = found[1];
  EXPECT_EQ(controller.service, "_nanoleafapi._tcp");
  EXPECT_TRUE(std::regex_match(controller.text.at("id"), std::regex("00:55:DA(:[0-9A-F]{2}){3}")));
  EXPECT_EQ(controller.text.at("md"), "NL42");
  EXPECT_FALSE(controller.text.at("srcvers").empty());
  EXPECT_EQ(controller.port, 16021);
  EXPECT_EQ(controller.addresses, std::vector{nanoleaf->Text()});
  const auto& gateway = found[2];
  EXPECT_EQ(gateway.service, "_coap._udp");
  EXPECT_TRUE(std::regex_match(gateway.instance, std::regex("gw-b072bf[0-9a-f]{6}")));
  EXPECT_EQ(gateway.port, 5684);
  EXPECT_EQ(gateway.addresses, std::vector{tradfri->Text()});

  // The controller leaves the network; the bridge moves, and is the same bridge where it went.
  ASSERT_EQ(act(1, {{"announce", false}}), 200);
  auto elsewhere = LoopbackAddress::Reserve(kHuePorts);
  ASSERT_TRUE(elsewhere);
  ASSERT_EQ(act(0, {{"move", elsewhere->Text()}}), 200);
  const auto after = Browsed(kHubServices);
  ASSERT_EQ(after.size(), 2u);
  auto moved = bridge;
  moved.addresses = {elsewhere->Text()};
  EXPECT_EQ(after[0], moved);
  EXPECT_EQ(after[1], gateway);

  hubsim.Signal(SIGTERM);
  EXPECT_EQ(hubsim.WaitForExit(kGenerous), 0) << hubsim.Stderr();
}

}  // namespace
}  // namespace quorbel::testsupport
