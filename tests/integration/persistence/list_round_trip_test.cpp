// Absent and empty lists, seen from a client: what it sends as null (or leaves out) comes back as
// null, and what it sends as [] comes back as [], in the answer to POST "/command", in the patches
// of "/subscribe", in GET "/state" and, for what is stored, after a restart.
#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/persistence/on_test_database.h"
#include "support/server_on_database.h"
#include "support/test_client.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using nlohmann::json;
using platform::Context;
using Pointer = json::json_pointer;

// A value a case looks for in a snapshot or in one patch; nothing when it is not there.
using Find = std::function<std::optional<json>(const json&)>;

struct Case {
  std::string name;
  json command;
  Pointer inAnswer;
  json expected;
  Find inPatch{};       // empty: the case makes no patch
  Find inState{};       // empty: the case leaves nothing in the snapshot
  bool stored = false;  // also found in the snapshot after a restart
};

std::optional<json> at(const json& value, const Pointer& pointer) {
  if (!value.contains(pointer)) return std::nullopt;
  return value.at(pointer);
}

// Each effect kind with a list of states given as [] and as null (one of them left out), on a
// lamp of its own; a member of each effect tells its patch from the others'.
std::vector<Case> effectCases() {
  std::vector<Case> cases;
  int lamp = 0;
  for (const char* kind : {"solid", "gradient", "pattern", "random", "vrange"}) {
    for (const json& states : {json::array(), json(nullptr)}) {
      const std::string device = fmt::format("hue:b1:{}", ++lamp);
      json effect = {{"animationMs", 1000 + lamp}};
      const std::string marker = kind == std::string_view("vrange") ? "variable" : "animationMs";
      if (marker == "variable") effect = {{"variable", fmt::format("v{}", lamp)}};
      // Left out once: missing reads like null.
      if (!(states.is_null() && lamp == 2)) effect["states"] = states;
      const json tag = effect[marker];
      const Pointer statesIn = Pointer("/effect") / kind / "states";
      cases.push_back(Case{
          .name = fmt::format("{} states {}", kind, states.dump()),
          .command = {{"assign", {{"match", device}, {"effect", {{kind, effect}}}}}},
          .inAnswer = Pointer("/assign/effect") / kind / "states",
          .expected = states,
          .inPatch = [=](const json& patch) -> std::optional<json> {
            if (at(patch, Pointer("/assignment/effect") / kind / marker) != tag)
              return std::nullopt;
            return at(patch, Pointer("/assignment") / statesIn);
          },
          .inState = [=](const json& state) -> std::optional<json> {
            const auto assignment = at(state, Pointer("/devices") / device / "assignment");
            if (!assignment || !assignment->is_string()) return std::nullopt;
            return at(state, Pointer("/assignments") / assignment->get<std::string>() / statesIn);
          },
          .stored = true});
    }
  }
  return cases;
}

// Whether the snapshot holds something for every case that leaves a value in it (only those
// stored, for a snapshot after a restart): a lamp shows its assignment only once the enforcer has
// given it its place, after the assignment itself shows.
bool everyCaseShows(const json& state, const std::vector<Case>& cases, bool storedOnly) {
  return std::all_of(cases.begin(), cases.end(), [&](const Case& c) {
    return !c.inState || (storedOnly && !c.stored) || c.inState(state).has_value();
  });
}

Find scriptPatch(const std::string& name, const Pointer& pointer) {
  return [=](const json& patch) -> std::optional<json> {
    if (at(patch, Pointer("/script/Name")) != name) return std::nullopt;
    return at(patch, Pointer("/script/Lines") / pointer);
  };
}

Find scriptInState(const std::string& name, const Pointer& pointer) {
  return [=](const json& state) { return at(state, Pointer("/scripts") / name / pointer); };
}

Find triggerNamed(const std::string& name) {
  return [=](const json& trigger) -> std::optional<json> {
    if (at(trigger, Pointer("/name")) != name) return std::nullopt;
    return at(trigger, Pointer("/scriptPre"));
  };
}

std::vector<Case> scriptAndTriggerCases(const std::string& deletedTrigger) {
  const Pointer whole("");
  const Pointer selectThen("/0/select/then");
  const Find completed = triggerNamed("complete");
  return {
      {.name = "script without lines",
       .command = {{"updateScript", {{"name", "none"}}}},
       .inAnswer = Pointer("/updateScript/lines"),
       .expected = nullptr,
       .inPatch = scriptPatch("none", whole)},
      {.name = "script with no lines",
       .command = {{"updateScript", {{"name", "empty"}, {"lines", json::array()}}}},
       .inAnswer = Pointer("/updateScript/lines"),
       .expected = json::array(),
       .inPatch = scriptPatch("empty", whole)},
      {.name = "select without then",
       .command = {{"updateScript",
                    {{"name", "bare"}, {"lines", {{{"select", {{"match", "hue:**"}}}}}}}}},
       .inAnswer = Pointer("/updateScript/lines") / selectThen,
       .expected = nullptr,
       .inPatch = scriptPatch("bare", selectThen),
       .inState = scriptInState("bare", selectThen),
       .stored = true},
      {.name = "select with no lines",
       .command = {{"updateScript",
                    {{"name", "hollow"},
                     {"lines", {{{"select", {{"match", "hue:**"}, {"then", json::array()}}}}}}}}},
       .inAnswer = Pointer("/updateScript/lines") / selectThen,
       .expected = json::array(),
       .inPatch = scriptPatch("hollow", selectThen),
       .inState = scriptInState("hollow", selectThen),
       .stored = true},
      {.name = "a sent trigger is completed",
       .command = {{"updateTrigger", {{"name", "complete"}}}},
       .inAnswer = Pointer("/updateTrigger/scriptPre"),
       .expected = json::array(),
       .inPatch = [=](const json& patch) -> std::optional<json> {
         if (!patch.contains("trigger")) return std::nullopt;
         return completed(patch.at("trigger"));
       },
       .inState = [=](const json& state) -> std::optional<json> {
         for (const auto& [id, trigger] : state.at("triggers").items()) {
           if (auto found = completed(trigger)) return found;
         }
         return std::nullopt;
       },
       .stored = true},
      {.name = "a trigger that is not sent is not",
       .command = {{"assign",
                    {{"match", "nothing:here"}, {"effect", {{"manual", json::object()}}}}},
                   {"updateTrigger", {{"name", "unsent"}}}},
       .inAnswer = Pointer("/updateTrigger/scriptPre"),
       .expected = nullptr},
      {.name = "a deleted trigger's patch has only its ID",
       .command = {{"deleteTrigger", {{"id", deletedTrigger}}}},
       .inAnswer = Pointer("/deleteTrigger/id"),
       .expected = deletedTrigger,
       .inPatch = [=](const json& patch) -> std::optional<json> {
         if (at(patch, Pointer("/trigger/delete")) != true) return std::nullopt;
         const json& trigger = patch.at("trigger");
         return json{trigger.at("id"), trigger.at("scriptPre"), trigger.at("scriptPost")};
       }},
  };
}

// The value a case expects in a patch; the deletion case checks its lists along with its ID.
json expectedInPatch(const Case& c) {
  if (c.command.contains("deleteTrigger")) return json{c.expected, nullptr, nullptr};
  return c.expected;
}

using ListRoundTrip = OnTestDatabase;

TEST_F(ListRoundTrip, AbsentAndEmptyListsComeBackAsTheyWereSent) {
  if (!queries) return;
  for (int lamp = 1; lamp <= 10; ++lamp) {
    const std::string id = fmt::format("hue:b1:{}", lamp);
    ASSERT_TRUE(queries->ReplaceDeviceInfo(Context::Background(), id, "hardware_state",
                                           StoredHardwareState(id, "Lamp")));
  }
  std::vector<Case> cases = effectCases();
  std::string deletedTrigger;
  {
    ServerOnDatabase server(Settings());
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(server.WaitForDevice("hue:b1:10"));
    const HttpReply made = server.Command(R"({"updateTrigger":{"name":"deleted"}})");
    ASSERT_EQ(made.status, 200);
    deletedTrigger = json::parse(made.body)["updateTrigger"]["id"];
    for (Case& c : scriptAndTriggerCases(deletedTrigger)) cases.push_back(std::move(c));

    WebSocketClient patches(server.Port(), "/subscribe");
    ASSERT_TRUE(patches.Connected());
    for (const Case& c : cases) {
      const HttpReply answer = server.Command(c.command.dump());
      ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
      EXPECT_EQ(at(json::parse(answer.body), c.inAnswer), c.expected) << c.name << ": answer";
    }

    std::vector<bool> patched(cases.size(), false);
    auto allPatched = [&] {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].inPatch && !patched[i]) return false;
      }
      return true;
    };
    while (!allPatched()) {
      const std::optional<std::string> message = patches.Read();
      ASSERT_TRUE(message) << "the patches of some cases never came";
      for (const json& patch : json::parse(*message)) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          if (!cases[i].inPatch) continue;
          if (auto found = cases[i].inPatch(patch)) {
            EXPECT_EQ(*found, expectedInPatch(cases[i])) << cases[i].name << ": patch";
            patched[i] = true;
          }
        }
      }
    }

    json state;
    ASSERT_TRUE(WaitUntil([&] {
      state = server.State();
      return state["triggers"].size() == 1 && state["scripts"].size() == 2 &&
             everyCaseShows(state, cases, false);
    })) << state.dump();
    for (const Case& c : cases) {
      if (c.inState) {
        EXPECT_EQ(c.inState(state), c.expected) << c.name << ": GET /state";
      }
    }
    // Everything stored before the stop: the server exits at once on a signal.
    ASSERT_TRUE(WaitUntil([&] {
      auto assignments = queries->ListDeviceAssignments(Context::Background());
      auto scripts = queries->ListScripts(Context::Background());
      auto triggers = queries->ListScriptTriggers(Context::Background());
      return assignments && assignments->size() == 10 && scripts && scripts->size() == 2 &&
             triggers && triggers->size() == 1;
    }));
    server.Process().Signal(SIGTERM);
    ASSERT_EQ(server.Process().WaitForExit(kGenerous), 0);
  }

  ServerOnDatabase restarted(Settings());
  ASSERT_TRUE(restarted.Started());
  json state;
  ASSERT_TRUE(WaitUntil([&] {
    state = restarted.State();
    return state.is_object() && state["assignments"].size() == 10 &&
           state["triggers"].size() == 1 && state["scripts"].size() == 2 &&
           everyCaseShows(state, cases, true);
  })) << state.dump();
  for (const Case& c : cases) {
    if (c.stored) {
      EXPECT_EQ(c.inState(state), c.expected) << c.name << ": after a restart";
    }
  }
}

}  // namespace
}  // namespace quorbel::testsupport
