// Live subscriptions of the WebSocket routes, apart from any socket.
//
// A `SubscriptionQueue` holds patches between one putter (the HTTP service's bus worker, which
// must never wait) and one taker (a WebSocket session): a bounded queue, or the newest patch of
// each entry. The feeds decide what a WebSocket session writes and when (see web_socket_feed.h):
// one collects patch lists, the other changed entries. Feeds are used on one strand only; queues
// are safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/contracts.h"
#include "platform/httpserver/web_socket_feed.h"

namespace quorbel::httpapiv1 {

using Clock = std::chrono::steady_clock;

// What a patch is about, numbered: `slot` is a small number that stands for one entry of the home
// while the entry lives and may then stand for another; `id` is never given twice, and tells apart
// the entries that held one slot.
struct Subject {
  std::uint32_t slot = 0;
  std::uint64_t id = 0;
};

// Numbers the subjects (texts naming entries) for the queues. One thread only.
class SubjectNumbers {
 public:
  Subject Of(std::string_view subject);
  // The entry is gone: its slot may be given to another subject.
  void Release(std::string_view subject);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, Subject, TextHash, std::equal_to<>> subjects;
  std::vector<std::uint32_t> freeSlots;
  std::uint32_t nextSlot = 0;
  std::uint64_t nextId = 0;
};

// How many patches a Bounded queue holds.
inline constexpr std::size_t kBoundedQueueRoom = 64;

class SubscriptionQueue {
 public:
  enum class Kind {
    // Room for kBoundedQueueRoom patches in arrival order.
    Bounded,
    // Without a limit, but only the newest patch of each subject waits, and they are taken in the
    // order the newest came: for a reader that needs what changed, not every step, and must never
    // lose a change. It holds at most one patch per entry of the home (and per entry deleted
    // since the last take).
    NewestPerSubject,
  };

  explicit SubscriptionQueue(Kind kind = Kind::Bounded) : kind(kind) {}

  // Never blocks: false when full, and the loss is remembered for `TakeOverflow`. A patch that
  // went into an empty queue runs the wake-up (outside the queue's lock): a taker that found the
  // queue empty needs the news, and one that left patches in it comes back by itself. Only a
  // NewestPerSubject queue reads `subject`.
  bool Offer(EventPtr patch, Subject subject = {});

  // Moves up to `limit` waiting patches, oldest first, to the end of `batch`; returns how many.
  std::size_t TakeInto(std::vector<EventPtr>& batch,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Whether any patch waits.
  bool Waiting();

  // True once after one or more patches were refused.
  bool TakeOverflow();

  // Any thread may run it; it must not call back into this queue.
  void SetWake(std::function<void()> wake);

 private:
  struct Newest {
    EventPtr patch;  // null: the slot has nothing waiting
    std::uint64_t subject = 0;
    std::uint64_t arrival = 0;
  };

  bool offerBounded(EventPtr patch);
  void offerNewest(EventPtr patch, Subject subject);
  std::size_t takeNewest(std::vector<EventPtr>& batch, std::size_t limit);
  std::size_t waitingCount() const;

  const Kind kind;
  std::mutex mu;
  // Guarded by mu. Bounded:
  std::array<EventPtr, kBoundedQueueRoom> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  bool overflowed = false;
  // NewestPerSubject: the newest patch by slot, the slots that hold one, and the patches of
  // earlier holders of a slot that was given to a new subject before they were taken.
  std::vector<Newest> bySlot;
  std::vector<std::uint32_t> filledSlots;
  std::vector<Newest> displaced;
  std::uint64_t arrivals = 0;

  std::shared_ptr<const std::function<void()>> wake;
};

// Composes one message from the patches collected for it, in arrival order.
using ComposeBatch = std::function<std::string(std::span<const EventPtr>)>;
// Runs when the feed ends, to take its queue out of the service's list.
using Detach = std::function<void()>;

// Shared by both feeds: the queue, the reused batch, and the detaching on destruction.
class QueueFeed : public platform::httpserver::WebSocketFeed {
 public:
  QueueFeed(std::shared_ptr<SubscriptionQueue> queue, Detach detach);
  ~QueueFeed() override;
  QueueFeed(const QueueFeed&) = delete;
  QueueFeed& operator=(const QueueFeed&) = delete;

 protected:
  static Step write(std::string message);
  static Step waitUntil(Clock::time_point until);

  std::shared_ptr<SubscriptionQueue> queue;
  std::vector<EventPtr> batch;

 private:
  Detach detach;
};

// "/subscribe": JSON arrays of patches, about one a second. A patch coming 950 ms or more after
// the last message goes out at once and alone; a sooner one waits, with all that follow it,
// until one second after the last message. A subscriber that lost patches is closed, so that its
// client reloads instead of showing a wrong picture.
class PatchListFeed final : public QueueFeed {
 public:
  PatchListFeed(std::shared_ptr<SubscriptionQueue> queue, ComposeBatch compose, Detach detach,
                Clock::time_point openedAt);
  Step Next(Clock::time_point now) override;
  void Written(Clock::time_point now) override;

 private:
  ComposeBatch compose;
  Clock::time_point lastSent;
  bool collecting = false;
  Clock::time_point until;
};

// "/subscribe-simple": first the whole snapshot, then the entries the patches of each 330 ms
// window changed. Give it a NewestPerSubject queue, which never loses a change.
class ChangedEntriesFeed final : public QueueFeed {
 public:
  ChangedEntriesFeed(std::shared_ptr<SubscriptionQueue> queue, std::function<std::string()> full,
                     ComposeBatch changed, Detach detach);
  Step Next(Clock::time_point now) override;
  void Written(Clock::time_point) override {}

 private:
  std::function<std::string()> full;
  ComposeBatch changed;
  bool fullSent = false;
  bool collecting = false;
  Clock::time_point until;
};

}  // namespace quorbel::httpapiv1
