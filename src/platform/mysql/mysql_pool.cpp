#include "platform/mysql/mysql_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

namespace quorbel::platform::mysql {
namespace {

using SystemClock = std::chrono::system_clock;

// Wakes a poll() when the context of the call in progress ends. Shared with the context's cancel
// callback, which may still run while the call returns, so the descriptor outlives both.
class WakeSignal {
 public:
  WakeSignal() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeSignal() {
    if (fd >= 0) close(fd);
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int Fd() const { return fd; }
  void Signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(fd, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = read(fd, &count, sizeof count);
  }

 private:
  int fd;
};

// Client errors (CR_*, 2000-2999) mean the connection itself failed: lost, gone, out of sync.
bool isProtocolError(unsigned number) { return number >= 2000 && number < 3000; }

// Server errors that say nothing against the statement: the server or its resources are not in a
// state to run it now.
bool isPassingServerError(unsigned number) {
  switch (number) {
    case ER_DISK_FULL:
    case ER_OUTOFMEMORY:
    case ER_CON_COUNT_ERROR:
    case ER_OUT_OF_RESOURCES:
    case ER_SERVER_SHUTDOWN:
    case ER_RECORD_FILE_FULL:
    case ER_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_TABLE_FULL:
    case ER_LOCK_DEADLOCK:
    case ER_OPTION_PREVENTS_STATEMENT:
    case ER_QUERY_INTERRUPTED:
    case ER_READ_ONLY_MODE:
    case ER_CONNECTION_KILLED:
    case ER_STATEMENT_TIMEOUT:
      return true;
    default:
      return false;
  }
}

Error errorText(unsigned number, const char* sqlState, const char* message) {
  if (isProtocolError(number)) return Error(ErrUnavailable, message);
  std::string text = fmt::format("Error {} ({}): {}", number, sqlState, message);
  if (isPassingServerError(number)) return Error(ErrUnavailable, std::move(text));
  return Error(std::move(text));
}

// A connection that cannot be had, for whatever reason the server gives, leaves the statement
// untried.
Error notConnected(Error error) {
  if (Unavailable(error) || error.Is(ErrCanceled)) return error;
  return Error(ErrUnavailable, error.Text());
}

MYSQL_TIME toMysqlTime(SystemClock::time_point time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  MYSQL_TIME value{};
  value.year = static_cast<unsigned>(static_cast<int>(date.year()));
  value.month = static_cast<unsigned>(date.month());
  value.day = static_cast<unsigned>(date.day());
  value.hour = static_cast<unsigned>(clock.hours().count());
  value.minute = static_cast<unsigned>(clock.minutes().count());
  value.second = static_cast<unsigned>(clock.seconds().count());
  value.second_part = static_cast<unsigned long>(clock.subseconds().count());
  value.time_type = MYSQL_TIMESTAMP_DATETIME;
  return value;
}

Result<SystemClock::time_point> fromMysqlTime(const MYSQL_TIME& value) {
  using namespace std::chrono;
  year_month_day date{year(static_cast<int>(value.year)), month(value.month), day(value.day)};
  if (!date.ok()) {
    return Fail(fmt::format("invalid date-time value {:04}-{:02}-{:02}", value.year, value.month,
                            value.day));
  }
  return SystemClock::time_point(sys_days(date) + hours(value.hour) + minutes(value.minute) +
                                 seconds(value.second) + microseconds(value.second_part));
}

// Parameter buffers that must stay put while the statement executes.
struct BoundParameters {
  explicit BoundParameters(const std::vector<Value>& parameters)
      : binds(parameters.size()), times(parameters.size()), lengths(parameters.size()) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      MYSQL_BIND& bind = binds[i];
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              bind.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              bind.buffer_type = MYSQL_TYPE_LONGLONG;
              bind.buffer = const_cast<std::int64_t*>(&value);
            } else if constexpr (std::is_same_v<T, double>) {
              bind.buffer_type = MYSQL_TYPE_DOUBLE;
              bind.buffer = const_cast<double*>(&value);
            } else if constexpr (std::is_same_v<T, std::string>) {
              lengths[i] = value.size();
              bind.buffer_type = MYSQL_TYPE_STRING;
              bind.buffer = const_cast<char*>(value.data());
              bind.buffer_length = value.size();
              bind.length = &lengths[i];
            } else {
              times[i] = toMysqlTime(value);
              bind.buffer_type = MYSQL_TYPE_DATETIME;
              bind.buffer = &times[i];
            }
          },
          parameters[i]);
    }
  }
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

enum class ColumnKind { Integer, Real, DateTime, Text };

ColumnKind columnKind(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::Real;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::DateTime;
    default:
      return ColumnKind::Text;
  }
}

// Result buffers for one stored result set, sized from the columns' longest values.
struct BoundColumns {
  BoundColumns(MYSQL_FIELD* fields, unsigned count)
      : binds(count),
        kinds(count),
        integers(count),
        reals(count),
        times(count),
        texts(count),
        lengths(count),
        nulls(count),
        errors(count) {
    for (unsigned i = 0; i < count; ++i) {
      MYSQL_BIND& bind = binds[i];
      kinds[i] = columnKind(fields[i].type);
      bind.is_null = &nulls[i];
      bind.length = &lengths[i];
      bind.error = &errors[i];
      switch (kinds[i]) {
        case ColumnKind::Integer:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &integers[i];
          bind.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
          break;
        case ColumnKind::Real:
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &reals[i];
          break;
        case ColumnKind::DateTime:
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &times[i];
          break;
        case ColumnKind::Text:
          texts[i].resize(std::max<unsigned long>(fields[i].max_length, 1));
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = texts[i].data();
          bind.buffer_length = texts[i].size();
          break;
      }
    }
  }

  Result<Row> Read() const {
    Row row;
    row.reserve(binds.size());
    for (std::size_t i = 0; i < binds.size(); ++i) {
      if (nulls[i]) {
        row.emplace_back(nullptr);
        continue;
      }
      switch (kinds[i]) {
        case ColumnKind::Integer:
          row.emplace_back(integers[i]);
          break;
        case ColumnKind::Real:
          row.emplace_back(reals[i]);
          break;
        case ColumnKind::DateTime: {
          auto time = fromMysqlTime(times[i]);
          if (!time) return Fail(time.error());
          row.emplace_back(*time);
          break;
        }
        case ColumnKind::Text:
          row.emplace_back(std::string(texts[i].data(), lengths[i]));
          break;
      }
    }
    return row;
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<ColumnKind> kinds;
  std::vector<std::int64_t> integers;
  std::vector<double> reals;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
};

enum class ResultSet { Ignored, Read };

// One client connection; used by one call at a time.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Connect(const PoolConfig& config,
                                                     const Context& context) {
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) return Fail("mysql_init failed: out of memory");
    std::unique_ptr<Connection> connection(new Connection(handle));
    if (connection->wake->Fd() < 0) return Fail("eventfd failed: out of descriptors");
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the local socket
    my_bool reconnect = 0;
    mysql_options(handle, MYSQL_OPT_NONBLOCK, nullptr);
    mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Date-time values are UTC on both sides; TIMESTAMP columns then come back in UTC as well.
    mysql_options(handle, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    MYSQL* connected = nullptr;
    int status = mysql_real_connect_start(
        &connected, handle, config.host.c_str(), config.user.c_str(), config.password.c_str(),
        config.database.c_str(), static_cast<unsigned>(config.port), nullptr, 0);
    auto done = connection->await(context, status, [&](int ready) {
      return mysql_real_connect_cont(&connected, handle, ready);
    });
    if (!done) return Fail(done.error());
    if (connected == nullptr) return Fail(connection->connectionError());
    return connection;
  }

  ~Connection() {
    if (broken) mariadb_cancel(mysql);  // nothing more is sent to a connection cut short
    mysql_close(mysql);
    if (statement != nullptr) mysql_stmt_close(statement);  // detached by mysql_close: frees only
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Broken() const { return broken; }
  // Never reused: closing it is the way out of the state it is in (an open transaction).
  void Discard() { broken = true; }

  // An idle connection has nothing to read; a readable socket means the server closed it or
  // sent an error packet (such as its idle timeout).
  bool ClosedByServer() const {
    pollfd socket{mysql_get_socket(mysql), POLLIN, 0};
    return poll(&socket, 1, 0) != 0;
  }

  Status Ping(const Context& context) {
    int answer = 0;
    auto done = await(context, mysql_ping_start(&answer, mysql),
                      [&](int ready) { return mysql_ping_cont(&answer, mysql, ready); });
    if (!done) return done;
    if (answer != 0) return Fail(connectionError());
    return {};
  }

  Result<std::vector<Row>> Run(const Context& context, std::string_view text,
                               const std::vector<Value>& parameters, ResultSet resultSet) {
    statement = mysql_stmt_init(mysql);
    if (statement == nullptr) return Fail(connectionError());
    auto rows = runStatement(context, text, parameters, resultSet);
    if (broken) return rows;  // the destructor releases the statement with the connection
    auto closed = closeStatement(context);
    if (!closed && rows) return Fail(closed.error());
    return rows;
  }

 private:
  explicit Connection(MYSQL* handle) : mysql(handle), wake(std::make_shared<const WakeSignal>()) {}

  Result<std::vector<Row>> runStatement(const Context& context, std::string_view text,
                                        const std::vector<Value>& parameters, ResultSet resultSet) {
    int failed = 0;
    auto done =
        await(context, mysql_stmt_prepare_start(&failed, statement, text.data(), text.size()),
              [&](int ready) { return mysql_stmt_prepare_cont(&failed, statement, ready); });
    if (!done) return Fail(done.error());
    if (failed != 0) return Fail(statementError());
    if (mysql_stmt_param_count(statement) != parameters.size()) {
      return Fail(fmt::format("statement takes {} parameters, {} given",
                              mysql_stmt_param_count(statement), parameters.size()));
    }
    BoundParameters bound(parameters);
    if (!parameters.empty() && mysql_stmt_bind_param(statement, bound.binds.data()) != 0) {
      return Fail(statementError());
    }
    my_bool updateMaxLength = 1;
    if (resultSet == ResultSet::Read)
      mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    done = await(context, mysql_stmt_execute_start(&failed, statement),
                 [&](int ready) { return mysql_stmt_execute_cont(&failed, statement, ready); });
    if (!done) return Fail(done.error());
    if (failed != 0) return Fail(statementError());
    if (resultSet == ResultSet::Ignored || mysql_stmt_field_count(statement) == 0)
      return std::vector<Row>{};
    return readRows(context);
  }

  Status closeStatement(const Context& context) {
    my_bool failed = 0;
    auto done = await(context, mysql_stmt_close_start(&failed, statement),
                      [&](int ready) { return mysql_stmt_close_cont(&failed, statement, ready); });
    if (!done) return done;
    statement = nullptr;  // freed by the close, whatever it answered
    if (failed != 0) return Fail(connectionError());
    return {};
  }

  Result<std::vector<Row>> readRows(const Context& context) {
    int failed = 0;
    auto done = await(context, mysql_stmt_store_result_start(&failed, statement), [&](int ready) {
      return mysql_stmt_store_result_cont(&failed, statement, ready);
    });
    if (!done) return Fail(done.error());
    if (failed != 0) return Fail(statementError());
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> metadata(
        mysql_stmt_result_metadata(statement), &mysql_free_result);
    if (!metadata) return Fail(statementError());
    BoundColumns columns(mysql_fetch_fields(metadata.get()), mysql_num_fields(metadata.get()));
    if (mysql_stmt_bind_result(statement, columns.binds.data()) != 0) return Fail(statementError());
    std::vector<Row> rows;
    rows.reserve(mysql_stmt_num_rows(statement));
    // The result is stored on the client: fetching reads memory, not the socket.
    for (;;) {
      int fetched = mysql_stmt_fetch(statement);
      if (fetched == MYSQL_NO_DATA) break;
      if (fetched == MYSQL_DATA_TRUNCATED)
        return Fail("column value longer than its reported maximum");
      if (fetched != 0) return Fail(statementError());
      auto row = columns.Read();
      if (!row) return Fail(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  }

  Error connectionError() {
    unsigned number = mysql_errno(mysql);
    if (isProtocolError(number)) broken = true;
    return errorText(number, mysql_sqlstate(mysql), mysql_error(mysql));
  }

  Error statementError() {
    unsigned number = mysql_stmt_errno(statement);
    if (isProtocolError(number)) broken = true;
    return errorText(number, mysql_stmt_sqlstate(statement), mysql_stmt_error(statement));
  }

  // Drives one non-blocking call to its end: `status` is what its _start gave, `resume` calls its
  // _cont with the events that occurred. Ends early, leaving the connection broken, when the
  // context ends first.
  template <typename Resume>
  Status await(const Context& context, int status, Resume resume) {
    if (status == 0) return {};
    CancelRegistration wakeOnCancel = context.OnCancel([wake = wake] { wake->Signal(); });
    const auto deadline = context.Deadline();
    while (status != 0) {
      if (auto live = context.Err(); !live) {
        broken = true;
        return live;
      }
      if (deadline && Clock::now() >= *deadline) {
        broken = true;
        return Fail(ErrDeadlineExceeded);
      }
      int timeout = -1;
      if (status & MYSQL_WAIT_TIMEOUT)
        timeout = static_cast<int>(mysql_get_timeout_value_ms(mysql));
      bool deadlineFirst = false;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (timeout < 0 || left < timeout) {
          timeout = static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000));
          deadlineFirst = true;
        }
      }
      pollfd fds[2] = {{mysql_get_socket(mysql), 0, 0}, {wake->Fd(), POLLIN, 0}};
      if (status & MYSQL_WAIT_READ) fds[0].events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) fds[0].events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) fds[0].events |= POLLPRI;
      int count = poll(fds, 2, timeout);
      if (count < 0) {
        if (errno == EINTR) continue;
        broken = true;
        return Fail(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[1].revents != 0) wake->Drain();
      int ready = 0;
      if (count == 0 && (status & MYSQL_WAIT_TIMEOUT) && !deadlineFirst) ready = MYSQL_WAIT_TIMEOUT;
      if (fds[0].revents & POLLIN) ready |= MYSQL_WAIT_READ;
      if (fds[0].revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (fds[0].revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      // Let the client itself find out what went wrong with the socket.
      if (fds[0].revents & (POLLERR | POLLHUP))
        ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
      if (ready != 0) status = resume(ready);
    }
    return {};
  }

  MYSQL* const mysql;
  const std::shared_ptr<const WakeSignal> wake;
  MYSQL_STMT* statement = nullptr;  // the statement in progress, if any
  bool broken = false;              // cut short or failed at the protocol level: never reused
};

}  // namespace

struct Pool::State {
  explicit State(PoolConfig settings) : config(std::move(settings)) {}

  Result<std::unique_ptr<Connection>> Acquire(const Context& context);
  void Release(std::unique_ptr<Connection> connection);
  void CloseExpired();

  template <typename Call>
  auto With(const Context& context, Call call) -> decltype(call(std::declval<Connection&>())) {
    auto connection = Acquire(context);
    if (!connection) return Fail(notConnected(connection.error()));
    auto result = call(**connection);
    Release(std::move(*connection));
    return result;
  }

  struct IdleConnection {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  const PoolConfig config;
  std::thread closer;  // closes idle connections after maxIdleTime; ends when `closing` is set

  mutable std::mutex mu;
  // Guarded by mu:
  std::vector<IdleConnection> idle;  // the most recently returned last
  int open = 0;                      // connections in use, idle or being opened
  bool closing = false;
  std::condition_variable changed;  // a connection came back or went, or the pool closes
};

Result<std::unique_ptr<Connection>> Pool::State::Acquire(const Context& context) {
  // Registered before `mu` is taken: the callback takes it and may run at once.
  CancelRegistration wakeOnCancel = context.OnCancel([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  for (;;) {
    if (auto live = context.Err(); !live) return Fail(live.error());
    if (!idle.empty()) {
      auto connection = std::move(idle.back().connection);
      idle.pop_back();
      lock.unlock();
      if (!connection->ClosedByServer()) return connection;
      connection.reset();
      lock.lock();
      --open;
      continue;
    }
    if (open < config.maxOpenConnections) {
      ++open;
      lock.unlock();
      auto connection = Connection::Connect(config, context);
      if (!connection) {
        lock.lock();
        --open;
        changed.notify_all();
      }
      return connection;
    }
    if (auto deadline = context.Deadline()) {
      changed.wait_until(lock, *deadline);
      if (Clock::now() >= *deadline) return Fail(ErrDeadlineExceeded);
    } else {
      changed.wait(lock);
    }
  }
}

void Pool::State::Release(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mu);
  if (!connection->Broken() && !closing &&
      static_cast<int>(idle.size()) < config.maxIdleConnections) {
    idle.push_back({std::move(connection), Clock::now()});
    changed.notify_all();
    return;
  }
  --open;
  changed.notify_all();
  lock.unlock();
  connection.reset();  // closing talks to the server: outside the lock
}

void Pool::State::CloseExpired() {
  std::unique_lock lock(mu);
  while (!closing) {
    std::vector<std::unique_ptr<Connection>> expired;
    auto now = Clock::now();
    auto next = now + config.maxIdleTime;
    std::erase_if(idle, [&](IdleConnection& entry) {
      if (entry.since + config.maxIdleTime > now) {
        next = std::min(next, entry.since + config.maxIdleTime);
        return false;
      }
      expired.push_back(std::move(entry.connection));
      return true;
    });
    if (!expired.empty()) {
      open -= static_cast<int>(expired.size());
      changed.notify_all();
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    changed.wait_until(lock, next);
  }
}

Result<std::unique_ptr<Pool>> Pool::Open(PoolConfig config) {
  if (config.port < 1 || config.port > 65535)
    return Fail(fmt::format("invalid database port {}", config.port));
  if (config.maxOpenConnections < 1 || config.maxIdleConnections < 0 ||
      config.maxIdleTime <= Clock::duration::zero()) {
    return Fail("invalid database pool limits");
  }
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
  auto state = std::make_unique<State>(std::move(config));
  state->closer = std::thread([raw = state.get()] { raw->CloseExpired(); });
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Pool::Pool(std::unique_ptr<State> shared) : state(std::move(shared)) {}

Pool::~Pool() {
  std::vector<State::IdleConnection> idle;
  {
    std::lock_guard lock(state->mu);
    state->closing = true;
    idle.swap(state->idle);
    state->open -= static_cast<int>(idle.size());
    state->changed.notify_all();
  }
  state->closer.join();
}

Status Pool::Ping(const Context& context) {
  return state->With(context, [&](Connection& connection) { return connection.Ping(context); });
}

Status Pool::Exec(const Context& context, std::string_view statement,
                  const std::vector<Value>& parameters) {
  return state->With(context, [&](Connection& connection) -> Status {
    auto done = connection.Run(context, statement, parameters, ResultSet::Ignored);
    if (!done) return Fail(done.error());
    return {};
  });
}

Status Pool::ExecAll(const Context& context, const std::vector<Statement>& statements) {
  return state->With(context, [&](Connection& connection) -> Status {
    const auto run = [&](std::string_view text, const std::vector<Value>& parameters) -> Status {
      auto done = connection.Run(context, text, parameters, ResultSet::Ignored);
      if (!done) return Fail(done.error());
      return {};
    };
    if (Status begun = run("START TRANSACTION", {}); !begun) return begun;
    for (const Statement& statement : statements) {
      if (Status done = run(statement.text, statement.parameters); !done) {
        // A connection that cannot roll back is not reused: closing it rolls back.
        if (connection.Broken() || !run("ROLLBACK", {})) connection.Discard();
        return done;
      }
    }
    Status committed = run("COMMIT", {});
    if (!committed) connection.Discard();
    return committed;
  });
}

Result<std::vector<Row>> Pool::Query(const Context& context, std::string_view statement,
                                     const std::vector<Value>& parameters) {
  return state->With(context, [&](Connection& connection) {
    return connection.Run(context, statement, parameters, ResultSet::Read);
  });
}

bool Unavailable(const Error& error) {
  return error.Is(ErrUnavailable) || error.Is(ErrDeadlineExceeded);
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(state->mu);
  return {state->open, static_cast<int>(state->idle.size())};
}

}  // namespace quorbel::platform::mysql
