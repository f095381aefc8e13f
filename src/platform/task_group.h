// A group of tasks, each on its own thread, sharing one context derived from the caller's.
//
// The first task that fails cancels the shared context, so its siblings end promptly; `Wait`
// joins every task, then cancels the context, and gives the first error (or success). `Go` may be
// called from any thread, including from a running task, until `Wait` returns. The destructor
// cancels the context and joins whatever still runs, so no task outlives its group.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;

  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The context every task runs on.
  const Context& GetContext() const { return context.context; }

  void Go(Task task);

  Status Wait();

 private:
  void joinAll();

  // Constant after construction.
  const ContextWithCancel context;

  // Guarded by mu.
  std::mutex mu;
  std::vector<std::thread> threads;
  std::optional<Error> firstError;
};

}  // namespace quorbel::platform
