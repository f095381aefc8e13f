#include "services/httpapiv1/subscription.h"

#include <algorithm>
#include <iterator>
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

void SubscriptionQueue::Offer(std::span<const Offered> patches) {
  if (patches.empty()) return;
  std::shared_ptr<const std::function<void()>> toWake;
  {
    std::lock_guard lock(mu);
    if (waiting == 0) toWake = wake;
    for (const Offered& offered : patches) {
      const Subject subject = offered.subject;
      if (subject.slot >= bySlot.size()) bySlot.resize(subject.slot + 1);
      Entry& entry = bySlot[subject.slot];
      if (entry.patches.empty()) {
        filledSlots.push_back(subject.slot);
      } else if (entry.subject != subject.id) {
        std::move(entry.patches.begin(), entry.patches.end(), std::back_inserter(displaced));
        entry.patches.clear();
      }
      entry.subject = subject.id;
      standIn(entry.patches, Pending{offered.patch, ++arrivals, offered.footprint});
    }
  }
  if (toWake) (*toWake)();
}

void SubscriptionQueue::Offer(EventPtr patch, Subject subject,
                              std::shared_ptr<const uistate::PatchFootprint> footprint) {
  const Offered offered{std::move(patch), subject, std::move(footprint)};
  Offer(std::span(&offered, 1));
}

void SubscriptionQueue::standIn(std::vector<Pending>& patches, Pending fresh) {
  const uistate::PatchFootprint& footprint = *fresh.footprint;
  if (footprint.wholeEntry) {
    waiting -= patches.size();
    patches.clear();
  } else {
    // Back to front, over the patches it commutes with, to the one it makes moot.
    for (auto earlier = patches.rbegin(); earlier != patches.rend(); ++earlier) {
      if (!footprint.key.empty() && earlier->footprint->key == footprint.key) {
        patches.erase(std::next(earlier).base());
        --waiting;
        break;
      }
      if (!earlier->footprint->CommutesWith(footprint)) break;
    }
  }
  patches.push_back(std::move(fresh));
  ++waiting;
}

std::size_t SubscriptionQueue::TakeInto(std::vector<EventPtr>& batch, std::size_t limit) {
  std::lock_guard lock(mu);
  std::vector<Pending*> all;
  all.reserve(waiting);
  for (std::uint32_t slot : filledSlots) {
    for (Pending& patch : bySlot[slot].patches) all.push_back(&patch);
  }
  for (Pending& older : displaced) all.push_back(&older);
  const std::size_t taken = std::min(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(taken), all.end(),
                    [](const Pending* a, const Pending* b) { return a->arrival < b->arrival; });
  for (std::size_t i = 0; i < taken; ++i) batch.push_back(std::move(all[i]->patch));
  auto isTaken = [](const Pending& patch) { return !patch.patch; };
  std::erase_if(filledSlots, [&](std::uint32_t slot) {
    std::erase_if(bySlot[slot].patches, isTaken);
    return bySlot[slot].patches.empty();
  });
  std::erase_if(displaced, isTaken);
  waiting -= taken;
  return taken;
}

bool SubscriptionQueue::Waiting() {
  std::lock_guard lock(mu);
  return waiting > 0;
}

void SubscriptionQueue::SetWake(std::function<void()> callback) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
  std::lock_guard lock(mu);
  wake = std::move(shared);
}

namespace {

using Step = platform::httpserver::WebSocketFeed::Step;

Step write(std::shared_ptr<const std::string> message) {
  return Step{Step::Kind::Write, std::move(message), {}};
}

Step waitUntil(Clock::time_point until) { return Step{Step::Kind::WaitUntil, nullptr, until}; }

}  // namespace

PatchListFeed::PatchListFeed(std::shared_ptr<SubscriptionQueue> queue, ComposeBatch compose,
                             Detach detach, Clock::time_point openedAt)
    : queue(std::move(queue)),
      compose(std::move(compose)),
      detach(std::move(detach)),
      lastSent(openedAt) {
  batch.reserve(kBatchRoom);
}

PatchListFeed::~PatchListFeed() {
  if (detach) detach();
}

Step PatchListFeed::writeBatch() {
  Step step = write(std::make_shared<const std::string>(compose(batch)));
  batch.clear();
  return step;
}

Step PatchListFeed::Next(Clock::time_point now) {
  if (!collecting) {
    if (!queue->Waiting()) return {};
    if (now - lastSent >= kPatchListAtOnceAfter) {
      queue->TakeInto(batch, 1);
      return writeBatch();
    }
    collecting = true;
    until = lastSent + kPatchListPeriod;
  }
  // The patches stay in the queue until the message is made, where newer ones stand in for older.
  if (now < until) return waitUntil(until);
  collecting = false;
  queue->TakeInto(batch);
  return writeBatch();
}

void PatchListFeed::Written(Clock::time_point now) { lastSent = now; }

ChangedEntriesFeed::ChangedEntriesFeed(std::shared_ptr<ChangeLog::Reader> reader,
                                       std::function<std::string()> full,
                                       std::chrono::milliseconds quietLimit)
    : reader(std::move(reader)), full(std::move(full)), quietLimit(quietLimit) {}

Step ChangedEntriesFeed::Next(Clock::time_point now) {
  if (!fullSent) {
    fullSent = true;
    return write(std::make_shared<const std::string>(full()));
  }
  // The changes stay in the log until the window ends, where only the newest of each entry counts.
  if (!collecting) {
    if (!reader->Waiting()) {
      if (!lastWritten) return {};
      const Clock::time_point quietUntil = *lastWritten + quietLimit;
      if (now < quietUntil) return waitUntil(quietUntil);
      return write(reader->Nothing());  // a message that names no entries
    }
    collecting = true;
    until = now + kChangedEntriesWindow;
  }
  if (now < until) return waitUntil(until);
  collecting = false;
  return write(reader->Take());
}

}  // namespace quorbel::httpapiv1
