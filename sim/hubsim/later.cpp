#include "sim/hubsim/later.h"

namespace quorbel::sim {

Later::Later() : thread([this](std::stop_token stop) { run(stop); }) {}

Later::~Later() {
  thread.request_stop();
  thread.join();
}

void Later::After(std::chrono::steady_clock::duration delay, std::function<void()> action) {
  std::lock_guard lock(mu);
  due.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
  changed.notify_all();
}

void Later::run(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (due.empty()) {
      changed.wait(lock, stop, [&] { return !due.empty(); });
      continue;
    }
    const auto next = due.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      changed.wait_until(lock, stop, next, [&] { return due.begin()->first < next; });
      continue;
    }
    std::function<void()> action = std::move(due.begin()->second);
    due.erase(due.begin());
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace quorbel::sim
