#include "services/script/condition.h"

#include <gtest/gtest.h>

#include "services/script/variables.h"

namespace quorbel::script {
namespace {

VariableSet withGlobal(std::string value) {
  SetVariable change;
  change.Key = "v";
  change.Value = std::move(value);
  return VariableSet().With(change);
}

TEST(ConditionTest, OperationsOnGlobalVariable) {
  struct Case {
    std::string variable;  // empty: not set
    std::string op;
    std::string operand;
    bool expected;
  };
  const Case cases[] = {
      {"on", "eq", "on", true},
      {"on", "eq", "On", false},
      {"", "eq", "", true},
      {"on", "neq", "off", true},
      {"on", "neq", "on", false},
      {"21", "gt", "20", true},
      {"20", "gt", "20", false},
      {"word", "gt", "20", false},
      {"word", "lt", "20", true},  // a word reads as 0
      {"20", "gte", "20", true},
      {"19", "gte", "20", false},
      {"20", "lte", "20", true},
      {"-5", "lt", "-4", true},
      {"+7", "eq", "7", false},  // eq compares texts
      {"+7", "gte", "7", true},
      {"21.5", "gt", "20", false},  // a fraction reads as 0
      {"3", "gt", "2.5", true},
      {"x", "exists", "", true},
      {"", "exists", "", false},
      {"kitchen", "contains", "tc", true},
      {"kitchen", "contains", "ct", false},
      {"", "contains", "", true},
      {"42", "numerical", "", true},
      {"-42", "numerical", "", true},
      {"+42", "numerical", "", true},
      {"-", "numerical", "", false},
      {"", "numerical", "", false},
      {" 4", "numerical", "", false},
      {"4 ", "numerical", "", false},
      {"21.5", "numerical", "", false},
      {"9223372036854775807", "numerical", "", true},
      {"-9223372036854775808", "numerical", "", true},
      {"9223372036854775808", "numerical", "", false},
      {"-9223372036854775809", "numerical", "", false},
      // Out of range clamps to the limit: above every in-range value, equal to the limit.
      {"99999999999999999999", "gt", "9223372036854775806", true},
      {"99999999999999999999", "gte", "9223372036854775807", true},
      {"99999999999999999999", "lte", "9223372036854775807", true},
      {"-99999999999999999999", "lte", "-9223372036854775808", true},
      {"-99999999999999999999", "lt", "-9223372036854775807", true},
      {"99999999999999999999x", "gt", "0", false},  // not an integer at all: 0
      {"on", "unknown", "on", false},
      {"on", "", "on", false},
  };
  for (const auto& c : cases) {
    for (bool inverted : {false, true}) {
      Condition condition{"global", "v", c.op, c.operand, inverted};
      VariableSet vars = c.variable.empty() ? VariableSet() : withGlobal(c.variable);
      EXPECT_EQ(condition.Check(vars, "", {}), c.expected != inverted)
          << c.variable << " " << c.op << " " << c.operand << " not=" << inverted;
    }
  }
}

TEST(ConditionTest, ReadsTheScopeOfTheRun) {
  SetVariable inMatch;
  inMatch.Match = "quorbel:room:Hall";
  inMatch.Key = "k";
  inMatch.Value = "m";
  SetVariable inDevices;
  inDevices.Devices = std::vector<std::string>{"a", "b"};
  inDevices.Key = "k";
  inDevices.Value = "d";
  VariableSet vars = withGlobal("g").With(inMatch).With(inDevices);
  const std::vector<std::string> devices{"a", "b"}, reversed{"b", "a"};

  struct Case {
    std::string scope;
    std::string match;
    const std::vector<std::string>* ids;
    std::string key;
    std::string value;
    bool expected;
  };
  const Case cases[] = {
      {"global", "", &devices, "v", "g", true},
      {"match", "quorbel:room:Hall", &devices, "k", "m", true},
      {"match", "quorbel:room:Other", &devices, "k", "m", false},
      {"devices", "", &devices, "k", "d", true},
      {"devices", "", &reversed, "k", "d", false},
      {"Global", "", &devices, "v", "g", false},  // scope names are exact
      {"room", "", &devices, "v", "g", false},
  };
  for (const auto& c : cases) {
    for (bool inverted : {false, true}) {
      Condition condition{c.scope, c.key, "eq", c.value, inverted};
      EXPECT_EQ(condition.Check(vars, c.match, *c.ids), c.expected != inverted)
          << c.scope << " " << c.match << " not=" << inverted;
    }
  }
}

}  // namespace
}  // namespace quorbel::script
