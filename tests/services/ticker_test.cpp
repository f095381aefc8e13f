#include "services/ticker.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "events/started.h"
#include "events/trigger_events.h"

namespace quorbel::services {
namespace {

std::chrono::system_clock::time_point localTime(int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 20;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(LocalClockTimeTest, ReadsTheLocalZone) {
  EXPECT_EQ(LocalClockTime(localTime(10, 15, 30)), (ClockTime{10, 15}));
  EXPECT_EQ(LocalClockTime(localTime(0, 0, 0)), (ClockTime{0, 0}));
  EXPECT_EQ(LocalClockTime(localTime(23, 59, 59) + std::chrono::milliseconds(999)),
            (ClockTime{23, 59}));
}

TEST(TickerServiceTest, EmitsTheCurrentMinuteOnStarted) {
  EventBus bus{EventBusOptions{.showVerboseEvents = false, .output = {[](auto) {}, [](auto) {}}}};
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<ClockTime> first;  // guarded by mu
  bus.JoinCallback([&](const EventPtr& event) {
    const auto* time = As<events::Time>(event);
    if (time == nullptr) return true;
    std::lock_guard lock(mu);
    if (!first) first = ClockTime{time->Hour, time->Minute};
    arrived.notify_all();
    return true;
  });

  const auto parent = platform::WithCancel(platform::Context::Background());
  {
    TickerService ticker(parent.context);
    const ClockTime before = LocalClockTime(std::chrono::system_clock::now());
    ticker.HandleEvent(&bus, std::make_shared<events::Started>());
    ticker.HandleEvent(&bus, std::make_shared<events::Started>());
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return first.has_value(); }));
    const ClockTime after = LocalClockTime(std::chrono::system_clock::now());
    EXPECT_TRUE(*first == before || *first == after) << first->Hour << ":" << first->Minute;
    // Ending the context ends the thread; the destructor then only joins it.
    parent.cancel();
  }
}

}  // namespace
}  // namespace quorbel::services
