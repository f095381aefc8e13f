// The database service: stores the events and commands that change lasting state in the MySQL
// tables, and on `Started` replays everything stored as the commands and events that made it.
//
// An ordinary queued bus service: both handlers run on its own worker thread, which alone touches
// its state, so it needs no lock. Database failures become error `Log` events; the service keeps
// going and recovers by itself when the database comes back (the pool opens new connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bus/contracts.h"
#include "platform/result.h"

namespace quorbel::mysqldb {

// A server that accepts connections and never answers (stalled, or behind a half-open network
// path) would otherwise hold the start for ever, before the process listens for its stop signals.
// A healthy server answers a login and a ping in milliseconds.
inline constexpr Duration kConnectDeadline = std::chrono::seconds(10);

// Opens the pool (at most 10 open and 10 idle connections, idle ones closed after 60 s) and pings
// the server within kConnectDeadline. An error when the port is not one, or when the server cannot
// be reached, refuses the login or does not answer in time.
[[nodiscard]] Result<std::shared_ptr<ActiveService>> Connect(const std::string& host,
                                                             std::int64_t port,
                                                             const std::string& user,
                                                             const std::string& password,
                                                             const std::string& databaseName);

}  // namespace quorbel::mysqldb
