// A group of tasks sharing one context derived from the caller's, run on a worker pool (at most as
// many at once as the pool has threads).
//
// The first task that fails cancels the shared context, so its siblings end promptly; `Wait`
// waits for every task, then cancels the context, and gives the first error (or success). `Go`
// may be called from any thread, including from a running task, until `Wait` returns. The
// destructor cancels the context and waits for whatever still runs, so no task outlives its
// group; the pool must outlive the group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/worker_pool.h"

namespace quorbel::platform {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;

  TaskGroup(const Context& parent, WorkerPool& pool);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The context every task runs on.
  const Context& GetContext() const { return context.context; }

  void Go(Task task);

  Status Wait();

 private:
  void waitForAll();

  // Constant after construction.
  const ContextWithCancel context;
  WorkerPool& pool;

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable ended;
  std::size_t running = 0;
  std::optional<Error> firstError;
};

}  // namespace quorbel::platform
