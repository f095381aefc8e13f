// The server's stop on SIGINT or SIGTERM: new commands are refused, the bus comes to rest (what
// the services were handling and what that set off is handled), and the database service stores
// every write that waits; all of it within a time limit. A second signal ends the process at once.
// Main thread only, after start-up.
#pragma once

#include <signal.h>

#include <chrono>

#include "bus/event_bus.h"
#include "cmd/quorbel4-server/services.h"

namespace quorbel::server {

inline constexpr std::chrono::seconds kDefaultStopTimeout{10};

// Waits for the first of `stopSignals` (blocked in every thread), logs it, stops as above, logs how
// many database writes were flushed and how many were left, and ends the process with status 0.
[[noreturn]] void RunUntilStopped(EventBus& bus, const Services& services,
                                  const sigset_t& stopSignals, std::chrono::seconds timeout);

}  // namespace quorbel::server
