// Threads that each run one task to its end, owned by one object: a task started now and then
// for as long as its owner lives (a hub connection, a pairing attempt, a streamed answer).
// Finished threads are joined when the next task starts, so they do not pile up; `JoinAll` and
// the destructor wait for the rest. Tasks end by themselves (their owner ends their context
// first); nothing here cancels them.
//
// Thread safety: `Start` and `JoinAll` may be called from any thread, but not from a task of the
// same object.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quorbel::platform {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { JoinAll(); }

  void Start(std::function<void()> task);
  void JoinAll();

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  std::mutex mu;
  // Guarded by mu.
  std::list<Running> running;
};

}  // namespace quorbel::platform
