#include "services/httpapiv1/subscription.h"

#include <utility>

namespace quorbel::httpapiv1 {
namespace {

// The collected list is reused from message to message.
constexpr std::size_t kBatchRoom = 128;

}  // namespace

bool SubscriptionQueue::Offer(EventPtr patch) {
  std::shared_ptr<const std::function<void()>> toWake;
  {
    std::lock_guard lock(mu);
    if (count == kRoom) {
      overflowed = true;
      return false;
    }
    ring[(head + count) % kRoom] = std::move(patch);
    ++count;
    toWake = wake;
  }
  if (toWake) (*toWake)();
  return true;
}

std::size_t SubscriptionQueue::TakeInto(std::vector<EventPtr>& batch, std::size_t limit) {
  std::lock_guard lock(mu);
  std::size_t taken = 0;
  for (; taken < limit && count > 0; ++taken, --count) {
    batch.push_back(std::move(ring[head]));
    head = (head + 1) % kRoom;
  }
  return taken;
}

bool SubscriptionQueue::TakeOverflow() {
  std::lock_guard lock(mu);
  return std::exchange(overflowed, false);
}

void SubscriptionQueue::SetWake(std::function<void()> callback) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
  std::lock_guard lock(mu);
  wake = std::move(shared);
}

QueueFeed::QueueFeed(std::shared_ptr<SubscriptionQueue> queue, Detach detach)
    : queue(std::move(queue)), detach(std::move(detach)) {
  batch.reserve(kBatchRoom);
}

QueueFeed::~QueueFeed() {
  if (detach) detach();
}

Feed::Step QueueFeed::write(std::string message) {
  return Step{Step::Kind::Write, std::make_shared<const std::string>(std::move(message)), {}};
}

Feed::Step QueueFeed::waitUntil(Clock::time_point until) {
  return Step{Step::Kind::WaitUntil, nullptr, until};
}

PatchListFeed::PatchListFeed(std::shared_ptr<SubscriptionQueue> queue, ComposeBatch compose,
                             Detach detach, Clock::time_point openedAt)
    : QueueFeed(std::move(queue), std::move(detach)),
      compose(std::move(compose)),
      lastSent(openedAt) {}

Feed::Step PatchListFeed::Next(Clock::time_point now) {
  if (queue->TakeOverflow()) return Step{Step::Kind::Close, nullptr, {}};
  if (!collecting) {
    if (queue->TakeInto(batch, 1) == 0) return {};
    if (now - lastSent < kAtOnceAfter) {
      collecting = true;
      until = lastSent + kPeriod;
    }
  }
  if (collecting) {
    queue->TakeInto(batch);
    if (now < until) return waitUntil(until);
    collecting = false;
  }
  Step step = write(compose(batch));
  batch.clear();
  return step;
}

void PatchListFeed::Written(Clock::time_point now) { lastSent = now; }

ChangedEntriesFeed::ChangedEntriesFeed(std::shared_ptr<SubscriptionQueue> queue,
                                       std::function<std::string()> full, ComposeBatch changed,
                                       Detach detach)
    : QueueFeed(std::move(queue), std::move(detach)),
      full(std::move(full)),
      changed(std::move(changed)) {}

Feed::Step ChangedEntriesFeed::Next(Clock::time_point now) {
  if (queue->TakeOverflow()) lostPatches = true;
  if (lostPatches) {
    // What was collected or is still waiting is in the snapshot the whole message copies.
    queue->TakeInto(batch);
    batch.clear();
  }
  if (!fullSent) {
    fullSent = true;
    lostPatches = false;
    return write(full());
  }
  // After lost patches the whole snapshot waits for the end of the window like any message, so
  // a subscriber that keeps falling behind under a busy effect costs one message per window.
  if (!collecting) {
    if (!lostPatches && queue->TakeInto(batch, 1) == 0) return {};
    collecting = true;
    until = now + kWindow;
  }
  if (!lostPatches) queue->TakeInto(batch);
  if (now < until) return waitUntil(until);
  collecting = false;
  Step step = write(lostPatches ? full() : changed(batch));
  lostPatches = false;
  batch.clear();
  return step;
}

}  // namespace quorbel::httpapiv1
