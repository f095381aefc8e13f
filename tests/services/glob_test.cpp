#include "services/glob.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorbel::services {
namespace {

struct MatchCase {
  std::string_view pattern;
  std::string_view text;
  bool matches;
};

// Greedy star handling, separators, lists, alternatives and escapes, each with a near miss.
constexpr MatchCase kMatchCases[] = {
    {"", "", true},
    {"", "a", false},
    {"hue:b1:l1", "hue:b1:l1", true},
    {"hue:b1:l1", "hue:b1:l12", false},
    {"hue:b1:l1", "Hue:b1:l1", false},
    {"hue:*", "hue:b1", true},
    {"hue:*", "hue:", true},
    {"hue:*", "hue:b1:l1", false},
    {"hue:**", "hue:b1:l1", true},
    {"hue:**", "hue:", true},
    {"hue:**", "nanoleaf:x", false},
    {"hue:**", "hue", false},
    {"*", "", true},
    {"*", ":", false},
    {"**", ":", true},
    {"***", "a:b", true},
    {"*:b1:*", "hue:b1:l1", true},
    {"*:b1:*", "hue:b2:l1", false},
    {"**:l1", "hue:b1:l1", true},
    {"**:l1", "l1", false},
    {"*a*b", "xayb", true},
    {"*a*b", "xa:yb", false},
    {"**a*b", "x:a:ayb", true},
    {"**a*b", "x:ab:b", false},
    {"*ab*ab", "abababab", true},
    {"*ab*ab", "ababa", false},
    {"a*b*c", "abbbc", true},
    {"a*b*c", "ab:bc", false},
    {"*.*", "a.b", true},
    {"?", "a", true},
    {"?", ":", false},
    {"?", "", false},
    {"?", "ab", false},
    {"?", "\xC3\xA4", true},
    {"??", "\xC3\xA4", false},
    {"quorbel:name:K?che",
     "quorbel:name:K\xC3\xBC"
     "che",
     true},
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[a-c]x", "bx", true},
    {"[a-c]", "d", false},
    {"[a-cx-z]", "y", true},
    {"[!a-c]", "d", true},
    {"[!a-c]", "b", false},
    {"[!a]", ":", true},
    {"[\xC3\xA4\xC3\xB6]", "\xC3\xB6", true},
    {"[\\]]", "]", true},
    {"[a-]", "-", true},
    {"[a-]", "b", false},
    {"[*]", "*", true},
    {"[*]", "a", false},
    {"{a,b}", "b", true},
    {"{a,b}", "c", false},
    {"{a,b}", "ab", false},
    {"hue:b1:1{0,1}", "hue:b1:10", true},
    {"hue:b1:1{0,1}", "hue:b1:12", false},
    {"x{,}", "x", true},
    {"{}", "", true},
    {"{a,{b,c*}}", "cde", true},
    {"{a,{b,c*}}", "c:d", false},
    {"{**:l1,x}", "hue:b1:l1", true},
    {"{*,**}:x", "a:b:x", true},
    {"{[,],x}", ",", true},
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"a\\?b", "a?b", true},
    {"a\\?b", "axb", false},
    {"\\{a\\}", "{a}", true},
    {"a,b}", "a,b}", true},
    {"]", "]", true},
    {"\xFF", "\xFF", true},
    {"?", "\xFF", true},
    {"\xC3*", "\xC3x", true},
    {"\xC3*", "\xC3\xA4", false},
    {"*\xA4", "\xC3\xA4", false},
};

TEST(GlobTest, MatchesWholeTextsWithColonAsSeparator) {
  for (const auto& [pattern, text, matches] : kMatchCases) {
    const auto glob = Glob::Compile(pattern, ":");
    ASSERT_TRUE(glob.has_value()) << pattern << ": " << glob.error().Text();
    EXPECT_EQ(glob->Match(text), matches) << pattern << " on " << text;
  }
}

// Braces around a pattern change nothing but take it off the direct checks, so every shortcut
// is held against the automaton.
TEST(GlobTest, ShortcutsAgreeWithAutomaton) {
  for (const auto& [pattern, text, matches] : kMatchCases) {
    if (pattern.find_first_of(",}") != std::string_view::npos) continue;
    const auto glob = Glob::Compile("{" + std::string(pattern) + "}", ":");
    ASSERT_TRUE(glob.has_value()) << pattern;
    EXPECT_EQ(glob->Match(text), matches) << "{" << pattern << "} on " << text;
  }
}

TEST(GlobTest, SeparatorsAreThoseGiven) {
  const auto glob = Glob::Compile("a*b?", "/.");
  ASSERT_TRUE(glob.has_value());
  EXPECT_TRUE(glob->Match("a:xb:"));
  EXPECT_FALSE(glob->Match("a/b:"));
  EXPECT_FALSE(glob->Match("ab."));
}

TEST(GlobTest, MalformedPatternsAreErrors) {
  const std::string too_deep =
      std::string(kMaxGlobNesting + 1, '{') + std::string(kMaxGlobNesting + 1, '}');
  const std::string deepest = std::string(kMaxGlobNesting, '{') + std::string(kMaxGlobNesting, '}');
  for (const std::string pattern : {"[abc", "[", "[!", "{a,b", "{", "a{b{c}", "a\\", "[a\\", "[]",
                                    "[!]", "[z-a]", too_deep.c_str()}) {
    const auto glob = Glob::Compile(pattern, ":");
    EXPECT_FALSE(glob.has_value()) << pattern;
  }
  EXPECT_TRUE(Glob::Compile(deepest, ":").has_value());
  EXPECT_EQ(Glob::Compile("x[ab", ":").error().Text(),
            "bad glob \"x[ab\": unclosed \"[\" at offset 1");
}

}  // namespace
}  // namespace quorbel::services
