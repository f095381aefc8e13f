#include "internal/gentools/gentools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <unordered_map>

namespace quorbel::gentools {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

enum class Mode : std::uint8_t { Read = 1, Write = 2, Exec = 4 };

// Shaped like the device capability sets.
struct BitSet {
  std::uint32_t Bits() const { return value; }
  std::uint32_t value;
};

TEST(FlagStringTest, NamesSetFlagsInListOrder) {
  const std::array<std::uint32_t, 3> flags{4, 1, 2};
  const std::array<std::string_view, 3> names{"C", "P", "I"};
  struct Case {
    std::uint32_t value;
    std::string text;
  };
  const Case cases[] = {
      {0, "(none)"}, {1, "P"}, {7, "C|P|I"}, {6, "C|I"}, {8, ""}, {9, "P"},
  };
  for (const Case& c : cases) EXPECT_EQ(FlagString(c.value, flags, names), c.text) << c.value;
}

TEST(FlagStringTest, TakesEnumsAndBitSets) {
  const std::array<Mode, 3> modes{Mode::Read, Mode::Write, Mode::Exec};
  const std::array<std::string_view, 3> modeNames{"r", "w", "x"};
  EXPECT_EQ(FlagString(static_cast<Mode>(5), modes, modeNames), "r|x");

  const std::vector<BitSet> sets{{1}, {2}};
  const std::array<std::string_view, 2> setNames{"P", "I"};
  EXPECT_EQ(FlagString(BitSet{3}, sets, setNames), "P|I");
  EXPECT_EQ(FlagString(BitSet{0}, sets, setNames), "(none)");
}

TEST(ApplyUpdateTest, TakesOnlyPresentValues) {
  std::optional<int> slot = 1;
  ApplyUpdate(slot, std::optional<int>());
  EXPECT_EQ(slot, 1);
  ApplyUpdate(slot, std::optional<int>(2));
  EXPECT_EQ(slot, 2);
}

TEST(CopyMapTest, CopyIsIndependent) {
  const std::map<std::string, int> ordered{{"a", 1}, {"b", 2}};
  auto orderedCopy = CopyMap(ordered);
  orderedCopy["c"] = 3;
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_THAT(orderedCopy, ElementsAre(std::pair<const std::string, int>("a", 1),
                                       std::pair<const std::string, int>("b", 2),
                                       std::pair<const std::string, int>("c", 3)));

  const std::unordered_map<std::string, int> hashed{{"a", 1}};
  auto hashedCopy = CopyMap(hashed);
  hashedCopy.erase("a");
  EXPECT_EQ(hashed.at("a"), 1);
  EXPECT_TRUE(hashedCopy.empty());
}

TEST(CollectionsTest, KeysMapFlattenAndOneItem) {
  const std::unordered_map<std::string, int> map{{"x", 1}, {"y", 2}, {"z", 3}};
  EXPECT_THAT(MapKeys(map), UnorderedElementsAre("x", "y", "z"));
  EXPECT_TRUE(MapKeys(std::map<int, int>{}).empty());

  const std::vector<int> numbers{3, 1, 2};
  EXPECT_THAT(Map(numbers, [](int n) { return std::to_string(n * 10); }),
              ElementsAre("30", "10", "20"));

  EXPECT_THAT(Flatten(std::vector<std::vector<int>>{{1, 2}, {}, {3}}), ElementsAre(1, 2, 3));
  EXPECT_TRUE(Flatten(std::vector<std::vector<int>>{}).empty());

  const auto single = OneItemMap(std::string("k"), 5);
  EXPECT_THAT(single, ElementsAre(std::pair<const std::string, int>("k", 5)));
}

}  // namespace
}  // namespace quorbel::gentools
