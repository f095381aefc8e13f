#include "platform/periodic_timer.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorbel::platform {

PeriodicTimer::PeriodicTimer(Clock::duration period, Context context)
    : period(period), context(std::move(context)) {}

PeriodicTimer::~PeriodicTimer() { Stop(); }

bool PeriodicTimer::Start(std::function<void()> tick) {
  std::lock_guard lock(mu);
  if (used) return false;
  used = true;
  thread = std::jthread(
      [this, tick = std::move(tick)](std::stop_token stop) { run(std::move(stop), tick); });
  // The callback holds its own copy of the stop source, so it stays valid whatever happens to
  // the thread object; it may run at once when the context has already ended.
  onCancel =
      context.OnCancel([source = thread.get_stop_source()]() mutable { source.request_stop(); });
  return true;
}

void PeriodicTimer::Stop() {
  std::jthread ending;
  CancelRegistration registration;
  {
    std::lock_guard lock(mu);
    used = true;
    ending = std::move(thread);
    registration = std::move(onCancel);
  }
  // Joined outside mu: a tick in progress may take as long as it needs.
  if (ending.joinable()) {
    ending.request_stop();
    ending.join();
  }
}

void PeriodicTimer::run(std::stop_token stop, const std::function<void()>& tick) {
  // Only the stop request wakes this wait early.
  std::mutex waitMu;
  std::condition_variable_any wake;
  std::unique_lock lock(waitMu);
  auto next = Clock::now() + period;
  while (true) {
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    if (Clock::now() < next) continue;
    tick();
    next += period;
    if (const auto now = Clock::now(); next <= now) next += ((now - next) / period + 1) * period;
  }
}

}  // namespace quorbel::platform
