#include "platform/uuid.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::platform {
namespace {

TEST(Uuid, RandomIsVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string text = Uuid::Random().String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text, Uuid::Parse(text)->String());
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseAcceptsOnlyTheCanonicalShape) {
  auto upper = Uuid::Parse("0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->String(), "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  for (const char* bad :
       {"", "0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5",
        "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5bb", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g",
        "0f8e2a4-c1b3d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
}

TEST(Uuid, JsonIsTheCanonicalText) {
  Uuid uuid = Uuid::Random();
  Uuid back;
  ASSERT_TRUE(FromJson(ToJson(uuid), back));
  EXPECT_EQ(back, uuid);
  EXPECT_FALSE(FromJson(nlohmann::json(7), back));
  EXPECT_FALSE(FromJson(nlohmann::json("x"), back));
}

}  // namespace
}  // namespace quorbel::platform
