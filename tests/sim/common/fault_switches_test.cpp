/*
 * Checks the switches that make a simulated hub misbehave. Update() edits the current faults,
 * For() tells which of them hit a request, and WaitBeforeAnswer() blocks for a stall or latency
 * and returns whether the request is still to be answered.
 */
#include "sim/common/fault_switches.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace quorbel::sim {
namespace {

using namespace std::chrono_literals;
using platform::Context;

using testsupport::kGenerous;

TEST(FaultSwitchesTest, RequestFaultsApplyWithinTheirScope) {
  FaultSwitches switches;
  EXPECT_FALSE(switches.For("GET", "/").errorStatus) << "all off at first";
  switches.Update([](Faults& faults) {
    faults.refuseConnections = true;
    faults.errorStatus = 503;
    // The scope limits errorStatus to PUT requests but leaves refuseConnections alone, which the
    // GET below still sees.
    faults.appliesTo = [](std::string_view method, std::string_view) { return method == "PUT"; };
  });
  EXPECT_EQ(switches.For("PUT", "/light").errorStatus, 503);
  EXPECT_FALSE(switches.For("GET", "/light").errorStatus);
  EXPECT_TRUE(switches.For("GET", "/light").refuseConnections);
  EXPECT_TRUE(switches.RefusesConnections());
  switches.Reset();
  EXPECT_FALSE(switches.RefusesConnections());
  EXPECT_FALSE(switches.For("PUT", "/light").errorStatus);
}

TEST(FaultSwitchesTest, AStallHoldsRequestsUntilItIsLifted) {
  FaultSwitches switches;
  switches.Update([](Faults& faults) { faults.stall = true; });
  // The call blocks while the stall lasts, so it runs on a thread of its own and the test can lift
  // the stall meanwhile.
  auto held = std::async(std::launch::async, [&] {
    return switches.WaitBeforeAnswer("GET", "/eventstream", Context::Background());
  });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  switches.Update([](Faults& faults) { faults.stall = false; });
  ASSERT_EQ(held.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(held.get()) << "answered once released";
}

TEST(FaultSwitchesTest, AStoppingHubEndsStallsAndLatencyUnanswered) {
  // With stall set, both faults are on; without it, the hour of latency alone must hold the
  // request and end on cancellation.
  for (const bool stall : {true, false}) {
    SCOPED_TRACE(stall ? "stall" : "latency");
    FaultSwitches switches;
    switches.Update([&](Faults& faults) {
      faults.stall = stall;
      faults.latency = std::chrono::hours(1);
    });
    auto [stop, cancel] = platform::WithCancel(Context::Background());
    auto held =
        std::async(std::launch::async, [&] { return switches.WaitBeforeAnswer("GET", "/", stop); });
    EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(held.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(held.get());
  }
}

TEST(FaultSwitchesTest, LatencyDelaysOnlyTheRequestsInScope) {
  FaultSwitches switches;
  switches.Update([](Faults& faults) {
    faults.latency = std::chrono::hours(1);
    faults.appliesTo = [](std::string_view, std::string_view target) { return target == "/slow"; };
  });
  // If the scope were ignored, this call would block for an hour.
  EXPECT_TRUE(switches.WaitBeforeAnswer("GET", "/fast", Context::Background()));
  // The timeout stands in for a stopping hub and ends the wait after 20 ms, so false shows that
  // the latency did apply.
  auto [stop, cancel] = platform::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(switches.WaitBeforeAnswer("GET", "/slow", stop));
}

}  // namespace
}  // namespace quorbel::sim
