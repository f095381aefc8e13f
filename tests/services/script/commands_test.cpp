#include "services/script/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::script {
namespace {

using nlohmann::json;

constexpr std::string_view kID = "0b9f5a7c-3c1e-4d2b-9a57-2f0d4c8e6b11";

TEST(ScriptCommandsTest, Descriptions) {
  Update update;
  update.Name = "evening";
  update.Lines.emplace(3);
  Execute execute;
  execute.Name = "evening";
  execute.Match = "quorbel:room:Hall";
  UpdateTrigger trigger;
  trigger.ID = *platform::Uuid::Parse(kID);
  trigger.Event = "Button";
  trigger.DeviceMatch = R"(hue:"b"\*)";
  trigger.Parameter = "";
  DeleteTrigger remove;
  remove.ID = trigger.ID;

  EXPECT_EQ(update.CommandDescription(), "script.Update(evening, [3 lines...])");
  EXPECT_EQ(Update().CommandDescription(), "script.Update(, [0 lines...])");
  EXPECT_EQ(execute.CommandDescription(), "script.Execute(evening, quorbel:room:Hall)");
  EXPECT_EQ(trigger.CommandDescription(),
            "script.UpdateTrigger(" + std::string(kID) + R"(, Button("hue:\"b\"\\*", "")))");
  EXPECT_EQ(remove.CommandDescription(), "script.DeleteTrigger(" + std::string(kID) + ")");
}

TEST(ScriptCommandsTest, JsonKeys) {
  Update update;
  ASSERT_TRUE(FromJson(
      json::parse(R"({"Name":"s","LINES":[{"set":{"scope":"global","key":"k","value":"v"}}]})"),
      update));
  EXPECT_EQ(
      ToJson(update),
      json::parse(R"({"name":"s","lines":[{"set":{"scope":"global","key":"k","value":"v"}}]})"));

  Execute execute;
  ASSERT_TRUE(FromJson(json::parse(R"({"name":"s","match":"hue:**"})"), execute));
  EXPECT_EQ(ToJson(execute), json::parse(R"({"name":"s","match":"hue:**"})"));

  DeleteTrigger remove;
  ASSERT_TRUE(FromJson(json::parse(R"({"id":")" + std::string(kID) + R"("})"), remove));
  EXPECT_EQ(ToJson(remove), json::parse(R"({"id":")" + std::string(kID) + R"("})"));

  UpdateTrigger trigger;
  ASSERT_TRUE(FromJson(json::parse(R"({"id":")" + std::string(kID) + R"(","deviceMatch":"hue:*"})"),
                       trigger));
  EXPECT_EQ(trigger.DeviceMatch, "hue:*");

  for (const char* text : {R"({"name":1})", R"({"lines":{}})", R"({"match":[]})"}) {
    Update badUpdate;
    Execute badExecute;
    EXPECT_FALSE(FromJson(json::parse(text), badUpdate) && FromJson(json::parse(text), badExecute))
        << text;
  }
  EXPECT_FALSE(FromJson(json::parse(R"({"id":"x"})"), remove));
}

}  // namespace
}  // namespace quorbel::script
