#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

// Far beyond anything a healthy run needs; only a broken implementation waits this long.
using testsupport::kGenerous;

std::string errText(const Context& context) {
  Status status = context.Err();
  return status ? "" : status.error().Text();
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context background = Context::Background();
  EXPECT_TRUE(background.Err());
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline());
  EXPECT_FALSE(background.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesDescendantsButNotAncestors) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.context);
  auto grandchild = WithTimeout(child.context, 1h);
  auto sibling = WithCancel(parent.context);

  sibling.cancel();
  EXPECT_TRUE(parent.context.Err());
  EXPECT_TRUE(child.context.Err());

  child.cancel();
  EXPECT_TRUE(parent.context.Err());
  EXPECT_EQ(errText(child.context), "context canceled");
  EXPECT_TRUE(grandchild.context.WaitFor(kGenerous));
  EXPECT_TRUE(grandchild.context.Err().error().Is(ErrCanceled));

  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(parent.context.Err().error().Is(ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto parent = WithCancel(Context::Background());
  parent.cancel();
  auto child = WithTimeout(parent.context, 1h);
  EXPECT_EQ(errText(child.context), "context canceled");
}

TEST(ContextTest, PassedDeadlineIsReportedBeforeTheTimerRuns) {
  auto expired = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_EQ(errText(expired.context), "context deadline exceeded");
  EXPECT_TRUE(expired.context.Err().error().Is(ErrDeadlineExceeded));
  // Cancelling afterwards does not change the reason already reported.
  expired.cancel();
  EXPECT_TRUE(expired.context.Err().error().Is(ErrDeadlineExceeded));

  auto child = WithCancel(expired.context);
  EXPECT_EQ(errText(child.context), "context deadline exceeded");
}

TEST(ContextTest, DeadlineEndsContextAndItsChildren) {
  auto timed = WithTimeout(Context::Background(), 20ms);
  auto child = WithCancel(timed.context);
  std::atomic<int> calls{0};
  CancelRegistration registration = child.context.OnCancel([&] { calls++; });

  child.context.Wait();
  EXPECT_EQ(errText(child.context), "context deadline exceeded");
  for (auto until = Clock::now() + kGenerous; calls == 0 && Clock::now() < until;)
    std::this_thread::yield();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errText(timed.context), "context deadline exceeded");
}

TEST(ContextTest, EarlierDeadlineHolds) {
  const auto soon = Clock::now() + 1h;
  const auto later = soon + 1h;
  auto parent = WithDeadline(Context::Background(), soon);
  EXPECT_EQ(WithDeadline(parent.context, later).context.Deadline(), soon);
  EXPECT_EQ(WithCancel(parent.context).context.Deadline(), soon);
  const auto earlier = soon - 30min;
  EXPECT_EQ(WithDeadline(parent.context, earlier).context.Deadline(), earlier);
}

TEST(ContextTest, WaitForGivesUpOnLiveContext) {
  auto live = WithCancel(Context::Background());
  EXPECT_FALSE(live.context.WaitFor(1ms));
  EXPECT_FALSE(live.context.Done());
}

TEST(ContextTest, WaitReturnsWhenCanceledFromAnotherThread) {
  auto context = WithCancel(Context::Background());
  std::thread canceler([&] { context.cancel(); });
  EXPECT_TRUE(context.context.WaitFor(kGenerous));
  canceler.join();
}

TEST(ContextTest, OnCancelRunsOnce) {
  auto context = WithCancel(Context::Background());
  int calls = 0;
  CancelRegistration registration = context.context.OnCancel([&] { calls++; });
  context.cancel();
  context.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, OnCancelAfterTheEndRunsAtOnce) {
  auto context = WithCancel(Context::Background());
  context.cancel();
  int calls = 0;
  CancelRegistration registration = context.context.OnCancel([&] { calls++; });
  EXPECT_EQ(calls, 1);
  context.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto context = WithCancel(Context::Background());
  int dropped = 0;
  int replaced = 0;
  int kept = 0;
  {
    CancelRegistration registration = context.context.OnCancel([&] { dropped++; });
  }
  CancelRegistration moved = context.context.OnCancel([&] { replaced++; });
  moved = context.context.OnCancel([&] { kept++; });
  CancelRegistration target(std::move(moved));
  context.cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(kept, 1);
}

TEST(ContextTest, CallbackMayUseItsContextAndDropItsRegistration) {
  auto context = WithCancel(Context::Background());
  auto registration = std::make_unique<CancelRegistration>();
  bool sawEnd = false;
  *registration = context.context.OnCancel([&] {
    sawEnd = context.context.Done();
    registration.reset();
  });
  std::thread canceler([&] { context.cancel(); });
  canceler.join();
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(registration, nullptr);
}

TEST(ContextTest, RegistrationOutlivingItsContextIsHarmless) {
  CancelRegistration registration;
  {
    auto context = WithCancel(Context::Background());
    registration = context.context.OnCancel([] {});
  }
}

}  // namespace
}  // namespace quorbel::platform
