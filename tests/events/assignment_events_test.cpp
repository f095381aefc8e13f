#include "events/assignment_events.h"

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "internal/jsontools/round_trip.h"

namespace quorbel::events {
namespace {

constexpr const char* kID = "5f0c6a1e-7d2b-4c3a-9e8f-0a1b2c3d4e5f";

platform::Uuid id() { return *platform::Uuid::Parse(kID); }

TEST(AssignmentEvents, Descriptions) {
  auto effect = std::make_shared<effects::Manual>();
  effect->Power = true;
  AssignmentCreated created;
  created.ID = id();
  created.Match = "hue:**";
  created.Effect = effect;
  AssignmentRemoved removed;
  removed.ID = id();
  AssignmentVariables variables;
  variables.ID = id();
  variables.Map = {{"temp", 21.5}, {"level", 0.5}};
  AssignmentVariables unnamed = variables;
  unnamed.Map = {{"", 1}, {"level", 0.5}};
  DeviceAssigned assigned;
  assigned.DeviceID = "hue:b:1";
  DeviceAssigned unassigned = assigned;
  assigned.AssignmentID = id();

  struct Case {
    const Event& event;
    std::string text;
  };
  const Case cases[] = {
      {created, fmt::format("AssignmentCreated(id={}, match=hue:**, effect={})", kID,
                            effect->EffectDescription())},
      {removed, fmt::format("AssignmentRemoved(id={})", kID)},
      {variables, fmt::format("AssignmentVariables(id={}, keys=[level,temp])", kID)},
      {unnamed, fmt::format("AssignmentVariables(id={}, keys=[,level])", kID)},
      {assigned, fmt::format("DeviceAssigned(device=hue:b:1, {})", kID)},
      {unassigned, "DeviceAssigned(device=hue:b:1, <nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.EventDescription(), c.text);
  EXPECT_EQ(variables.VerboseKey(), "AssignmentVariables");
}

TEST(AssignmentEvents, DeviceAssignedJsonWritesAnAbsentAssignmentAsNull) {
  DeviceAssigned event;
  event.DeviceID = "hue:b:1";
  jsontest::ExpectJsonRoundTrip(event, R"({"deviceId": "hue:b:1", "assignmentId": null})");
  event.AssignmentID = id();
  jsontest::ExpectJsonRoundTrip(
      event, fmt::format(R"({{"deviceId": "hue:b:1", "assignmentId": "{}"}})", kID).c_str());
  EXPECT_FALSE(
      FromJson(nlohmann::json::parse(R"({"assignmentId": "not-a-uuid"})"), event).has_value());
}

}  // namespace
}  // namespace quorbel::events
