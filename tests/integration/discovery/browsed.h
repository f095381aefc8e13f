// What a one-shot browse of this test program's network finds, for assertions: the instances in
// the order of their names, readable in failure messages. Use from the test's thread.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/mdns/mdns_message.h"

namespace quorbel::platform::mdns {

void PrintTo(const ServiceInstance& instance, std::ostream* out);

}  // namespace quorbel::platform::mdns

namespace quorbel::testsupport {

// The instances of `services` that answer within the window; a failed browse fails the test.
std::vector<platform::mdns::ServiceInstance> Browsed(
    const std::vector<std::string>& services,
    std::chrono::milliseconds window = std::chrono::milliseconds(700));

// The three kinds of hub.
inline const std::vector<std::string> kHubServices = {"_hue._tcp", "_nanoleafapi._tcp",
                                                      "_coap._udp"};

}  // namespace quorbel::testsupport
