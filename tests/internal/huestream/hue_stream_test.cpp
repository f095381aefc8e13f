// Built into the Hue driver's test program, whose stream the frames are.
#include "internal/huestream/hue_stream.h"

#include <gtest/gtest.h>

namespace quorbel::huestream {
namespace {

const std::string kArea = "c14cf1cf-6c7a-4984-b8bb-c5b71aeb70fc";

TEST(HueStreamFrames, EncodeAsTheProtocolLaysThemOutAndDecodeBack) {
  const Frame frame{
      7, ColorSpace::XYBrightness, kArea, {{0, {0xffff, 0x1234, 0}}, {19, {1, 2, 3}}}};
  auto datagram = Encode(frame);
  ASSERT_TRUE(datagram) << datagram.error().Text();
  const std::string expected = std::string("HueStream\x02\x00\x07\x00\x00\x01\x00", 16) + kArea +
                               std::string("\x00\xff\xff\x12\x34\x00\x00", 7) +
                               std::string("\x13\x00\x01\x00\x02\x00\x03", 7);
  EXPECT_EQ(*datagram, expected);
  EXPECT_EQ(Decode(*datagram), frame);
  // An area and nothing else: a frame of no channels.
  EXPECT_EQ(Decode(expected.substr(0, 52))->Channels.size(), 0u);
}

TEST(HueStreamFrames, WhatIsNotAFrameIsRefused) {
  const std::string good = *Encode({1, ColorSpace::RGB, kArea, {{3, {1, 2, 3}}}});
  auto with = [&](std::size_t at, char byte) {
    std::string changed = good;
    changed[at] = byte;
    return changed;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"cut in the head", good.substr(0, 40)},
      {"cut in a channel", good.substr(0, good.size() - 1)},
      {"another protocol", with(0, 'h')},
      {"version 1.0", with(9, '\x01')},
      {"colour space 2", with(14, '\x02')},
      {"an area ID of other characters", with(16, 'Z')},
      {"channel 20", with(52, '\x14')},
      {"21 channels", good + std::string(20 * 7, '\0')},
  };
  for (const auto& [name, datagram] : cases) {
    EXPECT_FALSE(Decode(datagram)) << name;
  }
  EXPECT_FALSE(Encode({0, ColorSpace::RGB, "short", {}}));
  EXPECT_FALSE(Encode({0, ColorSpace::RGB, kArea, std::vector<Channel>(21)}));
}

}  // namespace
}  // namespace quorbel::huestream
