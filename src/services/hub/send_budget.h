// How much a hub is sent, and in which order: the shared rules by which every driver keeps under
// what a real hub takes. `RequestBudget` lets at most so many requests a second through (counted
// over any second, so that the hub never sees a burst beyond its rate) and none while the hub has
// asked for a pause; `DueStates` orders the devices whose newest desired state has not reached the
// hub yet: a person's change first, then the device that has waited longest. Only a device's
// newest state is ever sent (the driver reads it when the device's turn comes), so nothing queues
// up behind a slow or refusing hub and nothing is lost.
//
// Thread safety: a `RequestBudget` may be used from any thread; `DueStates` is a plain value that
// its owner guards. Lifetime: no threads of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::hub {

using Clock = platform::Clock;

// Why a state is due: a person's change goes ahead of an animation's steps.
enum class Urgency { Animation, Person };

class RequestBudget {
 public:
  // The longest pause a refusal without Retry-After leads to, and the first one.
  static constexpr Clock::duration kFirstBackoff = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestBackoff = std::chrono::seconds(30);

  // At most `perSecond` requests in any second (at least one). `now` is the clock (tests move it).
  // `margin` counts each request that much longer than a second: a hub counts requests as they
  // reach it, and their way there varies by a few milliseconds. The waits of `hub` (its ID; none
  // when empty) go to the process's metrics: each pause the hub asks for, and each time a request
  // waits in Acquire, with how long.
  explicit RequestBudget(int perSecond, std::function<Clock::time_point()> now = Clock::now,
                         Clock::duration margin = Clock::duration::zero(), std::string hub = {});
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Waits until one more request may go and counts it; the context's error when it ends first.
  [[nodiscard]] Status Acquire(const platform::Context& context);
  // Counts a request now if one may go without waiting.
  bool TryAcquire();
  // When the next request may go: now, or later.
  Clock::time_point NextFree();

  // The hub refused a request as too many (429, 503): every request waits for `retryAfter`, or,
  // when the hub named no time, for a pause that doubles with each refusal in a row.
  void Refused(std::optional<Clock::duration> retryAfter);
  // The hub took a request: the pauses start again from the first.
  void Answered();

  // The budget spread evenly: one request every so long keeps within it.
  Clock::duration Spacing() const { return window / static_cast<Clock::rep>(perSecond); }

  // How often a request had to wait for the budget, since the start.
  std::size_t Waits();

 private:
  // With mu held.
  Clock::time_point nextFree(Clock::time_point now);

  // Constant after construction.
  const std::size_t perSecond;
  const std::function<Clock::time_point()> now;
  const Clock::duration window;
  const std::string hub;

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable changed;
  std::deque<Clock::time_point> sent;  // within the last window, oldest first
  Clock::time_point pausedUntil{};
  Clock::duration backoff = kFirstBackoff;
  std::size_t waits = 0;
};

class DueStates {
 public:
  struct Entry {
    Urgency urgency;
    Clock::time_point since;
  };

  // The device's newest state is due: it keeps its place when it was due already (its wait goes
  // on from when it first became due), and a person's change moves it ahead.
  void Due(const std::string& id, Urgency urgency, Clock::time_point since);
  // Sent, or shown as desired again.
  void Done(const std::string& id);
  bool Contains(const std::string& id) const { return due.contains(id); }
  // Why and since when the device is due; nothing when it is not. A send that failed puts the
  // device back with it (Due), so that it keeps its place.
  std::optional<Entry> Find(const std::string& id) const;
  // Why the device is due; nothing when it is not.
  std::optional<Urgency> UrgencyOf(const std::string& id) const;
  bool Empty() const { return due.empty(); }
  std::size_t Size() const { return due.size(); }
  // The due devices in the order to send them.
  std::vector<std::string> InOrder() const;
  // The first of InOrder, taken out; nothing when none is due.
  std::optional<std::string> TakeNext();

 private:
  std::map<std::string, Entry> due;
};

}  // namespace quorbel::hub
