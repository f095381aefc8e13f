#include "services/ticker.h"

#include <ctime>
#include <memory>

#include "bus/event_bus.h"
#include "events/started.h"
#include "events/trigger_events.h"

namespace quorbel::services {

ClockTime LocalClockTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return {local.tm_hour, local.tm_min};
}

namespace {

class SystemClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const platform::Context& context, std::chrono::nanoseconds duration) override {
    return context.WaitFor(std::chrono::duration_cast<platform::Clock::duration>(duration));
  }
};

}  // namespace

WallClock& SystemWallClock() {
  static SystemClock clock;
  return clock;
}

TickerService::TickerService(const platform::Context& context, WallClock& clock)
    : ticking(platform::WithCancel(context)), clock(clock) {}

TickerService::~TickerService() {
  ticking.cancel();
  if (thread.joinable()) thread.join();
}

void TickerService::HandleEvent(EventBus* bus, const EventPtr& event) {
  if (As<events::Started>(event) == nullptr || thread.joinable()) return;
  thread = std::thread([this, bus] { run(bus); });
}

void TickerService::run(EventBus* bus) {
  using std::chrono::minutes;
  using std::chrono::system_clock;
  const auto emit = [bus](system_clock::time_point now) {
    const ClockTime reading = LocalClockTime(now);
    bus->RunEvent(std::make_shared<events::Time>(reading.Hour, reading.Minute,
                                                 std::chrono::floor<std::chrono::minutes>(now)));
  };
  system_clock::time_point now = clock.Now();
  emit(now);
  // Every wait aims at the next whole minute of the wall clock as read just before it, and a
  // minute is emitted only once the clock has entered it: an early wake-up, or a clock set back
  // within the minute, never repeats a minute, and any other change of the clock shows at the
  // next wake-up.
  auto emitted = std::chrono::floor<minutes>(now);
  while (true) {
    now = clock.Now();
    const auto minute = std::chrono::floor<minutes>(now);
    if (minute != emitted) {
      emit(now);
      emitted = minute;
      continue;
    }
    if (clock.Sleep(ticking.context, minute + minutes(1) - now)) return;
  }
}

}  // namespace quorbel::services
