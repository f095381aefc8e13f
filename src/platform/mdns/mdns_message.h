// Multicast DNS service discovery messages (RFC 6762, 6763): the one-shot query that asks which
// instances of some service types there are, the answer a responder gives, and what an answer
// tells. Building and reading the wire format is left to ldns; what is kept from an answer is
// bounded, so that a flood of records costs little.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quorbel::platform::mdns {

// The largest message read or written: mDNS keeps its messages under 9000 bytes.
inline constexpr std::size_t kMaxMessage = 9000;
// The most instances one answer, or one browse, keeps.
inline constexpr std::size_t kMaxInstances = 256;
// The most TXT entries kept of one instance; longer texts are cut.
inline constexpr std::size_t kMaxTextEntries = 32;
inline constexpr std::size_t kMaxText = 255;

// One instance of a service, as a responder announces it.
struct ServiceInstance {
  std::string service;   // "_hue._tcp"
  std::string instance;  // the instance's own label, "Philips Hue - 1A2B3C"
  std::string host;      // the target host, "ecb5fa1a2b3c.local"
  std::uint16_t port = 0;
  std::map<std::string, std::string> text;  // the TXT entries, "key=value" split at the "="
  std::vector<std::string> addresses;       // IPv4 and IPv6 literals of the host

  bool operator==(const ServiceInstance&) const = default;
};

// A query for the instances of each service type ("<service>.local" PTR), asking for answers sent
// straight back to the asker.
[[nodiscard]] Result<std::vector<std::uint8_t>> BrowseQuery(
    const std::vector<std::string>& services, std::uint16_t id);

// The instances of the asked services that an answer tells of, from its answer and additional
// records together; at most kMaxInstances.
[[nodiscard]] Result<std::vector<ServiceInstance>> ReadAnswer(
    std::span<const std::uint8_t> message, const std::vector<std::string>& services);

// What a query asks about: the names of its questions ("_hue._tcp.local."), lower case.
[[nodiscard]] Result<std::vector<std::string>> QuestionsOf(std::span<const std::uint8_t> message,
                                                           std::uint16_t& id);

// An answer announcing the instances (PTR, SRV, TXT, A/AAAA), with the query's ID.
[[nodiscard]] Result<std::vector<std::uint8_t>> Announcement(
    std::span<const ServiceInstance> instances, std::uint16_t id);

// "<service>.local." in lower case, as questions name it.
std::string ServiceName(std::string_view service);

}  // namespace quorbel::platform::mdns
