#include "services/script/line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "internal/jsontools/expect_read.h"

namespace quorbel::script {
namespace {

using nlohmann::json;

Line readLine(const json& value) { return jsontest::ExpectRead<Line>(value, FromJson); }

TEST(LineJsonTest, WritesOnlyThePresentKinds) {
  struct Case {
    std::string name;
    Line line;
    json expected;
  };
  Line set;
  set.Set = LineSet{"global", "mode", "night"};
  Line ifWithoutElse;
  ifWithoutElse.If = LineIf{Condition{"global", "mode", "exists", "", false}, {set}, {}};
  Line bareIf;
  bareIf.If = LineIf{};
  Line select;
  select.Select = LineSelect{"hue:**", std::vector<Line>{}};
  Line selectWithoutThen;
  selectWithoutThen.Select = LineSelect{"hue:**", std::nullopt};
  Line assignWithoutEffect;
  assignWithoutEffect.Assign = LineAssign{"", nullptr};
  const Case cases[] = {
      {"set", set, json::parse(R"({"set":{"scope":"global","key":"mode","value":"night"}})")},
      {"if without else", ifWithoutElse, json::parse(R"({"if":{
           "condition":{"scope":"global","key":"mode","op":"exists"},
           "then":[{"set":{"scope":"global","key":"mode","value":"night"}}]}})")},
      {"if without anything", bareIf, json::parse(R"({"if":{}})")},
      {"select with no lines", select, json::parse(R"({"select":{"match":"hue:**","then":[]}})")},
      {"select without then", selectWithoutThen,
       json::parse(R"({"select":{"match":"hue:**","then":null}})")},
      {"assign without effect", assignWithoutEffect, json::parse(R"({"assign":{"effect":null}})")},
      {"no kind", Line{}, json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.line), c.expected) << c.name;
}

TEST(LineJsonTest, ConditionLeavesOutEmptyValueAndFalseNot) {
  EXPECT_EQ(ToJson(Condition{"match", "k", "eq", "", false}),
            json::parse(R"({"scope":"match","key":"k","op":"eq"})"));
  EXPECT_EQ(ToJson(Condition{"match", "k", "eq", "v", true}),
            json::parse(R"({"scope":"match","key":"k","op":"eq","value":"v","not":true})"));
}

TEST(LineJsonTest, ReadsNestedLinesWithEffectsIgnoringCaseAndUnknownKeys) {
  Line line = readLine(json::parse(R"({"IF":{
      "condition":{"Scope":"devices","KEY":"k","op":"gt","value":"3","not":true,"extra":1},
      "then":[{"assign":{"match":"*","effect":{"manual":{"power":true}}}}],
      "else":[{"select":{"match":"hue:b:1","then":[{"set":{"scope":"match","key":"a","value":"b"}}]}}]},
    "unknown":{}})"));
  ASSERT_TRUE(line.If);
  ASSERT_TRUE(line.If->Condition);
  EXPECT_EQ(line.If->Condition->Scope, "devices");
  EXPECT_EQ(line.If->Condition->Key, "k");
  EXPECT_TRUE(line.If->Condition->Not);
  ASSERT_EQ(line.If->Then.size(), 1u);
  ASSERT_TRUE(line.If->Then[0].Assign);
  auto* manual = dynamic_cast<const effects::Manual*>(line.If->Then[0].Assign->Effect.get());
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(manual->Power, true);
  ASSERT_EQ(line.If->Else.size(), 1u);
  ASSERT_TRUE(line.If->Else[0].Select);
  EXPECT_EQ(line.If->Else[0].Select->Then->at(0).Set->Value, "b");
  EXPECT_FALSE(line.Assign || line.Set || line.Select);
}

TEST(LineJsonTest, RoundTripKeepsEveryKind) {
  json text = json::parse(R"([
      {"assign":{"match":"hue:**","effect":{"manual":{"power":false,"color":null,"intensity":0.5,"temperature":null}}}},
      {"set":{"scope":"devices","key":"k","value":""}},
      {"select":{"match":"quorbel:room:Hall","then":[{"if":{"condition":{"scope":"global","key":"k","op":"eq"},"else":[{}]}}]}}])");
  LineList lines;
  ASSERT_TRUE(FromJson(text, lines));
  EXPECT_EQ(ToJson(lines), text);
}

TEST(LineJsonTest, NullsReadAsNothing) {
  Line line =
      readLine(json::parse(R"({"if":null,"assign":{"match":"*","effect":null},"set":null})"));
  EXPECT_FALSE(line.If);
  ASSERT_TRUE(line.Assign);
  EXPECT_EQ(line.Assign->Effect, nullptr);
  LineList lines = std::vector<Line>{Line{}};
  ASSERT_TRUE(FromJson(json(nullptr), lines));
  EXPECT_FALSE(lines) << "absent, not empty";
}

TEST(LineJsonTest, RejectsValuesOfTheWrongType) {
  const char* cases[] = {
      R"([])",
      R"({"set":"global"})",
      R"({"set":{"scope":1}})",
      R"({"if":{"condition":{"not":"yes"}}})",
      R"({"if":{"then":{}}})",
      R"({"select":{"then":[1]}})",
      R"({"assign":{"effect":{}}})",
      R"({"assign":{"effect":{"solid":{"states":"red"}}}})",
  };
  for (const char* text : cases) {
    Line line;
    EXPECT_FALSE(FromJson(json::parse(text), line)) << text;
  }
}

TEST(ScriptJsonTest, LeavesOutEmptyNameAndLines) {
  EXPECT_EQ(ToJson(Script{}), json::object());
  Script script;
  ASSERT_TRUE(FromJson(
      json::parse(
          R"({"Name":"evening","lines":[{"set":{"scope":"global","key":"k","value":"v"}}]})"),
      script));
  EXPECT_EQ(script.Name, "evening");
  EXPECT_EQ(
      ToJson(script),
      json::parse(
          R"({"name":"evening","lines":[{"set":{"scope":"global","key":"k","value":"v"}}]})"));
}

}  // namespace
}  // namespace quorbel::script
