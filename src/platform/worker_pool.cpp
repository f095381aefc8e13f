#include "platform/worker_pool.h"

#include <algorithm>

namespace quorbel::platform {

WorkerPool::WorkerPool(std::size_t size) : size(std::max<std::size_t>(size, 1)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mu);
    ending = true;
    joining.swap(threads);
  }
  posted.notify_all();
  for (std::thread& thread : joining) thread.join();
}

void WorkerPool::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu);
    queue.push_back(std::move(work));
    if (threads.empty()) {
      threads.reserve(size);
      for (std::size_t i = 0; i < size; ++i) threads.emplace_back([this] { run(); });
    }
  }
  posted.notify_one();
}

void WorkerPool::run() {
  std::unique_lock lock(mu);
  for (;;) {
    posted.wait(lock, [this] { return ending || !queue.empty(); });
    if (queue.empty()) return;  // ending, with nothing left to run
    std::function<void()> work = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace quorbel::platform
