/*
 * Checks how events become entries of a short list of recent happenings. RecentEventOf turns a log
 * or a device failure into an entry, or gives nothing for an event such as a removed assignment,
 * and RecentEvents keeps the latest entries up to its room.
 */
#include "services/httpapiv1/recent_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/assignment_events.h"
#include "events/device_events.h"

namespace quorbel::httpapiv1 {
namespace {

// 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the text the JSON must show.
const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(RecentEvents, KeepsLogsAndFailuresNewestFirstWithinTheirRoom) {
  auto log =
      RecentEventOf(events::Log("hue:h", "info", "connecting_device", "Connecting..."), kTime);
  ASSERT_TRUE(log);
  EXPECT_EQ(ToJson(*log), nlohmann::json::parse(R"({"time": "2023-11-14T22:13:20Z",
      "id": "hue:h", "level": "info", "code": "connecting_device", "message": "Connecting..."})"));
  auto failed = RecentEventOf(events::DeviceFailed("hue:h", "Run failed: no answer"), kTime);
  ASSERT_TRUE(failed);
  EXPECT_EQ(ToJson(*failed)["level"], "error");
  EXPECT_EQ(ToJson(*failed)["code"], "device_failed");
  EXPECT_EQ(ToJson(*failed)["message"], "Run failed: no answer");
  EXPECT_FALSE(RecentEventOf(events::AssignmentRemoved(), kTime));

  // With room for 3, adding "0" to "4" pushes out "0" and "1"; asking for 10 then gives the three
  // that are left.
  RecentEvents recent(3);
  for (int i = 0; i < 5; ++i) {
    recent.Add({kTime, "", "info", "c", std::to_string(i)});
  }
  std::vector<std::string> messages;
  for (const auto& event : recent.Newest(10)) messages.push_back(event.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"4", "3", "2"}));
  EXPECT_EQ(recent.Newest(1).at(0).Message, "4");
  EXPECT_TRUE(recent.Newest(0).empty());
}

}  // namespace
}  // namespace quorbel::httpapiv1
