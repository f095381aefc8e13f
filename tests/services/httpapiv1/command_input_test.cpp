#include "services/httpapiv1/command_input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "services/script/commands.h"
#include "services/script/variables.h"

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
      {R"({"discoverHubs": {}})", "DiscoverHubs()"},
      {R"({"moveHub": {"id": "hue:10.0.0.2", "address": "10.0.0.9"}, "discoverHubs": {}})",
       "DiscoverHubs()"},
      {R"({"moveHub": {"id": "hue:10.0.0.2", "address": "10.0.0.9"}})",
       "MoveHub(hue:10.0.0.2, 10.0.0.9)"},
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

TEST(CommandInput, UnassignAndSetVariableComeLastAndSetVariableReadsScopeKeys) {
  CommandInput both = read(R"({"setVariable": {"scope": "global", "key": "k", "value": "v"},
                               "unassign": {"match": "quorbel:room:Hall"}})");
  CommandPtr sent = TakeCommand(both);
  ASSERT_EQ(sent, both.Unassign);
  EXPECT_EQ(sent->CommandDescription(), "Unassign(quorbel:room:Hall)");
  struct Case {
    const char* scope;
    std::string description;
  } cases[] = {
      {"global", "script.SetVariable(global, mode, away)"},
      {"match:quorbel:room:Hall", "script.SetVariable(tag(quorbel:room:Hall), mode, away)"},
      {"match:", "script.SetVariable(tag(), mode, away)"},
      {"devices:hue:b:1;hue:b:2", "script.SetVariable(devices(hue:b:1, hue:b:2), mode, away)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    CommandInput input = read(
        nlohmann::json{{"setVariable", {{"scope", c.scope}, {"key", "mode"}, {"value", "away"}}}}
            .dump());
    CommandPtr command = TakeCommand(input);
    ASSERT_EQ(command, input.SetVariable);
    EXPECT_EQ(command->CommandDescription(), c.description);
    EXPECT_EQ(nlohmann::json::parse(CommandInputJson(input))["setVariable"]["scope"], c.scope);
  }
  for (const char* body : {R"({"setVariable": {"scope": "devices", "key": "k", "value": "v"}})",
                           R"({"setVariable": {"key": "k", "value": "v"}})",
                           R"({"setVariable": {"scope": "global", "value": "v"}})"}) {
    EXPECT_FALSE(ReadCommandInput(nlohmann::json::parse(body)).has_value()) << body;
  }
  auto unknown = ReadCommandInput(
      nlohmann::json::parse(R"({"setVariable": {"scope": "room", "key": "k", "value": "v"}})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "setVariable: scope: expected \"global\", \"match:\" and a pattern or \"devices:\" "
            "and IDs, got \"room\"");
}

TEST(CommandInput, AnAssignKeepsItsOriginUnlessItClaimsAScriptOrTrigger) {
  CommandInput input =
      read(std::string(R"({"assign": {"match": "m", "origin": "ui", "effect": )") + kSolid + "}}");
  EXPECT_EQ(input.Assign->Origin, "ui");
  EXPECT_EQ(nlohmann::json::parse(CommandInputJson(input))["assign"]["origin"], "ui");
  EXPECT_FALSE(
      nlohmann::json::parse(CommandInputJson(read(R"({"assign": {"match": "m"}})")))["assign"]
          .contains("origin"));
  for (const char* origin : {"script:Evening", "trigger:00000000-0000-4000-8000-000000000001"}) {
    auto claimed = ReadCommandInput(
        {{"assign",
          {{"match", "m"}, {"origin", origin}, {"effect", nlohmann::json::parse(kSolid)}}}});
    ASSERT_FALSE(claimed) << origin;
    EXPECT_EQ(claimed.error().Text(),
              std::string("assign: origin: \"") + origin + "\" is given by the server only");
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
      {"assign", "origin", 65535, "bytes"},
      {"unassign", "match", 65529, "bytes"},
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
      {"setVariable", "key", 255, "characters"},
      {"setVariable", "value", 65535, "bytes"},
      {"setVariable", "scope", 65535, "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "." + c.field);
    auto body = [&](std::size_t length) {
      nlohmann::json member = {{c.field, std::string(length, 'x')}};
      // A variable's scope and name must be given; a long scope is a long pattern's.
      if (c.member == std::string_view("setVariable")) {
        member.emplace("scope", "global");
        member.emplace("key", "k");
        if (c.field == std::string_view("scope"))
          member["scope"] = "match:" + std::string(length - 6, 'x');
      }
      return nlohmann::json{{c.member, member}};
    };
    auto longest = ReadCommandInput(body(c.longest));
    ASSERT_TRUE(longest);
    EXPECT_TRUE(CheckStorable(*longest));
    auto longer = ReadCommandInput(body(c.longest + 1));
    ASSERT_TRUE(longer);
    auto refused = CheckStorable(*longer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), std::string(c.member) + "." + c.field + " is longer than " +
                                          std::to_string(c.longest) + " " + c.unit);
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1
