// One-shot browses and the simulated hubs' responders over real sockets, in the test program's own
// network: every responder of the host answers on the shared port, what each announces arrives
// whole, a responder that falls silent is no longer found, and a query nobody answers finds
// nothing.
#include <gtest/gtest.h>

#include "integration/discovery/browsed.h"
#include "platform/mdns/responder.h"
#include "support/own_network.h"

namespace quorbel::platform::mdns {

namespace {

using namespace std::chrono_literals;

ServiceInstance instance(std::string service, std::string name, std::string address,
                         std::map<std::string, std::string> text = {}) {
  ServiceInstance made;
  made.service = std::move(service);
  made.instance = std::move(name);
  made.host =
      "hub-" + address.substr(address.rfind('.') + 1) + ".local";  // read back in lower case
  made.port = 443;
  made.text = std::move(text);
  made.addresses = {std::move(address)};
  return made;
}

TEST(MdnsOnLoopback, BrowsesFindWhatEveryResponderAnnouncesAndNothingOnceItFallsSilent) {
  if (!testsupport::RequireOwnNetwork()) return;
  const ServiceInstance bridge =
      instance("_hue._tcp", "Philips Hue - 1A2B3C", "127.0.0.2",
               {{"bridgeid", "001788fffe1a2b3c"}, {"modelid", "BSB002"}});
  const ServiceInstance controller = instance("_nanoleafapi._tcp", "Shapes 2B3C", "127.0.0.3",
                                              {{"id", "00:55:DA:1A:2B:3C"}, {"md", "NL42"}});
  const ServiceInstance gateway = instance("_coap._udp", "gw-b072bf1a2b3c", "127.0.0.4");
  // A hub each, as each simulated hub has a responder of its own.
  std::vector<std::unique_ptr<Responder>> responders;
  for (const ServiceInstance& announced : {bridge, controller, gateway}) {
    auto started = Responder::Start({"127.0.0.1", {announced}});
    ASSERT_TRUE(started) << started.error().Text();
    responders.push_back(std::move(*started));
  }

  EXPECT_EQ(testsupport::Browsed({"_hue._tcp", "_nanoleafapi._tcp", "_coap._udp"}),
            (std::vector{bridge, controller, gateway}));
  EXPECT_EQ(testsupport::Browsed({"_nanoleafapi._tcp"}), std::vector{controller})
      << "only what was asked";
  EXPECT_TRUE(testsupport::Browsed({"_printer._tcp"}).empty());

  responders[0]->Announce({});
  EXPECT_EQ(testsupport::Browsed({"_hue._tcp", "_coap._udp"}), std::vector{gateway});
  responders[0]->Announce({bridge});
  EXPECT_EQ(testsupport::Browsed({"_hue._tcp"}), std::vector{bridge});
}

}  // namespace
}  // namespace quorbel::platform::mdns
