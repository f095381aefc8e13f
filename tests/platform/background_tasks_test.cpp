#include "platform/background_tasks.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

TEST(BackgroundTasks, TasksRunOnTheirOwnThreadsAndJoinAllWaitsForThem) {
  std::atomic<int> finished{0};
  const ContextWithCancel release = WithCancel(Context::Background());
  BackgroundTasks tasks;
  for (int i = 0; i < 100; ++i) tasks.Start([&] { ++finished; });
  tasks.Start([&] {
    release.context.Wait();
    ++finished;
  });
  // The waiting task holds nobody up: the others ran and were joined along the way.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return finished.load() == 100; }));
  release.cancel();
  tasks.JoinAll();
  EXPECT_EQ(finished.load(), 101);
  tasks.Start([&] { ++finished; });
  tasks.JoinAll();
  EXPECT_EQ(finished.load(), 102);
}

}  // namespace
}  // namespace quorbel::platform
