#include "services/ticker.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "events/started.h"
#include "events/trigger_events.h"
#include "support/bus_recorder.h"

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

// Time events on a real bus, recorded until a `Started` marker shows that all have arrived.
class TickerServiceTest : public ::testing::Test {
 protected:
  // Every Time event sent before the call and after the one before.
  std::vector<ClockTime> recorded() {
    bus.RunEvent(std::make_shared<events::Started>());
    const std::size_t from = read;
    if (!recorder->AwaitNext<events::Started>(read)) return {};
    std::vector<ClockTime> times;
    for (const auto& message : recorder->Messages(from, read - 1)) {
      if (auto time = message.As<events::Time>()) times.push_back({time->Hour, time->Minute});
    }
    return times;
  }

  std::optional<ClockTime> waitForFirst() {
    auto time = recorder->Await<events::Time>();
    if (!time) return std::nullopt;
    return ClockTime{time->Hour, time->Minute};
  }

  EventBus bus{EventBusOptions{.showVerboseEvents = false, .output = {[](auto) {}, [](auto) {}}}};
  std::shared_ptr<testsupport::BusRecorder> recorder = testsupport::BusRecorder::Join(bus);
  std::size_t read = 0;  // the recorder's position after the last marker
};

// Starts at a given local time; each sleep moves it on by what was asked plus the next drift,
// and once the drifts are used up the clock reports the end of the context.
class ScriptedClock final : public WallClock {
 public:
  ScriptedClock(std::chrono::system_clock::time_point start,
                std::vector<std::chrono::milliseconds> drifts)
      : now(start), drifts(std::move(drifts)) {}

  std::chrono::system_clock::time_point Now() override { return now; }
  bool Sleep(const platform::Context&, std::chrono::nanoseconds duration) override {
    if (next == drifts.size()) return true;
    now +=
        std::chrono::duration_cast<std::chrono::system_clock::duration>(duration + drifts[next++]);
    return false;
  }

 private:
  std::chrono::system_clock::time_point now;
  std::vector<std::chrono::milliseconds> drifts;
  std::size_t next = 0;
};

TEST_F(TickerServiceTest, EmitsEachWholeMinuteOnce) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point start;
    std::vector<milliseconds> drifts;
    std::vector<ClockTime> expected;
  };
  const std::vector<Case> cases = {
      {"mid-minute start",
       localTime(10, 15, 30),
       {milliseconds(0), milliseconds(0), milliseconds(0)},
       {{10, 15}, {10, 16}, {10, 17}, {10, 18}}},
      {"start on the minute", localTime(10, 15, 0), {milliseconds(0)}, {{10, 15}, {10, 16}}},
      {"early wake-up",
       localTime(10, 15, 30),
       {milliseconds(-1), milliseconds(0)},
       {{10, 15}, {10, 16}}},
      {"late wake-up",
       localTime(10, 15, 30),
       {milliseconds(200), milliseconds(0)},
       {{10, 15}, {10, 16}, {10, 17}}},
      {"clock set back within the minute",
       localTime(10, 15, 30),
       {milliseconds(0), milliseconds(-30000), milliseconds(0)},
       {{10, 15}, {10, 16}, {10, 17}}},
      {"clock set forward",
       localTime(10, 15, 30),
       {milliseconds(0), milliseconds(3600000)},
       {{10, 15}, {10, 16}, {11, 17}}},
      {"midnight", localTime(23, 59, 30), {milliseconds(0)}, {{23, 59}, {0, 0}}},
  };
  for (const auto& [name, start, drifts, expected] : cases) {
    ScriptedClock clock(start, drifts);
    {
      TickerService ticker(platform::Context::Background(), clock);
      ticker.HandleEvent(&bus, std::make_shared<events::Started>());
    }
    EXPECT_EQ(recorded(), expected) << name;
  }
}

TEST_F(TickerServiceTest, EmitsTheCurrentMinuteOnStarted) {
  const auto parent = platform::WithCancel(platform::Context::Background());
  TickerService ticker(parent.context);
  const ClockTime before = LocalClockTime(std::chrono::system_clock::now());
  ticker.HandleEvent(&bus, std::make_shared<events::Started>());
  ticker.HandleEvent(&bus, std::make_shared<events::Started>());
  const std::optional<ClockTime> first = waitForFirst();
  ASSERT_TRUE(first.has_value());
  const ClockTime after = LocalClockTime(std::chrono::system_clock::now());
  EXPECT_TRUE(*first == before || *first == after) << first->Hour << ":" << first->Minute;
  // Ending the context ends the thread; the destructor then only joins it.
  parent.cancel();
}

}  // namespace
}  // namespace quorbel::services
