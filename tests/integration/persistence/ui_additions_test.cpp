// The server binary and what the web UI asks of it beyond the core routes: a pattern's preview is
// what an assignment of it takes, devices released from their assignments stay released and
// assignments keep who made them across a restart, and variables set over HTTP show in the state
// and come back.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/persistence/on_test_database.h"
#include "support/server_on_database.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using nlohmann::json;
using platform::Context;

constexpr char kUiGradient[] = R"({"assign":{"match":"hue:b1:*","origin":"ui","effect":{"gradient":{
  "states":[{"power":true,"temperature":null,"intensity":1,"color":"hs:0.00,1.000"},
            {"power":true,"temperature":null,"intensity":0.5,"color":"hs:240.00,1.000"}],
  "animationMs":0,"reverse":false,"interpolate":true}}}})";

// The assignment of the snapshot whose origin is `origin`; null when there is none.
json assignmentFrom(const json& state, const std::string& origin) {
  if (!state.is_object()) return nullptr;
  for (const auto& [id, assignment] : state["assignments"].items()) {
    if (assignment["origin"] == origin) return assignment;
  }
  return nullptr;
}

using UiAdditions = OnTestDatabase;

TEST_F(UiAdditions, ReleasedLampsStayReleasedAndAssignmentsKeepWhoMadeThemAcrossARestart) {
  if (!queries) return;
  const std::vector<std::string> lamps = {"hue:b1:1", "hue:b1:2", "hue:b1:3"};
  for (const std::string& lamp : lamps) {
    ASSERT_TRUE(queries->ReplaceDeviceInfo(Context::Background(), lamp, "hardware_state",
                                           StoredHardwareState(lamp, "Lamp " + lamp.substr(7))));
  }
  const json nothingAsked =
      json::parse(R"({"power": null, "temperature": null, "intensity": null, "color": null})");

  {
    ServerOnDatabase first(Settings());
    ASSERT_TRUE(first.Started());
    for (const std::string& lamp : lamps) ASSERT_TRUE(first.WaitForDevice(lamp));

    auto preview = Fetch(first.Port(), "GET", "/resolve?match=hue%3Ab1%3A*");
    ASSERT_EQ(preview.status, 200);
    EXPECT_EQ(json::parse(preview.body), json({{"valid", true}, {"devices", lamps}}));
    ASSERT_EQ(first.Command(kUiGradient).status, 200);
    json state;
    ASSERT_TRUE(WaitUntil([&] {
      state = first.State();
      const json gradient = assignmentFrom(state, "ui");
      return gradient.is_object() && gradient["deviceIds"] == json(lamps);
    })) << state.dump();
    EXPECT_EQ(assignmentFrom(state, "ui")["match"], "hue:b1:*");

    for (const char* command :
         {R"({"updateScript":{"name":"glow","lines":[{"assign":{"match":"*","effect":)"
          R"({"manual":{"power":true,"temperature":null,"intensity":0.3,"color":null}}}}]}})",
          R"({"executeScript":{"name":"glow","match":"hue:b1:3"}})"}) {
      ASSERT_EQ(first.Command(command).status, 200) << command;
    }
    // The script runs on its own service: the release must come after its assignment took the
    // lamp, or the gradient would be narrowed to a lamp it is about to lose.
    ASSERT_TRUE(WaitUntil([&] {
      state = first.State();
      return assignmentFrom(state, "script:glow").is_object();
    })) << state.dump();
    for (const char* command :
         {R"({"unassign":{"match":"hue:b1:2"}})",
          R"({"setVariable":{"scope":"global","key":"mode","value":"away"}})"}) {
      ASSERT_EQ(first.Command(command).status, 200) << command;
    }
    ASSERT_TRUE(WaitUntil([&] {
      state = first.State();
      const json gradient = assignmentFrom(state, "ui");
      const json& released = state["devices"]["hue:b1:2"];
      return gradient.is_object() && gradient["deviceIds"] == json({"hue:b1:1", "", ""}) &&
             assignmentFrom(state, "script:glow").is_object() && released["assignment"].is_null() &&
             released["desiredState"] == nothingAsked &&
             state["variables"] == json::parse(R"({"global": {"mode": "away"}})");
    })) << state.dump();
    EXPECT_EQ(assignmentFrom(state, "ui")["match"], "hue:b1:1");
    EXPECT_EQ(assignmentFrom(state, "script:glow")["deviceIds"], json({"hue:b1:3"}));

    ASSERT_TRUE(WaitUntil([&] {
      auto origins = queries->ListDeviceAssignmentOrigins(Context::Background());
      auto variables = queries->ListScriptVariables(Context::Background());
      auto stored = queries->ListDeviceAssignments(Context::Background());
      return origins && origins->size() == 2 && variables && variables->size() == 1 && stored &&
             stored->size() == 2 && stored->front().Match == "hue:b1:1";
    })) << first.Output();
    first.Process().Signal(SIGTERM);
    ASSERT_EQ(first.Process().WaitForExit(kGenerous), 0);
  }

  ServerOnDatabase second(Settings());
  ASSERT_TRUE(second.Started());
  json state;
  EXPECT_TRUE(WaitUntil([&] {
    state = second.State();
    const json gradient = assignmentFrom(state, "ui");
    const json script = assignmentFrom(state, "script:glow");
    return gradient.is_object() && gradient["deviceIds"] == json({"hue:b1:1"}) &&
           script.is_object() && script["deviceIds"] == json({"hue:b1:3"}) &&
           state["variables"] == json::parse(R"({"global": {"mode": "away"}})");
  })) << state.dump();
  EXPECT_TRUE(state["devices"]["hue:b1:2"]["assignment"].is_null()) << "released for good";
}

}  // namespace
}  // namespace quorbel::testsupport
