// What tells one kind of hub from another where the shared hub service is concerned: the driver
// name its IDs begin with, and the addresses it takes. A hub is named "<driver>:<address>" in
// commands, and every device behind it has an ID that continues the hub's with ":".
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hub_address.h"
#include "platform/result.h"

namespace quorbel::hub {

enum class HostRule {
  NameOrLiteral,  // a host name or an IP literal
  LiteralOnly,    // an IP literal: the hub is reached by sockets, which take no names
};

// How a hub's own ID is made from its address.
enum class IDRule {
  AsGiven,          // "<driver>:" and the address as the command gave it
  WithDefaultPort,  // "<driver>:" and the address with its port, the default one when none is given
};

struct HubKind {
  std::string_view driver;  // "hue"
  platform::PortRule port;
  HostRule host;
  IDRule id;
  std::uint16_t defaultPort;  // where the hub listens when its address names no port
  // How the hub announces itself with mDNS: its service type ("_hue._tcp"), what its instances'
  // names begin with (empty: anything), and the TXT key of its own ID (empty: its instance name
  // is its ID).
  std::string_view mdnsService = {};
  std::string_view mdnsInstancePrefix = {};
  std::string_view mdnsIDKey = {};
};

// A hub as a command names it: its ID and its checked address.
struct Hub {
  std::string id;
  platform::HubAddress address;
};

// The hub that `address` (the text after "<driver>:") names; errors read "invalid hub address
// \"…\": …", for anything that must not reach a request.
[[nodiscard]] Result<Hub> ParseHub(const HubKind& kind, std::string_view address);

// The text after "<driver>:" when `id` begins with the kind's driver name and ":".
std::optional<std::string_view> AddressIn(const HubKind& kind, std::string_view id);

// Whether a device ID is that of the hub or of a device behind it.
bool BelongsTo(std::string_view deviceID, std::string_view hubID);

}  // namespace quorbel::hub
