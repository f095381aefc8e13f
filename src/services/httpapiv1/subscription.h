// Live subscriptions of the WebSocket routes, apart from any socket.
//
// A `SubscriptionQueue` holds patches for a "/subscribe" subscriber between one putter (the HTTP
// service's bus worker, which must never wait) and one taker (a WebSocket session). The feeds
// decide what a WebSocket session writes and when (see web_socket_feed.h): one collects patch
// lists from a queue, the other changed entries from a reader of the shared change log
// (change_log.h). Feeds are used on one strand only; queues are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/contracts.h"
#include "platform/httpserver/web_socket_feed.h"
#include "platform/text.h"
#include "services/httpapiv1/change_log.h"
#include "services/uistate/patch_footprint.h"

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
  std::unordered_map<std::string, Subject, platform::TextHash, std::equal_to<>> subjects;
  std::vector<std::uint32_t> freeSlots;
  std::uint32_t nextSlot = 0;
  std::uint64_t nextId = 0;
};

// For a reader that applies every patch in order: a patch stands in for an earlier waiting one
// of its entry that it makes moot (see uistate/patch_footprint.h), so the reader ends with the
// same picture from fewer patches. Under an effect's steady stream of changes it holds about one
// patch per entry and kind of change.
class SubscriptionQueue {
 public:
  // A patch with what the queue needs of it.
  struct Offered {
    EventPtr patch;
    Subject subject;
    std::shared_ptr<const uistate::PatchFootprint> footprint;
  };

  // Never blocks and never refuses. Patches that went into an empty queue run the wake-up
  // (outside the queue's lock): a taker that found the queue empty needs the news, and one that
  // left patches in it comes back by itself. The lock is taken once for all of them.
  void Offer(std::span<const Offered> patches);
  void Offer(EventPtr patch, Subject subject,
             std::shared_ptr<const uistate::PatchFootprint> footprint);

  // Moves up to `limit` waiting patches, oldest first, to the end of `batch`; returns how many.
  std::size_t TakeInto(std::vector<EventPtr>& batch,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Whether any patch waits.
  bool Waiting();

  // Any thread may run it; it must not call back into this queue.
  void SetWake(std::function<void()> wake);

 private:
  struct Pending {
    EventPtr patch;  // null once taken
    std::uint64_t arrival = 0;
    std::shared_ptr<const uistate::PatchFootprint> footprint;
  };
  struct Entry {
    std::uint64_t subject = 0;
    std::vector<Pending> patches;  // oldest first
  };

  // Adds `fresh` to the entry's waiting patches, dropping those it stands in for.
  void standIn(std::vector<Pending>& patches, Pending fresh);

  std::mutex mu;
  // Guarded by mu: the waiting patches by slot, the slots that hold some, the patches of earlier
  // holders of a slot that was given to a new subject before they were taken, and their count.
  std::vector<Entry> bySlot;
  std::vector<std::uint32_t> filledSlots;
  std::vector<Pending> displaced;
  std::size_t waiting = 0;
  std::uint64_t arrivals = 0;

  std::shared_ptr<const std::function<void()>> wake;
};

// Composes one message from the patches collected for it, in arrival order.
using ComposeBatch = std::function<std::string(std::span<const EventPtr>)>;
// Runs when the feed ends, to take its queue out of the service's list.
using Detach = std::function<void()>;

// "/subscribe": JSON arrays of patches, about one a second. A patch coming 950 ms or more after
// the last message goes out at once and alone; a sooner one waits, with all that follow it,
// until one second after the last message. The patches stay in the queue until the message is
// made, so a busy effect's patches stand in for each other there and a subscriber never falls
// behind for good.
class PatchListFeed final : public platform::httpserver::WebSocketFeed {
 public:
  PatchListFeed(std::shared_ptr<SubscriptionQueue> queue, ComposeBatch compose, Detach detach,
                Clock::time_point openedAt);
  ~PatchListFeed() override;
  PatchListFeed(const PatchListFeed&) = delete;
  PatchListFeed& operator=(const PatchListFeed&) = delete;

  Step Next(Clock::time_point now) override;
  void Written(Clock::time_point now) override;

 private:
  // The message `compose` makes of the batch, which it then empties.
  Step writeBatch();

  std::shared_ptr<SubscriptionQueue> queue;
  ComposeBatch compose;
  Detach detach;
  std::vector<EventPtr> batch;
  Clock::time_point lastSent;
  bool collecting = false;
  Clock::time_point until;
};

// "/subscribe-simple": first the whole snapshot, then the entries the patches of each 330 ms
// window changed, as the reader composes them (it never loses a change, and shares its messages
// with the readers whose windows end at the same changes). After `quietLimit` without a message
// it writes one that names no entries, so that a client can tell a quiet home from a connection
// that died without a word.
inline constexpr std::chrono::milliseconds kChangedEntriesQuietLimit = std::chrono::seconds(15);

class ChangedEntriesFeed final : public platform::httpserver::WebSocketFeed {
 public:
  ChangedEntriesFeed(std::shared_ptr<ChangeLog::Reader> reader, std::function<std::string()> full,
                     std::chrono::milliseconds quietLimit = kChangedEntriesQuietLimit);
  Step Next(Clock::time_point now) override;
  void Written(Clock::time_point now) override { lastWritten = now; }

 private:
  std::shared_ptr<ChangeLog::Reader> reader;
  std::function<std::string()> full;
  const std::chrono::milliseconds quietLimit;
  bool fullSent = false;
  bool collecting = false;
  Clock::time_point until;
  std::optional<Clock::time_point> lastWritten;  // none until the snapshot is out
};

}  // namespace quorbel::httpapiv1
