// A bounded executor: a fixed number of threads that run the work posted to them, in the order it
// was posted, at most `size` pieces at once. One serves one hub, sized to what the hub takes at
// once, so that a burst of requests never costs a thread each.
//
// Thread safety: `Post` may be called from any thread, work included. Lifetime: the threads start
// with the first work and are joined by the destructor, which first lets every posted piece run
// (work should watch a context that its owner ends first, so that late pieces return at once);
// the destructor must not run on one of the pool's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorbel::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t size);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void Post(std::function<void()> work);

 private:
  void run();

  // Constant after construction.
  const std::size_t size;

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable posted;
  std::deque<std::function<void()>> queue;
  bool ending = false;
  std::vector<std::thread> threads;
};

}  // namespace quorbel::platform
