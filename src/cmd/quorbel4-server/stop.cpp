#include "cmd/quorbel4-server/stop.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"

namespace quorbel::server {
namespace {

using Clock = std::chrono::steady_clock;

// "interrupt", "terminated": the system's names in lower case.
std::string signalName(int signal) {
  std::string name = strsignal(signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Without waiting on the bus's destructor: services are not told to stop, and their threads may
// be inside handlers that it would wait for.
[[noreturn]] void exitNow() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// The next of `signals` within `timeout`, if any.
std::optional<int> nextSignal(const sigset_t& signals, Clock::duration timeout) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  const timespec wait{static_cast<time_t>(nanoseconds / 1000000000),
                      static_cast<long>(nanoseconds % 1000000000)};
  const int received = sigtimedwait(&signals, nullptr, &wait);
  if (received < 0) return std::nullopt;
  return received;
}

}  // namespace

void RunUntilStopped(EventBus& bus, const Services& services, const sigset_t& stopSignals,
                     std::chrono::seconds timeout) {
  int received = 0;
  sigwait(&stopSignals, &received);
  platform::LogPrint("Received signal " + signalName(received));

  services.http->StopTakingCommands();
  const auto deadline = Clock::now() + timeout;
  std::atomic<bool> drained{false};
  std::jthread drain([&] {
    bus.Settle(deadline);
    // The runs that the last assignments emptied would go at the enforcer's next tick, and their
    // removal is a write too.
    services.enforcer->DropDeadRuns(bus);
    bus.Settle(deadline);
    const auto flushed = services.database->Drain(deadline);
    platform::LogPrint(
        fmt::format("Stopped: {} database writes flushed, {} left", flushed.flushed, flushed.left));
    drained.store(true);
  });
  // The main thread stays the one that takes the signals.
  while (!drained.load()) {
    if (auto again = nextSignal(stopSignals, std::chrono::milliseconds(50))) {
      const auto left = services.database->Drain(Clock::now()).left;
      platform::LogPrint(
          fmt::format("Received signal {}: stopping at once, {} database writes left",
                      signalName(*again), left));
      exitNow();
    }
  }
  exitNow();
}

}  // namespace quorbel::server
