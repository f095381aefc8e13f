#include "services/hub/send_budget.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorbel::hub {
namespace {

using namespace std::chrono_literals;

class RequestBudgetTest : public testing::Test {
 protected:
  void advance(Clock::duration step) { at += step; }

  Clock::time_point at = Clock::time_point(1h);
  RequestBudget budget{3, [this] { return at; }};
};

TEST_F(RequestBudgetTest, NoSecondHoldsMoreThanTheRate) {
  EXPECT_TRUE(budget.TryAcquire());
  advance(100ms);
  EXPECT_TRUE(budget.TryAcquire());
  EXPECT_TRUE(budget.TryAcquire());
  EXPECT_FALSE(budget.TryAcquire());
  // The first request leaves the window a second after it went.
  EXPECT_EQ(budget.NextFree(), Clock::time_point(1h) + 1s);
  advance(900ms);
  EXPECT_TRUE(budget.TryAcquire());
  EXPECT_FALSE(budget.TryAcquire());
}

TEST_F(RequestBudgetTest, AMarginKeepsEachRequestCountedLongerThanASecond) {
  RequestBudget withMargin{1, [this] { return at; }, 50ms};
  EXPECT_TRUE(withMargin.TryAcquire());
  advance(1s);
  EXPECT_FALSE(withMargin.TryAcquire());
  EXPECT_EQ(withMargin.NextFree(), at + 50ms);
}

TEST_F(RequestBudgetTest, RefusalsPauseEveryRequestForRetryAfterOrAGrowingBackoff) {
  budget.Refused(5s);
  EXPECT_FALSE(budget.TryAcquire());
  EXPECT_EQ(budget.NextFree(), at + 5s);
  advance(5s);
  EXPECT_TRUE(budget.TryAcquire());

  // Without Retry-After: 1 s, then 2 s, until an answer starts the pauses again.
  budget.Refused(std::nullopt);
  EXPECT_EQ(budget.NextFree(), at + 1s);
  advance(1s);
  budget.Refused(std::nullopt);
  EXPECT_EQ(budget.NextFree(), at + 2s);
  advance(2s);
  budget.Answered();
  budget.Refused(std::nullopt);
  EXPECT_EQ(budget.NextFree(), at + 1s);
  for (int i = 0; i < 10; ++i) budget.Refused(std::nullopt);
  EXPECT_LE(budget.NextFree(), at + RequestBudget::kLongestBackoff);
}

TEST(RequestBudget, AcquireWaitsForTheBudgetOrTheContext) {
  RequestBudget budget(1);
  EXPECT_TRUE(budget.Acquire(platform::Context::Background()));
  const platform::ContextWithCancel ended = platform::WithCancel(platform::Context::Background());
  ended.cancel();
  EXPECT_FALSE(budget.Acquire(ended.context));
  EXPECT_TRUE(budget.Acquire(platform::Context::Background()));
  EXPECT_EQ(budget.Waits(), 1u);
}

TEST(DueStates, APersonsChangeGoesFirstThenTheLongestWaiting) {
  const Clock::time_point t0 = Clock::time_point(1h);
  DueStates due;
  due.Due("c", Urgency::Animation, t0 + 2s);
  due.Due("a", Urgency::Animation, t0);
  due.Due("b", Urgency::Animation, t0 + 1s);
  due.Due("a", Urgency::Animation, t0 + 3s);  // still due: keeps its place
  due.Due("d", Urgency::Person, t0 + 4s);
  due.Due("b", Urgency::Person, t0 + 5s);  // raised
  EXPECT_EQ(due.InOrder(), (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(due.TakeNext(), "b");
  due.Done("d");
  EXPECT_EQ(due.TakeNext(), "a");
  EXPECT_EQ(due.TakeNext(), "c");
  EXPECT_EQ(due.TakeNext(), std::nullopt);
  EXPECT_TRUE(due.Empty());
}

}  // namespace
}  // namespace quorbel::hub
