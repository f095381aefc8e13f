#include "services/httpapiv1/subscription.h"

#include <algorithm>
#include <utility>

namespace quorbel::httpapiv1 {
namespace {

// The collected list is reused from message to message.
constexpr std::size_t kBatchRoom = 128;

constexpr auto kPatchListPeriod = std::chrono::seconds(1);
constexpr auto kPatchListAtOnceAfter = std::chrono::milliseconds(950);
constexpr auto kChangedEntriesWindow = std::chrono::milliseconds(330);

}  // namespace

Subject SubjectNumbers::Of(std::string_view subject) {
  if (auto found = subjects.find(subject); found != subjects.end()) return found->second;
  Subject numbered{.slot = nextSlot, .id = nextId++};
  if (freeSlots.empty()) {
    ++nextSlot;
  } else {
    numbered.slot = freeSlots.back();
    freeSlots.pop_back();
  }
  subjects.emplace(std::string(subject), numbered);
  return numbered;
}

void SubjectNumbers::Release(std::string_view subject) {
  auto found = subjects.find(subject);
  if (found == subjects.end()) return;
  freeSlots.push_back(found->second.slot);
  subjects.erase(found);
}

bool SubscriptionQueue::Offer(EventPtr patch, Subject subject) {
  std::shared_ptr<const std::function<void()>> toWake;
  {
    std::lock_guard lock(mu);
    const bool wasEmpty = waitingCount() == 0;
    if (kind == Kind::Bounded) {
      if (!offerBounded(std::move(patch))) return false;
    } else {
      offerNewest(std::move(patch), subject);
    }
    if (wasEmpty) toWake = wake;
  }
  if (toWake) (*toWake)();
  return true;
}

bool SubscriptionQueue::offerBounded(EventPtr patch) {
  if (count == kBoundedQueueRoom) {
    overflowed = true;
    return false;
  }
  ring[(head + count) % kBoundedQueueRoom] = std::move(patch);
  ++count;
  return true;
}

void SubscriptionQueue::offerNewest(EventPtr patch, Subject subject) {
  if (subject.slot >= bySlot.size()) bySlot.resize(subject.slot + 1);
  Newest& place = bySlot[subject.slot];
  if (!place.patch) {
    filledSlots.push_back(subject.slot);
  } else if (place.subject != subject.id) {
    displaced.push_back(std::move(place));
  }
  place = Newest{std::move(patch), subject.id, ++arrivals};
}

std::size_t SubscriptionQueue::waitingCount() const {
  return kind == Kind::Bounded ? count : filledSlots.size() + displaced.size();
}

std::size_t SubscriptionQueue::TakeInto(std::vector<EventPtr>& batch, std::size_t limit) {
  std::lock_guard lock(mu);
  if (kind == Kind::NewestPerSubject) return takeNewest(batch, limit);
  std::size_t taken = 0;
  for (; taken < limit && count > 0; ++taken, --count) {
    batch.push_back(std::move(ring[head]));
    head = (head + 1) % kBoundedQueueRoom;
  }
  return taken;
}

std::size_t SubscriptionQueue::takeNewest(std::vector<EventPtr>& batch, std::size_t limit) {
  std::vector<Newest*> waiting;
  waiting.reserve(waitingCount());
  for (std::uint32_t slot : filledSlots) waiting.push_back(&bySlot[slot]);
  for (Newest& older : displaced) waiting.push_back(&older);
  std::sort(waiting.begin(), waiting.end(),
            [](const Newest* a, const Newest* b) { return a->arrival < b->arrival; });
  const std::size_t taken = std::min(limit, waiting.size());
  for (std::size_t i = 0; i < taken; ++i) batch.push_back(std::move(waiting[i]->patch));
  std::erase_if(filledSlots, [&](std::uint32_t slot) { return !bySlot[slot].patch; });
  std::erase_if(displaced, [](const Newest& older) { return !older.patch; });
  return taken;
}

bool SubscriptionQueue::Waiting() {
  std::lock_guard lock(mu);
  return waitingCount() > 0;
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

QueueFeed::Step QueueFeed::write(std::string message) {
  return Step{Step::Kind::Write, std::make_shared<const std::string>(std::move(message)), {}};
}

QueueFeed::Step QueueFeed::waitUntil(Clock::time_point until) {
  return Step{Step::Kind::WaitUntil, nullptr, until};
}

PatchListFeed::PatchListFeed(std::shared_ptr<SubscriptionQueue> queue, ComposeBatch compose,
                             Detach detach, Clock::time_point openedAt)
    : QueueFeed(std::move(queue), std::move(detach)),
      compose(std::move(compose)),
      lastSent(openedAt) {}

QueueFeed::Step PatchListFeed::Next(Clock::time_point now) {
  if (queue->TakeOverflow()) return Step{Step::Kind::Close, nullptr, {}};
  if (!collecting) {
    if (queue->TakeInto(batch, 1) == 0) return {};
    if (now - lastSent < kPatchListAtOnceAfter) {
      collecting = true;
      until = lastSent + kPatchListPeriod;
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

QueueFeed::Step ChangedEntriesFeed::Next(Clock::time_point now) {
  if (!fullSent) {
    fullSent = true;
    return write(full());
  }
  // The patches stay in the queue until the window ends, where newer ones replace them.
  if (!collecting) {
    if (!queue->Waiting()) return {};
    collecting = true;
    until = now + kChangedEntriesWindow;
  }
  if (now < until) return waitUntil(until);
  collecting = false;
  queue->TakeInto(batch);
  Step step = write(changed(batch));
  batch.clear();
  return step;
}

}  // namespace quorbel::httpapiv1
