#include "services/hue/records.h"

#include <gtest/gtest.h>

namespace quorbel::hue {
namespace {

TEST(EventStreamLines, OnlyDataLinesCarryAPayload) {
  struct Case {
    const char* line;
    std::optional<std::string_view> payload;
  } cases[] = {
      {"data: []", "[]"},
      {"  data: [1]\r", "[1]"},
      {"\xc2\xa0"
       "data: [2]\t\xc2\xa0",
       "[2]"},
      {"data: a: b", "a: b"},
      {"id: 1634576695:0", std::nullopt},
      {": hi", std::nullopt},
      {"", std::nullopt},
      {"data:[]", std::nullopt},
      {"Data: []", std::nullopt},
      {"event: data: []", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SSEDataPayload(c.line), c.payload) << c.line;
}

TEST(EventStreamLines, PayloadsDecodeAsListsOfUpdates) {
  auto three = DecodeSSEData(
      R"([{"creationtime":"2022-10-18T12:02:45Z","id":"a","type":"update","data":[]},
          {"creationtime":"2022-10-18T12:02:46.5Z","id":"b","type":"add","data":[{"id":"x","type":"light"}]},
          {"id":"c","type":"delete","data":[]}])");
  ASSERT_TRUE(three) << three.error().Text();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].ID, "a");
  EXPECT_EQ((*three)[1].Type, "add");
  EXPECT_EQ((*three)[1].Data.at(0).ID, "x");
  EXPECT_EQ((*three)[2].ID, "c");
  EXPECT_TRUE(DecodeSSEData("[]")->empty());
  EXPECT_FALSE(DecodeSSEData("[{"));
  EXPECT_FALSE(DecodeSSEData(R"({"id":"a"})"));
}

TEST(Registration, AnswersDecodeIntoSuccessOrError) {
  auto refused = DecodeCreateUserResponses(
      R"([{"error":{"type":101,"address":"","description":"link button not pressed"}}])");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at(0).Error->Type, 101);
  EXPECT_FALSE(refused->at(0).Success);
  auto granted = DecodeCreateUserResponses(R"([{"success":{"username":"k3y"}}])");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->at(0).Success->Username, "k3y");
  EXPECT_FALSE(DecodeCreateUserResponses("<html>"));
}

}  // namespace
}  // namespace quorbel::hue
