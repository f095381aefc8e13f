/*
 * Walks the real fixture folder to check that each .json file parses, and checks the error for a
 * file that does not exist.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace quorbel::testsupport {
namespace {

TEST(FixturesTest, EveryRecordedFileReadsAsJson) {
  int read = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FixturePath(""))) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().lexically_relative(FixturePath("")).string();
    auto json = ReadJsonFixture(name);
    EXPECT_TRUE(json) << json.error().Text();
    ++read;
  }
  // An empty folder would otherwise pass, since the loop would check nothing.
  EXPECT_GT(read, 0);
  EXPECT_TRUE(ReadFixture("PROVENANCE.md"));
}

TEST(FixturesTest, AMissingFixtureIsAnErrorNamingItsPath) {
  auto missing = ReadFixture("hue/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cannot read fixture " + FixturePath("hue/none.json").string());
}

}  // namespace
}  // namespace quorbel::testsupport
