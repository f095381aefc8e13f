#include "platform/task_group.h"

#include <utility>

namespace quorbel::platform {

TaskGroup::TaskGroup(const Context& parent) : context(WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  context.cancel();
  joinAll();
}

void TaskGroup::Go(Task task) {
  std::lock_guard lock(mu);
  threads.emplace_back([this, task = std::move(task)] {
    Status status = task(context.context);
    if (status) return;
    {
      std::lock_guard lock(mu);
      if (!firstError) firstError = std::move(status.error());
    }
    context.cancel();
  });
}

// Tasks may start more tasks while we join, so take the list until it stays empty.
void TaskGroup::joinAll() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      running.swap(threads);
    }
    if (running.empty()) return;
    for (auto& thread : running) thread.join();
  }
}

Status TaskGroup::Wait() {
  joinAll();
  context.cancel();
  std::lock_guard lock(mu);
  if (firstError) return Fail(*firstError);
  return {};
}

}  // namespace quorbel::platform
