// The minute clock: on `Started` it emits a `Time` event (hour and minute of the local time zone)
// at once and then at every whole minute, each from a fresh reading of the wall clock.
//
// A queued service: `HandleEvent` runs on its bus worker and only starts the ticking thread,
// which the ticker owns. That thread ends when the context given at construction ends or when
// the ticker is destroyed, whichever comes first; the bus it was started with must outlive it.
#pragma once

#include <chrono>
#include <thread>

#include "bus/contracts.h"
#include "platform/context.h"

namespace quorbel::services {

// Hour (0 to 23) and minute (0 to 59) of `time` in the process's local time zone.
struct ClockTime {
  int Hour = 0;
  int Minute = 0;

  bool operator==(const ClockTime&) const = default;
};

ClockTime LocalClockTime(std::chrono::system_clock::time_point time);

// The wall clock that the ticker reads and sleeps on. Called from the ticking thread only.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Sleeps for `duration` or until `context` ends; true when it ended.
  virtual bool Sleep(const platform::Context& context, std::chrono::nanoseconds duration) = 0;
};

// The system's clock; shared, stateless.
WallClock& SystemWallClock();

class TickerService final : public Service {
 public:
  // `clock` must outlive the ticker.
  explicit TickerService(const platform::Context& context, WallClock& clock = SystemWallClock());
  TickerService(const TickerService&) = delete;
  TickerService& operator=(const TickerService&) = delete;
  ~TickerService() override;

  bool Active() const override { return true; }
  // Starts ticking on the first `Started`; ignores everything else.
  void HandleEvent(EventBus* bus, const EventPtr& event) override;

 private:
  void run(EventBus* bus);

  // Constant after construction.
  const platform::ContextWithCancel ticking;
  WallClock& clock;

  // Touched only by the bus worker (HandleEvent) and the destructor.
  std::thread thread;
};

}  // namespace quorbel::services
