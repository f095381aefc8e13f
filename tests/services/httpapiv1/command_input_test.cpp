#include "services/httpapiv1/command_input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "services/script/commands.h"

namespace quorbel::httpapiv1 {
namespace {

const char* kSolid = R"({"solid": {"animationMs": 500, "interleave": 1, "states": null}})";

CommandInput read(const std::string& text) {
  auto input = ReadCommandInput(nlohmann::json::parse(text));
  EXPECT_TRUE(input.has_value()) << text << ": " << input.error().Text();
  return input.value_or(CommandInput{});
}

TEST(CommandInput, SendsTheFirstMemberInItsOrderAndEchoesAll) {
  struct Case {
    std::string body;
    std::string sentDescription;
  } cases[] = {
      {std::string(R"({"addAlias": {"match": "hue:*", "alias": "quorbel:room:Hall"},
                       "assign": {"match": "hue:*", "effect": )") +
           kSolid + "}}",
       "Assign(hue:*"},
      {R"({"removeAlias": {"match": "a", "alias": "b"}, "forgetDevice": {"id": "hue:1"}})",
       "ForgetDevice(hue:1)"},
      {R"({"deleteTrigger": {"id": "00000000-0000-4000-8000-000000000001"},
           "executeScript": {"name": "s", "match": "m"}})",
       "script.Execute(s, m)"},
      {R"({"SEARCHDEVICES": {"id": "hue", "hint": ""}, "connectDevice": null})",
       "SearchDevices(hue"},
  };
  for (const Case& c : cases) {
    CommandInput input = read(c.body);
    CommandPtr command = TakeCommand(input);
    ASSERT_NE(command, nullptr) << c.body;
    EXPECT_EQ(command->CommandDescription().rfind(c.sentDescription, 0), 0u)
        << command->CommandDescription();
    auto echoed = nlohmann::json::parse(CommandInputJson(input));
    auto given = nlohmann::json::parse(c.body);
    std::size_t present = 0;
    for (auto& [key, value] : given.items()) present += value.is_null() ? 0 : 1;
    EXPECT_EQ(echoed.size(), present) << c.body;
  }
}

TEST(CommandInput, EchoesMembersInTheirOwnOrder) {
  CommandInput input =
      read(std::string(R"({"deleteTrigger": {"id": "00000000-0000-4000-8000-000000000001"},
      "addAlias": {"match": "m", "alias": "quorbel:x"},
      "assign": {"match": "m", "effect": )") +
           kSolid + R"(, "id": "ignored"}})");
  ASSERT_TRUE(input.Assign);
  EXPECT_FALSE(input.Assign->ID.has_value());
  std::string echoed = CommandInputJson(input);
  EXPECT_LT(echoed.find("\"assign\""), echoed.find("\"addAlias\""));
  EXPECT_LT(echoed.find("\"addAlias\""), echoed.find("\"deleteTrigger\""));
  EXPECT_EQ(nlohmann::json::parse(echoed)["assign"],
            nlohmann::json::parse(std::string(R"({"match": "m", "effect": )") + kSolid + "}"));
}

TEST(CommandInput, GivesANewTriggerAnIDAndEmptyScripts) {
  for (const char* body : {R"({"updateTrigger": {"id": null, "name": "t", "scriptPre": null}})",
                           R"({"updateTrigger": {"name": "t"}})"}) {
    CommandInput input = read(body);
    CommandPtr command = TakeCommand(input);
    ASSERT_EQ(command, input.UpdateTrigger) << body;
    EXPECT_FALSE(input.UpdateTrigger->ID.IsNil());
    auto echoed = nlohmann::json::parse(CommandInputJson(input))["updateTrigger"];
    EXPECT_EQ(echoed["id"], input.UpdateTrigger->ID.String());
    EXPECT_EQ(echoed["scriptPre"], nlohmann::json::array());
    EXPECT_EQ(echoed["scriptPost"], nlohmann::json::array());
  }
  CommandInput kept = read(R"({"updateTrigger": {"id": "00000000-0000-4000-8000-00000000000a"}})");
  TakeCommand(kept);
  EXPECT_EQ(kept.UpdateTrigger->ID.String(), "00000000-0000-4000-8000-00000000000a");
  // A trigger that is not sent is answered as given: no ID names a trigger that was never made.
  CommandInput unsent = read(std::string(R"({"updateTrigger": {"name": "t"},
                                             "assign": {"match": "m", "effect": )") +
                             kSolid + "}}");
  EXPECT_EQ(TakeCommand(unsent), unsent.Assign);
  EXPECT_TRUE(unsent.UpdateTrigger->ID.IsNil());
  auto echoed = nlohmann::json::parse(CommandInputJson(unsent))["updateTrigger"];
  EXPECT_EQ(echoed["scriptPre"], nullptr);
  EXPECT_EQ(echoed["scriptPost"], nullptr);
}

TEST(CommandInput, SendsNothingForNoKnownMember) {
  for (const char* body : {"{}", "null", R"({"unknown": 1, "assign": null})"}) {
    CommandInput input = read(body);
    EXPECT_EQ(TakeCommand(input), nullptr) << body;
    EXPECT_EQ(CommandInputJson(input), "{}");
  }
}

TEST(CommandInput, RefusesWhatDoesNotRead) {
  for (const char* body : {"[]", "5", R"("text")", R"({"addAlias": 5})",
                           R"({"assign": {"match": "m", "effect": {"unknown": {}}}})",
                           R"({"deleteTrigger": {"id": "not-a-uuid"}})"}) {
    EXPECT_FALSE(ReadCommandInput(nlohmann::json::parse(body)).has_value()) << body;
  }
}

TEST(CommandInput, TextsLongerThanTheDatabaseKeepsAreRefusedNamingFieldAndLimit) {
  struct Case {
    const char* member;
    const char* field;
    std::size_t longest;
    const char* unit;
  };
  const Case cases[] = {
      {"assign", "match", 65529, "bytes"},
      {"addAlias", "alias", 255, "characters"},
      {"removeAlias", "alias", 255, "characters"},
      {"pairDevice", "id", 255, "characters"},
      {"pairDevice", "apiKey", 65535, "bytes"},
      {"connectDevice", "id", 255, "characters"},
      {"connectDevice", "apiKey", 65535, "bytes"},
      {"searchDevices", "id", 255, "characters"},
      {"forgetDevice", "id", 255, "characters"},
      {"updateScript", "name", 255, "characters"},
      {"executeScript", "name", 255, "characters"},
      {"executeScript", "match", 65529, "bytes"},
      {"updateTrigger", "name", 255, "characters"},
      {"updateTrigger", "event", 255, "characters"},
      {"updateTrigger", "deviceMatch", 65529, "bytes"},
      {"updateTrigger", "parameter", 65535, "bytes"},
      {"updateTrigger", "scriptTarget", 65529, "bytes"},
      {"updateTrigger", "scriptName", 255, "characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "." + c.field);
    auto body = [&](std::size_t length) {
      return nlohmann::json{{c.member, {{c.field, std::string(length, 'x')}}}};
    };
    auto longest = ReadCommandInput(body(c.longest));
    ASSERT_TRUE(longest);
    EXPECT_TRUE(CheckLengths(*longest));
    auto longer = ReadCommandInput(body(c.longest + 1));
    ASSERT_TRUE(longer);
    auto refused = CheckLengths(*longer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), std::string(c.member) + "." + c.field + " is longer than " +
                                          std::to_string(c.longest) + " " + c.unit);
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1
