// A periodic timer on a thread of its own: after Start, it calls the tick function once per
// period on a fixed schedule (start + k·period), so the pace does not drift with the time the
// ticks take. When a tick overruns whole periods, the missed ticks are skipped, not bunched.
//
// Thread safety: Start and Stop may be called from any thread (Stop not from inside a tick).
// Lifetime: the timer owns its thread; it ends when the context ends, at Stop, or in the
// destructor, and Stop and the destructor wait for a running tick to finish.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/context.h"

namespace quorbel::platform {

class PeriodicTimer {
 public:
  PeriodicTimer(Clock::duration period, Context context);
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  ~PeriodicTimer();

  // Starts ticking; false (and nothing happens) when it was started or stopped before.
  bool Start(std::function<void()> tick);
  // Ends the thread and waits for it. Idempotent.
  void Stop();

 private:
  void run(std::stop_token stop, const std::function<void()>& tick);

  // Constant after construction.
  const Clock::duration period;
  const Context context;

  std::mutex mu;
  // Guarded by mu.
  bool used = false;
  CancelRegistration onCancel;
  std::jthread thread;
};

}  // namespace quorbel::platform
