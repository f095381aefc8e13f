#include "services/discovery/discovery.h"

#include <gtest/gtest.h>

#include <mutex>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/started.h"
#include "services/hue/driver.h"
#include "services/nanoleaf/driver.h"
#include "services/tradfri/driver.h"
#include "support/bus_recorder.h"
#include "support/fixtures.h"

namespace quorbel::discovery {
namespace {

using platform::mdns::ServiceInstance;
using namespace std::chrono_literals;

const std::vector<hub::HubKind> kKinds{hue::kHubKind, nanoleaf::kHubKind, tradfri::kHubKind};

ServiceInstance instance(std::string service, std::string name, std::vector<std::string> addresses,
                         std::map<std::string, std::string> text = {}) {
  return {std::move(service), std::move(name),     "host.local", 1,
          std::move(text),    std::move(addresses)};
}

ServiceInstance bridgeAt(const std::string& address) {
  return instance("_hue._tcp", "Hue Bridge - 1A2B3C", {address}, {{"bridgeid", "ecb5fa1a2b3c"}});
}

// Every kind takes the addresses of the table the web UI's Hubs screen is held to as well, under
// the same IDs.
TEST(HubKinds, TakeWhatTheSharedTableOfAddressesTakes) {
  for (const hub::HubKind& kind : kKinds) {
    auto cases = testsupport::HubAddressCases(kind.driver);
    ASSERT_TRUE(cases) << cases.error().Text();
    for (const auto& c : *cases) {
      auto hub = hub::ParseHub(kind, c.address);
      EXPECT_EQ(hub ? std::optional(hub->id) : std::nullopt, c.id)
          << kind.driver << " " << c.address;
    }
  }
}

TEST(Discovery, TheKindsTellWhichInstancesAreWhichHubs) {
  const auto hubs =
      HubsOf(kKinds, {
                         bridgeAt("10.0.0.2"),
                         instance("_nanoleafapi._tcp", "Shapes 5D2C", {"fe80::2", "10.0.0.3"},
                                  {{"id", "63:B5:E4:C0:32:71"}, {"md", "NL42"}}),
                         instance("_coap._udp", "gw-b072bf257a41", {"10.0.0.4"}),
                         instance("_nanoleafapi._tcp", "Canvas", {"fe80::3"}, {{"id", "AA"}}),
                         // Not a gateway, without an ID, without an address, of no kind:
                         instance("_coap._udp", "printer", {"10.0.0.5"}),
                         instance("_hue._tcp", "Hue without id", {"10.0.0.6"}),
                         instance("_hue._tcp", "Hue nowhere", {}, {{"bridgeid", "x"}}),
                         instance("_http._tcp", "router", {"10.0.0.1"}, {{"id", "r"}}),
                     });
  const std::vector<events::DiscoveredHub> expected{
      {"hue", "hue:10.0.0.2", "10.0.0.2", "Hue Bridge - 1A2B3C", "ecb5fa1a2b3c", false},
      {"nanoleaf", "nanoleaf:10.0.0.3", "10.0.0.3", "Shapes 5D2C", "63:B5:E4:C0:32:71", false},
      {"nanoleaf", "nanoleaf:[fe80::3]", "[fe80::3]", "Canvas", "AA", false},
      {"tradfri", "tradfri:10.0.0.4", "10.0.0.4", "gw-b072bf257a41", "gw-b072bf257a41", false},
  };
  EXPECT_EQ(hubs, expected);
}

// The browses as a test hands them out, one list after another.
class Answers {
 public:
  void Next(std::vector<ServiceInstance> found) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(found));
  }
  Browser Browse() {
    return [this](const platform::Context&, const platform::mdns::BrowseOptions& options) {
      std::lock_guard lock(mu);
      services = options.services;
      if (answers.empty())
        return Result<std::vector<ServiceInstance>>(std::vector<ServiceInstance>{});
      auto found = answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return Result<std::vector<ServiceInstance>>(found);
    };
  }
  std::vector<std::string> Services() {
    std::lock_guard lock(mu);
    return services;
  }

 private:
  std::mutex mu;
  std::vector<std::vector<ServiceInstance>> answers;
  std::vector<std::string> services;
};

TEST(Discovery, APairedHubFoundAtAnotherAddressIsToldOnce) {
  Answers answers;
  answers.Next({bridgeAt("10.0.0.2")});
  answers.Next({bridgeAt("10.0.0.9")});
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  auto recorder = testsupport::BusRecorder::Join(bus);
  auto service = std::make_shared<Service>(
      Options{.kinds = kKinds, .window = 10ms, .period = 1h, .browse = answers.Browse()});
  bus.Join(service);
  bus.RunCommand(std::make_shared<commands::ConnectDevice>("hue:10.0.0.2", "key"));
  bus.RunEvent(std::make_shared<events::Started>());
  auto first = recorder->Await<events::HubsDiscovered>();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Hubs.size(), 1u);
  EXPECT_TRUE(first->Hubs[0].Paired);
  EXPECT_EQ(answers.Services(),
            (std::vector<std::string>{"_hue._tcp", "_nanoleafapi._tcp", "_coap._udp"}));

  for (int browse = 0; browse < 2; ++browse) {
    const std::size_t from = recorder->Count();
    bus.RunCommand(std::make_shared<commands::DiscoverHubs>());
    auto moved = recorder->Await<events::HubsDiscovered>({}, from);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->Hubs.at(0).Paired);
  }
  const auto elsewhere = recorder->AwaitCount<events::HubFoundElsewhere>(1);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0]->ID, "hue:10.0.0.2");
  EXPECT_EQ(elsewhere[0]->Address, "10.0.0.9");

  // Moved: the hub at its new address is the paired one.
  bus.RunEvent(std::make_shared<events::HubMoved>("hue:10.0.0.2", "hue:10.0.0.9"));
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::DiscoverHubs>());
  auto after = recorder->Await<events::HubsDiscovered>({}, from);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Hubs.at(0).Paired);
  service->Stop();
}

}  // namespace
}  // namespace quorbel::discovery
