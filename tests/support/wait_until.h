// Waiting on a condition in tests, with limits far beyond what a healthy run needs, so that a
// slow machine never fails a test and a broken one fails it instead of hanging it.
// Safe from any thread; the condition runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace quorbel::testsupport {

// The limit of every wait that should end almost at once on a healthy run.
inline constexpr std::chrono::seconds kGenerous{60};

// Polls `condition` (first at once, then after sleeps growing from 1 ms to 20 ms) until it holds
// or `limit` passes; returns whether it held, asking it one last time at the end.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::duration limit = kGenerous);

}  // namespace quorbel::testsupport
