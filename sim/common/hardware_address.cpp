#include "sim/common/hardware_address.h"

#include <fmt/format.h>

namespace quorbel::sim {

std::string HardwareAddress(const Vendor& vendor, std::string_view seed) {
  // FNV-1a: the same seed makes the same address in every build and run.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : seed) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return fmt::format("{:02x}{:02x}{:02x}{:06x}", vendor[0], vendor[1], vendor[2],
                     (hash ^ (hash >> 24) ^ (hash >> 48)) & 0xffffff);
}

}  // namespace quorbel::sim
