#include "device/flags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::device {
namespace {

TEST(Flags, StringListsKnownBitsInTableOrder) {
  struct Case {
    std::uint32_t bits;
    const char* support;
    const char* color;
  };
  const Case cases[] = {
      {0, "(none)", "(none)"},
      {7, "P|I|C", "XY|RGB|HS"},
      {255, "P|I|C|T|SB|ST|SLL|SP", "XY|RGB|HS|HSK|K"},
      {16 | 256, "SB", "K"},
      {256, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportFlags(c.bits).String(), c.support) << c.bits;
    EXPECT_EQ(ColorFlags(c.bits).String(), c.color) << c.bits;
  }
}

TEST(Flags, HasAnyAndHasAll) {
  const SupportFlags light = SupportFlags::Power | SupportFlags::Intensity | SupportFlags::Color;
  EXPECT_TRUE(light.HasAny(SupportFlags::Color | SupportFlags::Temperature));
  EXPECT_FALSE(light.HasAll(SupportFlags::Color | SupportFlags::Temperature));
  EXPECT_TRUE(light.HasAll(SupportFlags::Power | SupportFlags::Intensity));
  EXPECT_TRUE(light.HasAll(SupportFlags()));
  EXPECT_TRUE(SupportFlags().HasAll(SupportFlags()));
  EXPECT_FALSE(light.HasAny(SupportFlags()));
}

TEST(Flags, ColorFormsAndWhite) {
  struct Case {
    ColorFlags flags;
    bool color, white, colorOnly, whiteOnly;
  };
  const Case cases[] = {
      {ColorFlags(), false, false, false, false},
      {ColorFlags::XY, true, false, true, false},
      {ColorFlags::HSK, true, false, true, false},
      {ColorFlags::K, false, true, false, true},
      {ColorFlags::XY | ColorFlags::K, true, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.flags.IsColor(), c.color) << c.flags.String();
    EXPECT_EQ(c.flags.IsWarmWhite(), c.white) << c.flags.String();
    EXPECT_EQ(c.flags.IsColorOnly(), c.colorOnly) << c.flags.String();
    EXPECT_EQ(c.flags.IsWarmWhiteOnly(), c.whiteOnly) << c.flags.String();
  }
}

TEST(Flags, JsonIsAPlainNumber) {
  EXPECT_EQ(ToJson(SupportFlags(135)), 135);
  ColorFlags read;
  ASSERT_TRUE(FromJson(nlohmann::json(17), read));
  EXPECT_EQ(read, ColorFlags::XY | ColorFlags::K);
  for (const char* bad : {"-1", "4294967296", "\"P\"", "1.5"}) {
    EXPECT_FALSE(FromJson(nlohmann::json::parse(bad), read).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorbel::device
