/*
 * Runs each task on its own thread and reaps finished ones through a shared flag; threads are
 * joined only after the lock is released, so a slow join does not hold up other callers.
 */
#include "platform/background_tasks.h"

namespace quorbel::platform {

void BackgroundTasks::Start(std::function<void()> task) {
  std::list<Running> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = running.begin(); it != running.end();) {
      // Taken first, because the splice moves this node into the other list.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), running, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    running.push_back({done, std::thread([task = std::move(task), done] {
                         task();
                         done->store(true);
                       })});
  }
  for (Running& r : finished) r.thread.join();
}

void BackgroundTasks::JoinAll() {
  std::list<Running> all;
  {
    std::lock_guard lock(mu);
    all.swap(running);
  }
  for (Running& r : all) r.thread.join();
}

}  // namespace quorbel::platform
