#include "platform/periodic_timer.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimer, TicksUntilStoppedAndStartsOnlyOnce) {
  PeriodicTimer timer(1ms, Context::Background());
  std::atomic<int> ticks{0};
  ASSERT_TRUE(timer.Start([&] { ++ticks; }));
  EXPECT_FALSE(timer.Start([] {})) << "one thread per timer";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks >= 5; }));
  timer.Stop();
  timer.Stop();
  EXPECT_FALSE(timer.Start([] {})) << "a stopped timer stays stopped";
}

TEST(PeriodicTimer, EndsWithItsContext) {
  auto [context, cancel] = WithCancel(Context::Background());
  PeriodicTimer timer(1ms, context);
  // The tick function lives as long as the thread that calls it.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<int> ticks{0};
  ASSERT_TRUE(timer.Start([&ticks, alive = std::move(alive)] { ++ticks; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks >= 1; }));
  cancel();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.expired(); }));
}

TEST(PeriodicTimer, AContextThatHasEndedStopsAtOnce) {
  auto [context, cancel] = WithCancel(Context::Background());
  cancel();
  PeriodicTimer timer(1h, context);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  ASSERT_TRUE(timer.Start([alive = std::move(alive)] {}));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.expired(); })) << "no hour-long wait";
}

}  // namespace
}  // namespace quorbel::platform
