#include "services/hub/send_budget.h"

#include <algorithm>

#include "platform/hub_figures.h"

namespace quorbel::hub {

RequestBudget::RequestBudget(int perSecond, std::function<Clock::time_point()> now,
                             Clock::duration margin, std::string hub)
    : perSecond(static_cast<std::size_t>(std::max(perSecond, 1))),
      now(std::move(now)),
      window(std::chrono::seconds(1) + margin),
      hub(std::move(hub)) {}

Clock::time_point RequestBudget::nextFree(Clock::time_point at) {
  while (!sent.empty() && sent.front() <= at - window) sent.pop_front();
  Clock::time_point free = at;
  if (sent.size() >= perSecond) free = sent[sent.size() - perSecond] + window;
  return std::max(free, pausedUntil);
}

Status RequestBudget::Acquire(const platform::Context& context) {
  const platform::CancelRegistration ended = context.OnCancel([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  std::optional<Clock::time_point> waitedSince;
  for (;;) {
    if (Status done = context.Err(); !done) return done;
    const Clock::time_point at = now();
    const Clock::time_point free = nextFree(at);
    if (free <= at) {
      sent.push_back(at);
      if (waitedSince) {
        ++waits;
        lock.unlock();
        platform::CountHubWait(hub, at - *waitedSince);
      }
      return {};
    }
    if (!waitedSince) waitedSince = at;
    changed.wait_for(lock, free - at);
  }
}

bool RequestBudget::TryAcquire() {
  std::lock_guard lock(mu);
  const Clock::time_point at = now();
  if (nextFree(at) > at) return false;
  sent.push_back(at);
  return true;
}

Clock::time_point RequestBudget::NextFree() {
  std::lock_guard lock(mu);
  return nextFree(now());
}

void RequestBudget::Refused(std::optional<Clock::duration> retryAfter) {
  Clock::duration pause = backoff;
  {
    std::lock_guard lock(mu);
    if (retryAfter) {
      pause = *retryAfter;
    } else {
      backoff = std::min(backoff * 2, kLongestBackoff);
    }
    pausedUntil = std::max(pausedUntil, now() + pause);
  }
  changed.notify_all();
  platform::CountHubWait(hub, pause);
}

void RequestBudget::Answered() {
  std::lock_guard lock(mu);
  backoff = kFirstBackoff;
}

std::size_t RequestBudget::Waits() {
  std::lock_guard lock(mu);
  return waits;
}

void DueStates::Due(const std::string& id, Urgency urgency, Clock::time_point since) {
  auto [found, added] = due.try_emplace(id, Entry{urgency, since});
  if (!added && urgency > found->second.urgency) found->second.urgency = urgency;
}

void DueStates::Done(const std::string& id) { due.erase(id); }

std::optional<DueStates::Entry> DueStates::Find(const std::string& id) const {
  const auto found = due.find(id);
  if (found == due.end()) return std::nullopt;
  return found->second;
}

std::optional<Urgency> DueStates::UrgencyOf(const std::string& id) const {
  const std::optional<Entry> found = Find(id);
  if (!found) return std::nullopt;
  return found->urgency;
}

std::vector<std::string> DueStates::InOrder() const {
  std::vector<std::pair<const std::string*, const Entry*>> order;
  order.reserve(due.size());
  for (const auto& [id, state] : due) order.emplace_back(&id, &state);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->urgency != b.second->urgency) return a.second->urgency > b.second->urgency;
    return a.second->since < b.second->since;
  });
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (const auto& [id, state] : order) ids.push_back(*id);
  return ids;
}

std::optional<std::string> DueStates::TakeNext() {
  auto first = due.end();
  for (auto it = due.begin(); it != due.end(); ++it) {
    if (first == due.end() || it->second.urgency > first->second.urgency ||
        (it->second.urgency == first->second.urgency && it->second.since < first->second.since)) {
      first = it;
    }
  }
  if (first == due.end()) return std::nullopt;
  std::string id = first->first;
  due.erase(first);
  return id;
}

}  // namespace quorbel::hub
