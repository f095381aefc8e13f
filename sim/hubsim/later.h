// Runs actions after a delay on a thread of its own: what a simulated hub does by itself some time
// after a person acted on it (a motion sensor that stops seeing motion, a pairing mode that ends).
//
// Thread safety: `After` may be called from any thread; the actions run one at a time on the
// thread. Lifetime: destroying it drops the actions that have not run and joins the thread, so
// whatever they use must outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorbel::sim {

class Later {
 public:
  Later();
  ~Later();
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void After(std::chrono::steady_clock::duration delay, std::function<void()> action);

 private:
  void run(std::stop_token stop);

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable_any changed;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;

  // Last: started once the members above exist.
  std::jthread thread;
};

}  // namespace quorbel::sim
