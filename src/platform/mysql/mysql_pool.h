// A pool of MySQL/MariaDB connections over MariaDB Connector/C, for statements with bound
// parameters.
//
// Every statement is prepared on the server and its parameters are bound, never spliced into the
// text. Each call runs under its Context: the client's non-blocking API waits in poll() on the
// connection's socket and on the context, so a deadline or a cancel ends the call promptly with
// "context deadline exceeded" or "context canceled", whatever the server does. A connection whose
// call was cut short or failed at the protocol level (server gone, connection lost) is closed, not
// reused; the client's own auto-reconnect stays off and the pool opens fresh connections instead.
// Idle connections that the server closed meanwhile are noticed and dropped before use.
//
// Thread-safety: every operation may be called from any thread at once; each call takes a
// connection of its own for its duration. Destroy the pool only after every call has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform::mysql {

// One column value or parameter. Date-time columns read as UTC time points (microseconds kept);
// integer columns as int64, floating-point columns as double, everything else as text.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string,
                           std::chrono::system_clock::time_point>;
using Row = std::vector<Value>;

// The database could not be reached, logged into or kept, or did not answer in time, or is in a
// state that passes by itself (shutting down, read-only, out of space, locks in the way): the
// same statement may succeed later. Errors of the statement itself (a value the schema refuses,
// a missing table) are not.
inline constexpr ErrorIdentity ErrUnavailable{"database unavailable"};

// True for ErrUnavailable and for a call that ran out of time.
bool Unavailable(const Error& error);

struct PoolConfig {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  int maxOpenConnections = 10;
  int maxIdleConnections = 10;
  std::chrono::steady_clock::duration maxIdleTime = std::chrono::seconds(60);
};

// A statement with its parameters, for a transaction.
struct Statement {
  std::string text;
  std::vector<Value> parameters;
};

struct PoolStats {
  int open = 0;  // idle ones and those in use
  int idle = 0;
};

class Pool {
 public:
  // Checks the settings and starts the closer of idle connections; no connection is made yet.
  [[nodiscard]] static Result<std::unique_ptr<Pool>> Open(PoolConfig config);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes (or opens) a connection and checks that the server answers.
  [[nodiscard]] Status Ping(const Context& context);

  // A statement without a result set (INSERT, REPLACE, DELETE…).
  [[nodiscard]] Status Exec(const Context& context, std::string_view statement,
                            const std::vector<Value>& parameters);

  // Statements without result sets as one transaction, on one connection: all of them take
  // effect, or (after the first that fails, or when the context ends) none.
  [[nodiscard]] Status ExecAll(const Context& context, const std::vector<Statement>& statements);

  // A statement with a result set; the rows in the server's order, columns in select-list order.
  [[nodiscard]] Result<std::vector<Row>> Query(const Context& context, std::string_view statement,
                                               const std::vector<Value>& parameters);

  PoolStats Stats() const;

 private:
  struct State;
  explicit Pool(std::unique_ptr<State> shared);
  std::unique_ptr<State> state;
};

}  // namespace quorbel::platform::mysql
