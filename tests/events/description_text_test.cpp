#include "events/description_text.h"

#include <gtest/gtest.h>

namespace quorbel::events {
namespace {

TEST(DescriptionText, QuoteTextEscapesLikeAStringLiteral) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(Desk "big" \ lamp)", R"("Desk \"big\" \\ lamp")"},
      {"a\tb\nc\rd\a\b\f\v", R"("a\tb\nc\rd\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Küche 💡", "\"Küche 💡\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xc2\x85|\xe2\x80\xa8", R"("\u0085|\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.text), c.quoted) << c.quoted;
}

TEST(DescriptionText, ListsAndEffects) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"1", "two words"}), "[1 two words]");
  EXPECT_EQ(EffectText(nullptr), "<nil>");
}

}  // namespace
}  // namespace quorbel::events
