// Every request a simulated hub received, in arrival order with its arrival time, for tests to
// assert on what a driver sent and when. Header values that carry credentials are masked as they
// are logged, so a failing test's output never shows them; the target is kept as sent.
//
// Thread safety: every operation may be called from any thread (the simulator's serving threads
// add, the test reads and waits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::sim {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::chrono::steady_clock::time_point at;  // when it arrived
  std::string method;                        // "GET", "PUT"…; CoAP methods by the same names
  std::string target;                        // path and query, as sent
  Headers headers;                           // in arrival order; secret values masked
  std::string body;
};

// The header names (matched in any case) whose values are masked unless the log is told others.
std::vector<std::string> DefaultSecretHeaders();

// The most of `requests` (in arrival order) that arrived within any one `window`: what a hub that
// counts its requests a second saw at its busiest.
std::size_t MostWithin(const std::vector<LoggedRequest>& requests,
                       std::chrono::steady_clock::duration window);

class RequestLog {
 public:
  explicit RequestLog(std::vector<std::string> secretHeaders = DefaultSecretHeaders());

  // Logs a request that arrived now.
  void Add(std::string method, std::string target, Headers headers, std::string body);

  // How many requests were logged: the position of the next one.
  std::size_t Count() const;
  // The requests at positions from `from` on.
  std::vector<LoggedRequest> Entries(std::size_t from = 0) const;

  // The first request at or after position `from` for which `wanted` holds, waiting up to
  // `limit` for it; nothing when none came in time.
  std::optional<LoggedRequest> WaitFor(const std::function<bool(const LoggedRequest&)>& wanted,
                                       std::chrono::steady_clock::duration limit,
                                       std::size_t from = 0) const;

 private:
  bool secret(const std::string& headerName) const;

  const std::vector<std::string> secretHeaders;  // constant after construction

  mutable std::mutex mu;
  mutable std::condition_variable added;
  // Guarded by mu.
  std::vector<LoggedRequest> entries;
};

}  // namespace quorbel::sim
