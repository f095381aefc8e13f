// The frames of the Hue Entertainment stream: what an application sends a bridge over DTLS, many
// times a second, for one entertainment area ("HueStream" version 2.0). A frame is the ASCII
// "HueStream", the version (2, 0), a sequence number, two reserved bytes, the colour space (RGB,
// or xy and brightness), a reserved byte, the area's 36-character ID, then up to 20 channels of 7
// bytes: the channel ID and three 16-bit big-endian values.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorbel::huestream {

enum class ColorSpace : std::uint8_t { RGB = 0, XYBrightness = 1 };

inline constexpr std::size_t kMaxChannels = 20;
inline constexpr std::size_t kAreaIDSize = 36;

struct Channel {
  std::uint8_t ID = 0;  // 0 to 19
  // Red, green, blue; or x, y, brightness; each 0 to 65535.
  std::array<std::uint16_t, 3> Values{};

  bool operator==(const Channel&) const = default;
};

struct Frame {
  std::uint8_t Sequence = 0;
  ColorSpace Space = ColorSpace::RGB;
  std::string Area;  // the entertainment configuration's ID, 36 characters
  std::vector<Channel> Channels;

  bool operator==(const Frame&) const = default;
};

// The datagram of a frame; a frame with another area ID length or more than 20 channels is an
// error.
[[nodiscard]] Result<std::string> Encode(const Frame& frame);
// A datagram read as a frame; anything else (a short or long datagram, another protocol or
// version, an unknown colour space, a channel ID beyond 19) is an error saying what is wrong.
[[nodiscard]] Result<Frame> Decode(std::string_view datagram);

}  // namespace quorbel::huestream
