#include "internal/huestream/hue_stream.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorbel::huestream {

namespace {

constexpr std::string_view kMagic = "HueStream";
constexpr std::uint8_t kVersionMajor = 2;
constexpr std::uint8_t kVersionMinor = 0;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kChannelSize = 7;
constexpr std::uint8_t kLastChannel = kMaxChannels - 1;

std::uint16_t bigEndian(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

}  // namespace

Result<std::string> Encode(const Frame& frame) {
  if (frame.Area.size() != kAreaIDSize) return Fail("an area ID has 36 characters");
  if (frame.Channels.size() > kMaxChannels) return Fail("a frame has at most 20 channels");
  std::string datagram(kMagic);
  datagram += static_cast<char>(kVersionMajor);
  datagram += static_cast<char>(kVersionMinor);
  datagram += static_cast<char>(frame.Sequence);
  datagram.append(2, '\0');
  datagram += static_cast<char>(frame.Space);
  datagram += '\0';
  datagram += frame.Area;
  for (const Channel& channel : frame.Channels) {
    datagram += static_cast<char>(channel.ID);
    for (std::uint16_t value : channel.Values) {
      datagram += static_cast<char>(value >> 8);
      datagram += static_cast<char>(value & 0xff);
    }
  }
  return datagram;
}

Result<Frame> Decode(std::string_view datagram) {
  if (datagram.size() < kHeaderSize + kAreaIDSize) return Fail("shorter than a frame's head");
  if (!datagram.starts_with(kMagic)) return Fail("not a HueStream frame");
  if (static_cast<std::uint8_t>(datagram[9]) != kVersionMajor ||
      static_cast<std::uint8_t>(datagram[10]) != kVersionMinor) {
    return Fail(fmt::format("version {}.{}, not 2.0", static_cast<int>(datagram[9]),
                            static_cast<int>(datagram[10])));
  }
  const auto space = static_cast<std::uint8_t>(datagram[14]);
  if (space > static_cast<std::uint8_t>(ColorSpace::XYBrightness))
    return Fail(fmt::format("colour space {}", space));
  const std::size_t body = datagram.size() - kHeaderSize - kAreaIDSize;
  if (body % kChannelSize != 0) return Fail("a channel cut short");
  if (body / kChannelSize > kMaxChannels) return Fail("more than 20 channels");
  Frame frame;
  frame.Sequence = static_cast<std::uint8_t>(datagram[11]);
  frame.Space = static_cast<ColorSpace>(space);
  frame.Area = std::string(datagram.substr(kHeaderSize, kAreaIDSize));
  const bool printable = std::ranges::all_of(frame.Area, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
  if (!printable) return Fail("an area ID of other characters than a UUID's");
  for (std::size_t at = kHeaderSize + kAreaIDSize; at < datagram.size(); at += kChannelSize) {
    Channel channel;
    channel.ID = static_cast<std::uint8_t>(datagram[at]);
    if (channel.ID > kLastChannel) return Fail(fmt::format("channel {}", channel.ID));
    for (std::size_t i = 0; i < channel.Values.size(); ++i) {
      channel.Values[i] = bigEndian(datagram, at + 1 + 2 * i);
    }
    frame.Channels.push_back(channel);
  }
  return frame;
}

}  // namespace quorbel::huestream
