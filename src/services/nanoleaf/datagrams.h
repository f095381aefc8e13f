// The controller's two UDP formats, all numbers big-endian: `PanelUpdate`, the stream of panel
// colours that the server sends to port 60222 (a count, then 8-byte records of panel ID, red,
// green, blue, a fourth byte that is 255 while lit, and the transition in units of 100 ms), and
// `PanelEventMessage`, a touch datagram that the controller sends (a count, then 5-byte records
// of the touched panel, an unused byte and the panel a swipe came from).
//
// Values; a `PanelEventMessage` views bytes that its caller keeps alive. Safe to use from one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorbel::nanoleaf {

using PanelRecord = std::array<std::uint8_t, 8>;

// The most panel records one datagram carries.
inline constexpr std::size_t kMaxPanelRecords = 1257;

class PanelUpdate {
 public:
  // n = 0. The count's two bytes are always there, so the datagram is never shorter.
  PanelUpdate();

  // n, from the first two bytes.
  std::uint16_t Len() const;
  // Appends the record and raises n by one.
  void Add(const PanelRecord& record);

  const std::vector<std::uint8_t>& Bytes() const { return bytes; }

 private:
  std::vector<std::uint8_t> bytes;
};

class PanelEventMessage {
 public:
  explicit PanelEventMessage(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

  // n; 0 for a datagram shorter than two bytes.
  std::uint16_t Count() const;
  // True when the datagram holds all n records.
  bool ValidateLength() const;
  // Record k of a datagram that passed ValidateLength.
  std::uint16_t PanelID(std::size_t k) const;
  std::uint16_t SwipedFromPanelID(std::size_t k) const;

 private:
  std::span<const std::uint8_t> bytes;
};

}  // namespace quorbel::nanoleaf
