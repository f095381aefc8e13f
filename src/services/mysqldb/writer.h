// The database service's writer: one thread that does the service's writes one after the other,
// in the order they came, so that a slow or absent database never holds up the service's bus
// worker and an acknowledged change is not lost when the database is away for a while.
//
// A write that fails because the database is unavailable (platform::mysql::Unavailable) stays the
// oldest and is tried again, after a pause that grows to kLongestPause, until the database takes
// it; the writes behind it wait (the newest of each row, see pending_writes.h). A write that the
// database refuses is logged with its own code and given up. At most `backlogLimit` writes wait:
// beyond that the oldest go, after one error log. The start of such an episode (the first
// unavailable failure or the first dropped write) and its end (nothing waits any more) are logged.
//
// A write's holds on trails (bus/trail.h) are done once it is stored, and fail when it is refused
// or dropped, so that whoever follows a change learns when it is in the database.
//
// While no write waits, the writer checks the database with `probe` (a ping) every kProbeEvery, so
// `Reachability` tells an absent database apart from an idle one.
//
// Thread-safety: `Add`, `Drain` and `Reachability` may be called from any thread. Logs are sent on
// the bus given to `Add`, from the writer's thread, with no lock held. Lifetime: the destructor
// cuts the write in progress short, drops what still waits and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/contracts.h"
#include "platform/context.h"
#include "services/mysqldb/pending_writes.h"

namespace quorbel {
class EventBus;
}

namespace quorbel::mysqldb {

class Writer {
 public:
  static constexpr auto kFirstPause = std::chrono::milliseconds(100);
  static constexpr auto kLongestPause = std::chrono::seconds(2);

  // Checks that the database answers, within the context's deadline.
  using Probe = std::function<Status(const platform::Context&)>;
  static constexpr auto kProbeEvery = std::chrono::seconds(10);
  static constexpr auto kProbeDeadline = std::chrono::seconds(5);

  // Without a probe, only writes tell whether the database answers.
  explicit Writer(std::size_t backlogLimit, Probe probe = {},
                  platform::Clock::duration probeEvery = kProbeEvery);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Add(EventBus& bus, Write write);
  // The holds wait for the write of exactly these rows that waits or is under way, and are done
  // at once when there is none (the rows are stored as they are).
  void JoinWrite(const WriteKey& key, std::vector<Trail::Hold> holds);

  struct Drained {
    std::size_t flushed = 0;  // writes finished (stored or refused) while draining
    std::size_t left = 0;     // writes still waiting or in progress at the end
  };
  // Waits until no write waits or is in progress, or until `deadline`.
  Drained Drain(platform::Clock::time_point deadline);

  // What the last write or probe found.
  struct Reachability {
    bool reachable = true;  // until a write or probe finds the database unavailable
    std::optional<std::chrono::system_clock::time_point> lastWrite;  // the last one stored
    // Since the first unavailable answer after the last one that reached it.
    std::optional<std::chrono::system_clock::time_point> unreachableSince;
    platform::Clock::duration unreachableFor{};
    std::size_t waiting = 0;   // writes waiting or in progress
    std::size_t finished = 0;  // writes stored or refused, ever
  };
  Reachability Reached() const;

 private:
  // An outage, or a time of dropped writes, from its first failure until nothing waits.
  struct Episode {
    platform::Clock::time_point since;
    std::size_t stored = 0;
    std::size_t dropped = 0;
    bool fullLogged = false;
  };

  void run();
  // With mu held: what a write or probe that ended with `done` says of the database.
  void note(const Status& done);
  // With mu held, which it releases while the probe runs.
  void probeIdle(std::unique_lock<std::mutex>& lock);
  // With mu held: the logs to send once it is released.
  void dropOverLimit(std::vector<EventPtr>& logs, std::vector<Write>& dropped);
  void settled(std::vector<EventPtr>& logs);
  void send(const std::vector<EventPtr>& logs);

  // Constant after construction.
  const std::size_t backlogLimit;
  const Probe probe;
  const platform::Clock::duration probeEvery;
  const platform::ContextWithCancel stop;

  mutable std::mutex mu;
  std::condition_variable changed;  // a write came or finished, or the writer stops
  // Guarded by mu.
  PendingWrites pending;
  EventBus* bus = nullptr;
  bool inProgress = false;
  // The holds of the write under way, kept here while it runs so that JoinWrite finds them.
  std::optional<WriteKey> inProgressKey;
  std::vector<Trail::Hold> inProgressHolds;
  bool stopping = false;
  std::size_t finished = 0;  // stored or refused, ever
  std::optional<Episode> episode;
  platform::Clock::duration pause = kFirstPause;
  platform::Clock::time_point retryAt{};
  platform::Clock::time_point nextProbe{};
  std::optional<std::chrono::system_clock::time_point> lastWrite;
  // When the database stopped answering, on both clocks; none while it answers.
  std::optional<std::pair<platform::Clock::time_point, std::chrono::system_clock::time_point>>
      unreachable;

  // Last: started once everything above is ready.
  std::thread thread;
};

}  // namespace quorbel::mysqldb
