// The hardware address a simulated hub goes by: real hubs are known on the network by IDs made of
// their MAC address (a Nanoleaf controller ID, a TRÅDFRI gateway name), so each simulated one has
// a MAC of its own, made from the address it first listened on and kept when it moves.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel::sim {

// The vendor's part of a MAC address (its OUI).
using Vendor = std::array<std::uint8_t, 3>;

// Twelve lower-case hex digits: the vendor's three bytes and three made from `seed`.
std::string HardwareAddress(const Vendor& vendor, std::string_view seed);

}  // namespace quorbel::sim
