#include "integration/discovery/browsed.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/mdns/browser.h"

namespace quorbel::platform::mdns {

void PrintTo(const ServiceInstance& instance, std::ostream* out) {
  *out << instance.service << " \"" << instance.instance << "\" " << instance.host << ":"
       << instance.port << " [";
  for (const auto& [key, value] : instance.text) *out << key << "=" << value << " ";
  for (const auto& address : instance.addresses) *out << address << " ";
  *out << "]";
}

}  // namespace quorbel::platform::mdns

namespace quorbel::testsupport {

std::vector<platform::mdns::ServiceInstance> Browsed(const std::vector<std::string>& services,
                                                     std::chrono::milliseconds window) {
  auto found = platform::mdns::Browse(platform::Context::Background(), {services, window});
  EXPECT_TRUE(found) << found.error().Text();
  if (!found) return {};
  std::sort(found->begin(), found->end(),
            [](const auto& a, const auto& b) { return a.instance < b.instance; });
  return *found;
}

}  // namespace quorbel::testsupport
