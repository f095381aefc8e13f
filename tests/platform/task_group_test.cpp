#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

using testsupport::kGenerous;

TEST(TaskGroupTest, FirstFailureCancelsSiblingsAndIsReported) {
  TaskGroup group(Context::Background());
  std::atomic<bool> siblingSawCancel{false};
  group.Go([&](const Context& context) -> Status {
    siblingSawCancel = context.WaitFor(kGenerous);
    return {};
  });
  group.Go([](const Context&) -> Status { return Fail("first failure"); });
  // Fails only after the first failure has ended the context, so it is never first.
  group.Go([](const Context& context) -> Status {
    context.Wait();
    return Fail("later failure");
  });
  Status status = group.Wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "first failure");
  EXPECT_TRUE(siblingSawCancel);
}

TEST(TaskGroupTest, SuccessEndsContextOnlyAtWait) {
  TaskGroup group(Context::Background());
  std::atomic<int> runs{0};
  for (int i = 0; i < 4; i++) {
    group.Go([&](const Context& context) -> Status {
      EXPECT_FALSE(context.Done());
      runs++;
      return {};
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(group.GetContext().Err().error().Is(ErrCanceled));
}

TEST(TaskGroupTest, KeepsTheErrorIdentity) {
  auto parent = WithCancel(Context::Background());
  TaskGroup group(parent.context);
  group.Go([](const Context& context) -> Status {
    context.Wait();
    return context.Err();
  });
  parent.cancel();
  Status status = group.Wait();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrCanceled));
}

TEST(TaskGroupTest, TaskStartedByATaskIsWaitedFor) {
  TaskGroup group(Context::Background());
  std::atomic<bool> innerRan{false};
  group.Go([&](const Context&) -> Status {
    group.Go([&](const Context&) -> Status {
      innerRan = true;
      return Fail("inner");
    });
    return {};
  });
  Status status = group.Wait();
  EXPECT_TRUE(innerRan);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "inner");
}

TEST(TaskGroupTest, DestructorEndsRunningTasks) {
  std::atomic<bool> ended{false};
  {
    TaskGroup group(Context::Background());
    group.Go([&](const Context& context) -> Status {
      ended = context.WaitFor(kGenerous);
      return {};
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quorbel::platform
