// quorbel4-hubsim's hubs as the simulator page sees them, each on a loopback address of its own:
// the lamps of the demo's home as the hubs hold them, the page's actions reaching the hubs, the
// pairings each one keeps, and a hub that moves to another address as the same hub.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "sim/hubsim/hub_kinds.h"
#include "sim/hubsim/hub_on_network.h"
#include "support/loopback.h"

namespace quorbel::sim {
namespace {

using nlohmann::json;
using testsupport::LoopbackAddress;
using testsupport::Transport;

struct Started {
  LoopbackAddress address;
  std::unique_ptr<RunningHub> hub;
};

std::optional<Started> start(const std::string& kind,
                             const std::vector<testsupport::LoopbackPort>& ports,
                             const json& kept = nullptr) {
  auto address = LoopbackAddress::Reserve(ports);
  EXPECT_TRUE(address) << address.error().Text();
  if (!address) return std::nullopt;
  for (const HubKind& candidate : HubKinds()) {
    if (candidate.name != kind) continue;
    auto hub = candidate.start({address->Text(), std::nullopt, false}, {true, kept});
    EXPECT_TRUE(hub) << hub.error().Text();
    if (!hub) return std::nullopt;
    return Started{std::move(*address), std::move(*hub)};
  }
  ADD_FAILURE() << "no kind " << kind;
  return std::nullopt;
}

const std::vector<testsupport::LoopbackPort> kHuePorts = {
    {443, Transport::TCP}, {80, Transport::TCP}, {2100, Transport::UDP}};

json lamp(const RunningHub& hub, std::string_view name) {
  const json view = hub.View();
  for (const json& lamp : view["lamps"]) {
    if (lamp["name"] == name || lamp["id"] == name) return lamp;
  }
  return nullptr;
}

json control(const RunningHub& hub, std::string_view label) {
  const json view = hub.View();
  for (const json& control : view["controls"]) {
    if (control["label"] == label) return control["action"];
  }
  return nullptr;
}

bool notes(const RunningHub& hub, std::string_view note) {
  const json view = hub.View();
  return std::find(view["notes"].begin(), view["notes"].end(), note) != view["notes"].end();
}

TEST(RunningHubsTest, AHueBridgeShowsItsLampsAndTakesThePagesActions) {
  auto started = start("hue", kHuePorts);
  ASSERT_TRUE(started);
  RunningHub& hue = *started->hub;
  const json view = hue.View();
  EXPECT_EQ(view["kind"], "hue");
  EXPECT_EQ(view["address"], started->address.Text());
  EXPECT_EQ(view["lamps"].size(), 7u) << "the recorded lights and the gamut-B lamp";
  EXPECT_EQ(view["pairing"]["open"], false) << "the demo's bridge waits for a person";

  ASSERT_TRUE(hue.Act(view["pairing"]["action"]));
  EXPECT_EQ(hue.View()["pairing"]["open"], true);

  // A lamp changed by hand: off, then red at full brightness.
  const std::string floor = "Hue light with color and color temperature 1";
  ASSERT_TRUE(hue.Act({{"lamp", lamp(hue, floor)["id"]}, {"on", false}}));
  EXPECT_EQ(lamp(hue, floor)["on"], false);
  ASSERT_TRUE(hue.Act(
      {{"lamp", lamp(hue, floor)["id"]}, {"on", true}, {"color", "#ff0000"}, {"brightness", 1}}));
  EXPECT_EQ(lamp(hue, floor)["on"], true);
  EXPECT_EQ(lamp(hue, floor)["brightness"], 1.0);
  EXPECT_EQ(lamp(hue, floor)["color"].get<std::string>().substr(0, 3), "#ff");
  EXPECT_FALSE(hue.Act(
      {{"lamp", lamp(hue, "Hue light with color temperature only")["id"]}, {"color", "#00ff00"}}))
      << "a white lamp takes no colour";

  // Unplugged, and back.
  EXPECT_EQ(lamp(hue, floor)["reachable"], true);
  ASSERT_TRUE(hue.Act({{"lamp", lamp(hue, floor)["id"]}, {"reachable", false}}));
  EXPECT_EQ(lamp(hue, floor)["reachable"], false);
  ASSERT_TRUE(hue.Act({{"lamp", lamp(hue, floor)["id"]}, {"reachable", true}}));
  EXPECT_EQ(lamp(hue, floor)["reachable"], true);

  // The dimmer, the motion sensor and its thermometer.
  ASSERT_TRUE(hue.Act(control(hue, "Hue Dimmer switch with 4 controls: On")));
  EXPECT_TRUE(notes(hue, "Hue Dimmer switch with 4 controls: On pressed"));
  ASSERT_TRUE(hue.Act(control(hue, "Wave at Hue motion sensor")));
  EXPECT_TRUE(notes(hue, "Hue motion sensor: motion"));
  ASSERT_TRUE(hue.Act(control(hue, "Warm 1 °C at Hue motion sensor")));
  EXPECT_TRUE(notes(hue, "Hue motion sensor: 19.1 °C"));

  for (const json& wrong : {json{{"press", "no-such-button"}}, json{{"lamp", "x"}},
                            json{{"fly", true}}, json{{"lamp", "x"}, {"reachable", false}}}) {
    EXPECT_FALSE(hue.Act(wrong)) << wrong.dump();
  }
}

TEST(RunningHubsTest, AHueBridgeKeepsItsCertificateAndKeys) {
  json kept;
  {
    auto first = start("hue", kHuePorts);
    ASSERT_TRUE(first);
    kept = first->hub->Kept();
  }
  ASSERT_TRUE(kept["certificate"].is_string());
  kept["keys"] = {"a-key-it-issued"};
  auto second = start("hue", kHuePorts, kept);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hub->Kept(), kept);
}

TEST(RunningHubsTest, ANanoleafControllerShowsItsPanelsAndTakesThePagesActions) {
  auto started =
      start("nanoleaf", {{16021, Transport::TCP}, {80, Transport::TCP}, {60222, Transport::UDP}},
            {{"tokens", {"kept-token"}}});
  ASSERT_TRUE(started);
  RunningHub& nanoleaf = *started->hub;
  const json view = nanoleaf.View();
  ASSERT_EQ(view["lamps"].size(), 10u) << "nine triangles and a hexagon";
  EXPECT_EQ(lamp(nanoleaf, "Panel 4660 (hexagon)")["on"], false) << "nothing streamed yet";
  EXPECT_EQ(nanoleaf.Kept(), (json{{"tokens", {"kept-token"}}}));

  EXPECT_EQ(view["pairing"]["open"], false);
  ASSERT_TRUE(nanoleaf.Act({{"pairingMode", true}}));
  EXPECT_EQ(nanoleaf.View()["pairing"]["open"], true);

  auto touched = nanoleaf.Act(control(nanoleaf, "Touch panel 1837"));
  ASSERT_FALSE(touched) << "touches go to a subscriber, and there is none";
  ASSERT_TRUE(nanoleaf.Act(control(nanoleaf, "Choose the effect \"Northern Lights\" in the app")));
  EXPECT_TRUE(notes(nanoleaf, "showing an effect of its own, not the stream"));
  EXPECT_FALSE(nanoleaf.Act({{"lamp", "1837"}, {"on", true}}));
}

TEST(RunningHubsTest, ATradfriGatewayShowsItsBulbsAndTheirChangesByHand) {
  auto started =
      start("tradfri", {{5684, Transport::UDP}}, {{"identities", {{"Quorbel4_kept", "its-key"}}}});
  ASSERT_TRUE(started);
  RunningHub& tradfri = *started->hub;
  const json view = tradfri.View();
  EXPECT_EQ(view["lamps"].size(), 5u);
  EXPECT_EQ(view["pairing"]["code"], "QuorbelSimCode01");
  EXPECT_EQ(tradfri.Kept(), (json{{"identities", {{"Quorbel4_kept", "its-key"}}}}));

  ASSERT_TRUE(
      tradfri.Act({{"lamp", "65541"}, {"on", true}, {"color", "#0000ff"}, {"brightness", 0.5}}));
  const json bulb = lamp(tradfri, "65541");
  EXPECT_EQ(bulb["on"], true);
  EXPECT_NEAR(bulb["brightness"].get<double>(), 0.5, 0.01);
  EXPECT_EQ(bulb["color"].get<std::string>().substr(5), "ff") << bulb.dump();
  EXPECT_FALSE(tradfri.Act({{"lamp", "99"}, {"on", true}}));
  EXPECT_FALSE(tradfri.Act({{"lamp", "65541"}, {"color", "blue"}}));
}

// Whether a server could bind the port on `address` now: false while a hub listens there.
bool bindable(const std::string& address, const testsupport::LoopbackPort& port) {
  const bool tcp = port.transport == Transport::TCP;
  const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  const int on = 1;
  if (tcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port.number);
  inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0;
  close(fd);
  return free;
}

struct MoveCase {
  std::string kind;
  std::vector<testsupport::LoopbackPort> ports;
  json handChange;  // a lamp changed by hand before the move, which the hub keeps
  std::string lamp;
};

TEST(RunningHubsTest, EveryKindMovesToAnotherAddressAsTheSameHubWithItsState) {
  const std::vector<MoveCase> cases = {
      {"hue", kHuePorts, {{"on", false}}, "Hue light with color and color temperature 1"},
      {"nanoleaf",
       {{16021, Transport::TCP}, {80, Transport::TCP}, {60222, Transport::UDP}},
       {{"pairingMode", true}},
       ""},
      {"tradfri", {{5684, Transport::UDP}}, {{"on", true}, {"brightness", 0.5}}, "65541"},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.kind);
    auto started = start(c.kind, c.ports, nullptr);
    ASSERT_TRUE(started);
    auto hub = HubOnNetwork::Start(std::move(started->hub));
    const std::string from = started->address.Text();
    if (!c.lamp.empty()) {
      json change = c.handChange;
      change["lamp"] = lamp(*hub, c.lamp)["id"];
      ASSERT_TRUE(hub->Act(change));
    } else {
      ASSERT_TRUE(hub->Act(c.handChange));
    }
    const json before = hub->View();
    const json kept = hub->Kept();
    const platform::mdns::ServiceInstance announced = hub->Announcement();
    EXPECT_EQ(announced.addresses, std::vector<std::string>{from});
    EXPECT_EQ(before["announcing"], true) << before["notes"].dump();

    auto to = LoopbackAddress::Reserve(c.ports);
    ASSERT_TRUE(to) << to.error().Text();
    ASSERT_TRUE(hub->Act({{"move", to->Text()}}));
    const json after = hub->View();
    EXPECT_EQ(after["address"], to->Text());
    EXPECT_EQ(after["movedFrom"], json::array({from}));
    EXPECT_EQ(after["lamps"], before["lamps"]) << "its lamps as they were";
    EXPECT_EQ(after["pairing"]["open"], before["pairing"]["open"]);
    EXPECT_EQ(hub->Kept(), kept) << "the same keys, tokens or identities";
    platform::mdns::ServiceInstance moved = hub->Announcement();
    EXPECT_EQ(moved.addresses, std::vector<std::string>{to->Text()});
    moved.addresses = announced.addresses;
    EXPECT_EQ(moved, announced) << "the same hub by its name and its own ID";
    for (const auto& port : c.ports) {
      EXPECT_FALSE(bindable(to->Text(), port)) << "it listens on " << port.number << " there";
      EXPECT_TRUE(bindable(from, port)) << "and no longer where it was";
    }

    // To an address nobody holds, and one it cannot be at.
    ASSERT_TRUE(hub->Act({{"move", true}})) << "to any free address";
    EXPECT_NE(hub->View()["address"], to->Text());
    EXPECT_EQ(hub->View()["movedFrom"].size(), 2u);
    for (const json& wrong :
         {json{{"move", "gw.local"}}, json{{"move", 7}}, json{{"announce", "yes"}}}) {
      EXPECT_FALSE(hub->Act(wrong)) << wrong.dump();
    }
  }
}

}  // namespace
}  // namespace quorbel::sim
