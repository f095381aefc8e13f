#include "support/wait_until.h"

#include <algorithm>
#include <thread>

namespace quorbel::testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  // Short first sleeps keep fast conditions fast; the cap keeps long waits cheap.
  constexpr std::chrono::steady_clock::duration kLongestSleep = 20ms;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::steady_clock::duration sleep = 1ms;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(sleep);
    sleep = std::min(sleep * 2, kLongestSleep);
  }
  return true;
}

}  // namespace quorbel::testsupport
