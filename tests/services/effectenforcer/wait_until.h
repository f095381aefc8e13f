// Waiting on a condition in tests, with a limit far beyond what a healthy run needs.
#pragma once

#include <chrono>
#include <thread>

namespace quorbel::testsupport {

template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorbel::testsupport
