/*
 * Checks how a Health value becomes an HTTP status and a JSON body. The first test feeds a table
 * of cases to HealthStatus and HealthJson side by side, so the number and the "status" word must
 * agree; the second compares a whole body and then one whose times are not set.
 */
#include "services/httpapiv1/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::httpapiv1 {
namespace {

using namespace std::chrono_literals;

TEST(HealthTest, UnhealthyWhileTheBusDoesNotRunOrTheDatabaseIsAwayForMoreThanAMinute) {
  struct Case {
    std::string_view bus;
    bool reachable;
    std::chrono::steady_clock::duration away;
    int status;
  } cases[] = {
      {"running", true, 0s, 200},   {"running", false, 30s, 200}, {"running", false, 60s, 200},
      {"running", false, 61s, 503}, {"starting", true, 0s, 503},  {"stopping", true, 0s, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bus << " reachable " << c.reachable << " away "
                                      << std::chrono::duration<double>(c.away).count());
    Health health;
    health.bus = c.bus;
    health.database.reachable = c.reachable;
    health.database.unreachableFor = c.away;
    EXPECT_EQ(HealthStatus(health), c.status);
    EXPECT_EQ(nlohmann::json::parse(HealthJson(health))["status"],
              c.status == 200 ? "ok" : "unhealthy");
  }
}

TEST(HealthTest, SaysWhatItFound) {
  Health health;
  health.bus = "running";
  // Ten seconds away is within the minute, so the status stays "ok" although the database is not
  // reachable. The body carries the two points in time and not the 10s.
  health.database = {false, std::chrono::sys_days{std::chrono::December / 20 / 2026} + 5h,
                     std::chrono::sys_days{std::chrono::December / 20 / 2026} + 6h, 10s};
  health.hubsConnected = 3;
  health.hubsFailed = 1;
  EXPECT_EQ(nlohmann::json::parse(HealthJson(health)),
            nlohmann::json::parse(R"({"status": "ok", "bus": "running",
              "database": {"reachable": false, "lastWrite": "2026-12-20T05:00:00Z",
                           "unreachableSince": "2026-12-20T06:00:00Z"},
              "hubs": {"connected": 3, "failed": 1}})"));
  // Resets both times. As fresh is const, its operator[] cannot add a missing key, so the body has
  // to carry both keys.
  health.database = {};
  const auto fresh = nlohmann::json::parse(HealthJson(health));
  EXPECT_TRUE(fresh["database"]["lastWrite"].is_null());
  EXPECT_TRUE(fresh["database"]["unreachableSince"].is_null());
}

}  // namespace
}  // namespace quorbel::httpapiv1
