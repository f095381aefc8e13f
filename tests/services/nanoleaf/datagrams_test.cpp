#include "services/nanoleaf/datagrams.h"

#include <gtest/gtest.h>

namespace quorbel::nanoleaf {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PanelUpdate, CountsItsRecordsBigEndianBeforeThem) {
  PanelUpdate update;
  EXPECT_EQ(update.Bytes(), (Bytes{0, 0}));
  EXPECT_EQ(update.Len(), 0);
  update.Add({0x1a, 0x2b, 1, 2, 3, 255, 0, 3});
  update.Add({0x00, 0xa5, 4, 5, 6, 0, 0x01, 0x02});
  EXPECT_EQ(update.Len(), 2);
  EXPECT_EQ(update.Bytes(),
            (Bytes{0, 2, 0x1a, 0x2b, 1, 2, 3, 255, 0, 3, 0x00, 0xa5, 4, 5, 6, 0, 0x01, 0x02}));
  for (int i = 2; i < 300; ++i) update.Add({});
  EXPECT_EQ(update.Len(), 300);
  EXPECT_EQ(update.Bytes()[0], 0x01);
  EXPECT_EQ(update.Bytes()[1], 0x2c);
  EXPECT_EQ(update.Bytes().size(), 2u + 8 * 300);
}

TEST(PanelEventMessage, ValidatesItsLengthAgainstTheCount) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const Case cases[] = {
      {{}, false},
      {{0}, false},
      {{0, 0}, true},
      {{0, 1, 0, 5, 9, 0, 0}, true},
      {{0, 1, 0, 5, 9, 0}, false},
      {{0, 2, 0, 5, 9, 0, 0, 0, 6, 9, 0, 5}, true},
      {{0, 2, 0, 5, 9, 0, 0, 0, 6, 9, 0}, false},
      {{0xff, 0xff, 0, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PanelEventMessage(c.bytes).ValidateLength(), c.valid)
        << ::testing::PrintToString(c.bytes);
  }
}

TEST(PanelEventMessage, ReadsTouchedAndSwipedFromPanelsBigEndian) {
  const Bytes bytes{0, 2, 0x1a, 0x2b, 0x77, 0x00, 0x00, 0x00, 0xa5, 0x77, 0x1a, 0x2b, 0xee};
  const PanelEventMessage message(bytes);
  ASSERT_TRUE(message.ValidateLength());
  EXPECT_EQ(message.Count(), 2);
  EXPECT_EQ(message.PanelID(0), 0x1a2b);
  EXPECT_EQ(message.SwipedFromPanelID(0), 0);
  EXPECT_EQ(message.PanelID(1), 0x00a5);
  EXPECT_EQ(message.SwipedFromPanelID(1), 0x1a2b);
  EXPECT_EQ(PanelEventMessage(Bytes{1}).Count(), 0);
}

}  // namespace
}  // namespace quorbel::nanoleaf
