// What anyone on the LAN can send a browse: any bytes as an mDNS answer. Reading one must stay
// within its bounds (instances, TXT entries and their lengths, addresses), keep only instances of
// the asked services with readable names, each once; and what was read, announced again, must read
// back the same. Any bytes as a query are read without harm.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/mdns/mdns_message.h"
#include "platform/text.h"

namespace {

using namespace quorbel::platform;

const std::vector<std::string> kAsked = {"_hue._tcp", "_nanoleafapi._tcp", "_coap._udp"};

bool isAddress(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

void check(const std::vector<mdns::ServiceInstance>& instances) {
  if (instances.size() > mdns::kMaxInstances) std::abort();
  std::set<std::pair<std::string, std::string>> seen;
  for (const mdns::ServiceInstance& instance : instances) {
    if (std::find(kAsked.begin(), kAsked.end(), instance.service) == kAsked.end()) std::abort();
    if (instance.instance.empty() || !IsUtf8(instance.instance)) std::abort();
    if (!seen.emplace(instance.service, instance.instance).second) std::abort();
    if (instance.text.size() > mdns::kMaxTextEntries) std::abort();
    for (const auto& [key, value] : instance.text) {
      if (key.empty() || key != AsciiLower(key) || key.size() + value.size() > mdns::kMaxText) {
        std::abort();
      }
    }
    if (instance.addresses.size() > 4) std::abort();
    for (const std::string& address : instance.addresses) {
      if (!isAddress(address)) std::abort();
    }
  }
}

// A well-formed answer with an instance of each asked service, as the simulated hubs send them.
const std::vector<std::uint8_t>& wellFormed() {
  static const std::vector<std::uint8_t> answer = [] {
    std::vector<mdns::ServiceInstance> instances;
    for (const std::string& service : kAsked) {
      mdns::ServiceInstance instance;
      instance.service = service;
      instance.instance = "Hub " + service;
      instance.host = "hub.local";
      instance.port = 443;
      instance.text = {{"bridgeid", "001788fffe1a2b3c"}, {"id", "00:55:DA:1A:2B:3C"}};
      instance.addresses = {"192.168.1.20", "fe80::1"};
      instances.push_back(instance);
    }
    return *mdns::Announcement(instances, 0);
  }();
  return answer;
}

}  // namespace

// Inputs whose first byte is odd are messages as they come; the others edit the well-formed
// answer (each three bytes: where, little-endian, and the new byte), so that the fuzzer reaches
// the records' own fields soon.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> edited;
  std::span<const std::uint8_t> message(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    edited = wellFormed();
    for (std::size_t at = 1; at + 2 < size; at += 3) {
      edited[(data[at] | (data[at + 1] << 8)) % edited.size()] = data[at + 2];
    }
    message = edited;
  }
  std::uint16_t id = 0;
  (void)mdns::QuestionsOf(message, id);

  const auto read = mdns::ReadAnswer(message, kAsked);
  if (!read) return 0;
  check(*read);
  const auto again = mdns::Announcement(*read, id);
  if (!again) return 0;
  const auto reread = mdns::ReadAnswer(*again, kAsked);
  if (!reread || *reread != *read) std::abort();
  return 0;
}
