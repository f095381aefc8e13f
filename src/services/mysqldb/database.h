// The database service: stores the events and commands that change lasting state in the MySQL
// tables, and on `Started` replays everything stored as the commands and events that made it.
//
// An ordinary queued bus service: both handlers run on its own worker thread, which turns each
// change into a write for the service's writer (writer.h) and goes on at once. The writer stores
// them in order on a thread of its own, keeps them while the database is unavailable and tries
// again until it answers, so nothing acknowledged is lost to an outage. Database failures become
// `Log` events. `Drain` and `Reached` may be called from any thread. Destroying the service drops
// the writes that still wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bus/contracts.h"
#include "platform/result.h"
#include "services/mysqldb/writer.h"

namespace quorbel::mysqldb {

// A server that accepts connections and never answers (stalled, or behind a half-open network
// path) would otherwise hold the start for ever, before the process listens for its stop signals.
// A healthy server answers a login and a ping in milliseconds.
inline constexpr Duration kConnectDeadline = std::chrono::seconds(10);

// Far more writes than a home makes in an hour: waiting writes are one per stored row (the newest
// of each), so a long outage costs about a row per alias, assignment, script, trigger, variable
// and device report.
inline constexpr std::size_t kDefaultBacklogLimit = 100000;

struct DatabaseOptions {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string databaseName;
  // The most writes that wait for an unavailable database; beyond it the oldest are dropped.
  std::size_t backlogLimit = kDefaultBacklogLimit;
};

class Database : public ActiveService {
 public:
  // Waits until every write handed to the writer so far is stored or given up, or until
  // `deadline`.
  virtual Writer::Drained Drain(platform::Clock::time_point deadline) = 0;
  // Whether the database answered the last write or check, and when a write was last stored.
  virtual Writer::Reachability Reached() const = 0;
};

// Opens the pool (at most 10 open and 10 idle connections, idle ones closed after 60 s) and pings
// the server within kConnectDeadline. An error when the port is not one, or when the server cannot
// be reached, refuses the login or does not answer in time.
[[nodiscard]] Result<std::shared_ptr<Database>> Connect(const DatabaseOptions& options);

}  // namespace quorbel::mysqldb
