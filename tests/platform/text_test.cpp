#include "platform/text.h"

#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

namespace quorbel::platform {
namespace {

TEST(Text, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-Type: ÄÖ x/Y"), "content-type: ÄÖ x/y");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"ÄB", "Äb", true},
      {"Ä", "ä", false},
      {"a-b", "a_b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AsciiEqualIgnoringCase(c.a, c.b), c.equal) << c.a;
}

TEST(Text, Utf8IsTheShortestFormOfPointsUpToTheLastPlane) {
  for (const char* valid : {"", "Wohnzimmer",
                            "Br\xc3\xbc"
                            "cke",
                            "\xe2\x82\xac", "\xf0\x9f\x92\xa1", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(IsUtf8(valid)) << valid;
  }
  for (const char* invalid : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                              "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "ab\xff"}) {
    EXPECT_FALSE(IsUtf8(invalid)) << invalid;
  }
}

TEST(Text, TrimsSpacesAndTabsAtTheEndsOnly) {
  EXPECT_EQ(TrimSpaces(" \t a b\t "), "a b");
  EXPECT_EQ(TrimSpaces("  "), "");
  EXPECT_EQ(TrimSpaces("\na\n"), "\na\n");
}

TEST(Text, SplitKeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (Pieces{""}));
  EXPECT_EQ(Split(",", ','), (Pieces{"", ""}));
  EXPECT_EQ(Split("clip/v2/", '/'), (Pieces{"clip", "v2", ""}));
}

TEST(Text, SplitListTrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitList(" a, b,,c ,", ','), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("", ',').empty());
}

TEST(Text, SizesAreInTheLargestWholeUnit) {
  for (const auto& [bytes, text] : {std::pair<std::size_t, const char*>{8 << 20, "8 MiB"},
                                    {512 << 10, "512 KiB"},
                                    {(1 << 20) + 1024, "1025 KiB"},
                                    {1000, "1000 bytes"},
                                    {0, "0 bytes"}}) {
    EXPECT_EQ(SizeText(bytes), text) << bytes;
  }
}

TEST(Text, TextHashFindsWithAView) {
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> map{{"light", 1}};
  std::string_view key = "light";
  EXPECT_EQ(map.find(key)->second, 1);
}

}  // namespace
}  // namespace quorbel::platform
