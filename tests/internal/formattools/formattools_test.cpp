#include "internal/formattools/formattools.h"

#include <gtest/gtest.h>

namespace quorbel::formattools {
namespace {

TEST(AsterisksTest, MasksByByteLength) {
  struct Case {
    std::string key;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "***"},
      {"\xc3\xbc", "**"},
      {std::string(12, 'k'), std::string(12, '*')},
      {std::string(15, 'k'), std::string(15, '*')},
      {std::string(16, 'k'), "****************..."},
      {std::string(64, 'k'), "****************..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Asterisks(c.key), c.masked) << c.key.size() << " bytes";
}

TEST(CompactMatchTest, NamesExactlyTheIDs) {
  struct Case {
    std::vector<std::string> ids;
    std::string pattern;
  };
  const Case cases[] = {
      {{"hue:b1:10"}, "hue:b1:10"},
      {{"hue:*"}, "hue:*"},
      {{"hue:b1:10", "hue:b1:11"}, "hue:b1:1{0,1}"},
      {{"a", "a"}, "a{,}"},
      {{"hue:b1", "hue:b1:2"}, "hue:b1{,:2}"},
      {{"abcdef", "abc"}, "abc{def,}"},
      {{"hue:x", "nanoleaf:y"}, "{hue:x,nanoleaf:y}"},
      {{"hue:b1:10", "hue:b1:11", "hue:b2:1"}, "hue:b{1:10,1:11,2:1}"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactMatch(c.ids), c.pattern);
}

}  // namespace
}  // namespace quorbel::formattools
