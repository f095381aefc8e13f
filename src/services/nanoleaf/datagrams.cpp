#include "services/nanoleaf/datagrams.h"

#include <cassert>

namespace quorbel::nanoleaf {

namespace {

constexpr std::size_t kEventRecordSize = 5;

std::uint16_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

}  // namespace

PanelUpdate::PanelUpdate() : bytes{0, 0} {}

std::uint16_t PanelUpdate::Len() const { return readBigEndian(bytes, 0); }

void PanelUpdate::Add(const PanelRecord& record) {
  const auto n = static_cast<std::uint16_t>(Len() + 1);
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  bytes[1] = static_cast<std::uint8_t>(n);
  bytes.insert(bytes.end(), record.begin(), record.end());
}

std::uint16_t PanelEventMessage::Count() const {
  return bytes.size() < 2 ? 0 : readBigEndian(bytes, 0);
}

bool PanelEventMessage::ValidateLength() const {
  return bytes.size() >= 2 && bytes.size() >= 2 + kEventRecordSize * Count();
}

std::uint16_t PanelEventMessage::PanelID(std::size_t k) const {
  assert(k < Count() && ValidateLength());
  return readBigEndian(bytes, 2 + kEventRecordSize * k);
}

std::uint16_t PanelEventMessage::SwipedFromPanelID(std::size_t k) const {
  assert(k < Count() && ValidateLength());
  return readBigEndian(bytes, 5 + kEventRecordSize * k);
}

}  // namespace quorbel::nanoleaf
