// Forgetting a device over HTTP, seen from outside: the device and the devices behind it leave the
// snapshot, their assignments and the database, stay away while effects keep stepping, and do not
// come back after a restart.
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/persistence/on_test_database.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/server_on_database.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;
using ::testing::ElementsAre;

// A Nanoleaf controller with two panels, a second controller whose ID only begins like the
// first's, and a Hue lamp. One name for all, so that the resolver orders them by ID.
const std::vector<std::string> kDevices = {"nanoleaf:n1", "nanoleaf:n1:1", "nanoleaf:n1:2",
                                           "nanoleaf:n10:1", "hue:b1:1"};
// The controller that is forgotten and the panels whose IDs extend its own with a colon.
// nanoleaf:n10:1 also begins with "nanoleaf:n1" but is left out, so a removal by bare prefix would
// take one device too many and fail the test.
const std::set<std::string> kForgotten = {"nanoleaf:n1", "nanoleaf:n1:1", "nanoleaf:n1:2"};

// Two overloads, so that idsOf can read rows keyed by a plain string as well as rows keyed by a
// Uuid.
std::string idText(const std::string& id) { return id; }
std::string idText(const platform::Uuid& id) { return id.String(); }

// Several rows of one device collapse into one ID. A failed query gives an empty set, just like an
// empty table, so callers wait for a set or size that is not empty; waiting for "no rows" would
// also pass on an error.
template <typename Rows>
std::set<std::string> idsOf(const Result<Rows>& rows) {
  std::set<std::string> ids;
  if (rows) {
    for (const auto& row : *rows) ids.insert(idText(row.ID));
  }
  return ids;
}

// The snapshot must already have "devices": operator[] on a const json does not add a missing key.
bool holdsForgotten(const nlohmann::json& state) {
  for (const auto& [id, device] : state["devices"].items()) {
    if (kForgotten.contains(id)) return true;
  }
  return false;
}

// The assignment whose effect has the given kind, or null.
nlohmann::json assignmentOf(const nlohmann::json& state, const std::string& kind) {
  // The first match is enough, since the test assigns each effect kind only once.
  for (const auto& [id, assignment] : state["assignments"].items()) {
    if (assignment["effect"].contains(kind)) return assignment;
  }
  return nullptr;
}

using Forgetting = OnTestDatabase;

TEST_F(Forgetting, AControllerGoesWithItsPanelsEverywhereAndForGood) {
  if (!queries) return;
  const DatabaseSettings& settings = Settings();
  const Context& background = Context::Background();
  for (const std::string& id : kDevices) {
    ASSERT_TRUE(queries->ReplaceDeviceInfo(background, id, "hardware_state",
                                           StoredHardwareState(id, "Light")));
    // A second row per device. Because idsOf merges rows by ID, a device leaves the set read from
    // the database only when both of its rows are gone.
    ASSERT_TRUE(queries->ReplaceDeviceInfo(background, id, "hardware_metadata",
                                           nlohmann::json{{"id", id}, {"stale", true}}.dump()));
  }
  for (const char* id : {"hue:b1:1", "nanoleaf:n10:1", "nanoleaf:n1:1"})
    ASSERT_TRUE(queries->InsertDeviceAlias(background, id, "quorbel:room:Hall"));
  // This panel is the only device under its tag, so forgetting it empties a whole assignment,
  // while the one on the room merely loses a place.
  ASSERT_TRUE(queries->InsertDeviceAlias(background, "nanoleaf:n1:2", "quorbel:tag:alone"));
  ASSERT_TRUE(queries->InsertDeviceAlias(background, "nanoleaf:n1", "quorbel:icon:controller"));

  ServerOnDatabase first(settings);
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(WaitUntil([&] {
    const nlohmann::json state = first.State();
    // The order of the conditions matters: the device count is checked before a device is looked
    // up by key in the const snapshot.
    return state.is_object() && state["devices"].size() == kDevices.size() &&
           state["devices"]["nanoleaf:n1:2"]["aliases"].size() == 2;
  })) << first.State().dump();
  // Three stops over three places: every step changes every device's state.
  ASSERT_EQ(first
                .Command(R"({"assign":{"match":"quorbel:room:Hall","effect":{"gradient":{)"
                         R"("states":[{"intensity":0.2},{"intensity":0.5},{"intensity":0.8}],)"
                         R"("animationMs":100}}}})")
                .status,
            200);
  ASSERT_EQ(first
                .Command(R"({"assign":{"match":"quorbel:tag:alone","effect":{"solid":{)"
                         R"("states":[{"intensity":0.2},{"intensity":0.8}],"animationMs":100}}}})")
                .status,
            200);
  nlohmann::json state;
  // Both effects must have reached their devices before the forgetting, or it would not be tested
  // against running effects.
  ASSERT_TRUE(WaitUntil([&] {
    state = first.State();
    return state["assignments"].size() == 2 && !assignmentOf(state, "gradient").is_null() &&
           assignmentOf(state, "gradient")["deviceIds"].size() == 3 &&
           !state["devices"]["nanoleaf:n1:2"]["desiredState"].is_null();
  })) << state.dump();
  // The ID follows this one assignment through the forgetting and the restart.
  const std::string gradientID = assignmentOf(state, "gradient")["id"];
  // With equal names the IDs decide, and '0' sorts before ':', so nanoleaf:n10:1 comes ahead of
  // nanoleaf:n1:1 and the panel to be forgotten holds the last place.
  EXPECT_EQ(assignmentOf(state, "gradient")["deviceIds"],
            nlohmann::json({"hue:b1:1", "nanoleaf:n10:1", "nanoleaf:n1:1"}));
  // Both rows are stored before the forgetting, so the later wait for a single row sees a deletion
  // and not an insert that is still due.
  ASSERT_TRUE(
      WaitUntil([&] { return idsOf(queries->ListDeviceAssignments(background)).size() == 2; }));

  ASSERT_EQ(first.Command(R"({"forgetDevice":{"id":"nanoleaf:n1"}})").status, 200);
  ASSERT_TRUE(WaitUntil([&] {
    state = first.State();
    return !holdsForgotten(state) && state["assignments"].size() == 1;
  })) << state.dump();
  const nlohmann::json gradient = state["assignments"][gradientID];
  EXPECT_EQ(gradient["deviceIds"], nlohmann::json({"hue:b1:1", "nanoleaf:n10:1", ""}))
      << "the forgotten panel's place is blanked, the others keep theirs";

  // The effect goes on stepping; none of its steps brings a forgotten device back.
  std::string lastStep = state["devices"]["hue:b1:1"]["desiredState"].dump();
  int steps = 0;
  ASSERT_TRUE(WaitUntil([&] {
    state = first.State();
    EXPECT_FALSE(holdsForgotten(state)) << state.dump();
    // The whole assignment is compared, so the blank place must also stay blank while the effect
    // steps.
    EXPECT_EQ(state["assignments"][gradientID], gradient);
    const std::string step = state["devices"]["hue:b1:1"]["desiredState"].dump();
    // Counts changes between two polls. Steps that fall between polls are missed, so four counted
    // means at least four made.
    if (step != lastStep) ++steps;
    lastStep = step;
    // A returned device ends the wait early; the expectation above has already recorded the
    // failure.
    return steps >= 4 || holdsForgotten(state);
  }));

  // The rows go as the database's writer gets to them.
  const std::set<std::string> kept = {"hue:b1:1", "nanoleaf:n10:1"};
  // Equality with the kept IDs checks both directions: the forgotten rows are gone and those of
  // nanoleaf:n10:1 are still there.
  EXPECT_TRUE(WaitUntil([&] { return idsOf(queries->ListDeviceInfos(background)) == kept; }))
      << fmt::format("{}", fmt::join(idsOf(queries->ListDeviceInfos(background)), ", "));
  EXPECT_TRUE(WaitUntil([&] { return idsOf(queries->ListDeviceAliases(background)) == kept; }))
      << fmt::format("{}", fmt::join(idsOf(queries->ListDeviceAliases(background)), ", "));
  EXPECT_TRUE(WaitUntil([&] {
    return idsOf(queries->ListDeviceAssignments(background)).size() == 1;
  })) << "the emptied assignment is no longer stored";
  first.Process().Signal(SIGTERM);
  // The first server has exited before the second starts, so what the second shows comes from the
  // database and not from a process still writing to it.
  ASSERT_EQ(first.Process().WaitForExit(kGenerous), 0);

  ServerOnDatabase second(settings);
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(WaitUntil([&] {
    state = second.State();
    return state.is_object() && state["devices"].size() == 2 &&
           state["assignments"].contains(gradientID) &&
           state["assignments"][gradientID]["deviceIds"].size() == 2;
  })) << state.dump();
  // The blank place does not survive the restart: three entries before the stop, the last one
  // empty, become two.
  EXPECT_THAT(state["assignments"][gradientID]["deviceIds"],
              ElementsAre("hue:b1:1", "nanoleaf:n10:1"));
  EXPECT_EQ(state["assignments"].size(), 1u);
}

}  // namespace
}  // namespace quorbel::testsupport
