#include "platform/task_group.h"

#include <utility>

namespace quorbel::platform {

TaskGroup::TaskGroup(const Context& parent, WorkerPool& pool)
    : context(WithCancel(parent)), pool(pool) {}

TaskGroup::~TaskGroup() {
  context.cancel();
  waitForAll();
}

void TaskGroup::Go(Task task) {
  {
    std::lock_guard lock(mu);
    ++running;
  }
  pool.Post([this, task = std::move(task)] {
    Status status = task(context.context);
    if (!status) {
      {
        std::lock_guard lock(mu);
        if (!firstError) firstError = std::move(status.error());
      }
      context.cancel();
    }
    // The group may be gone once the count reaches zero: nothing of it is touched after.
    std::lock_guard lock(mu);
    if (--running == 0) ended.notify_all();
  });
}

void TaskGroup::waitForAll() {
  std::unique_lock lock(mu);
  ended.wait(lock, [this] { return running == 0; });
}

Status TaskGroup::Wait() {
  waitForAll();
  context.cancel();
  std::lock_guard lock(mu);
  if (firstError) return Fail(*firstError);
  return {};
}

}  // namespace quorbel::platform
