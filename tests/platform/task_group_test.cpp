#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

using testsupport::kGenerous;

// Enough threads for every test's tasks that wait for one another.
class TaskGroupTest : public testing::Test {
 protected:
  WorkerPool pool{4};
};

TEST_F(TaskGroupTest, FirstFailureCancelsSiblingsAndIsReported) {
  TaskGroup group(Context::Background(), pool);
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

TEST_F(TaskGroupTest, SuccessEndsContextOnlyAtWait) {
  TaskGroup group(Context::Background(), pool);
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

TEST_F(TaskGroupTest, KeepsTheErrorIdentity) {
  auto parent = WithCancel(Context::Background());
  TaskGroup group(parent.context, pool);
  group.Go([](const Context& context) -> Status {
    context.Wait();
    return context.Err();
  });
  parent.cancel();
  Status status = group.Wait();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrCanceled));
}

TEST_F(TaskGroupTest, TaskStartedByATaskIsWaitedFor) {
  TaskGroup group(Context::Background(), pool);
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

TEST_F(TaskGroupTest, DestructorEndsRunningTasks) {
  std::atomic<bool> ended{false};
  {
    TaskGroup group(Context::Background(), pool);
    group.Go([&](const Context& context) -> Status {
      ended = context.WaitFor(kGenerous);
      return {};
    });
  }
  EXPECT_TRUE(ended);
}

// However many tasks a group is given, the pool's threads run them, no more at once than it has.
TEST(WorkerPoolTest, RunsEveryTaskOnItsOwnFewThreads) {
  WorkerPool pool(2);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  TaskGroup group(Context::Background(), pool);
  for (int i = 0; i < 50; i++) {
    group.Go([&](const Context&) -> Status {
      const int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      --running;
      return {};
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_LE(most, 2);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace quorbel::platform
