#include "sim/common/request_log.h"

#include <strings.h>

#include <algorithm>

#include "internal/formattools/formattools.h"

namespace quorbel::sim {

std::vector<std::string> DefaultSecretHeaders() {
  return {"hue-application-key", "authorization", "proxy-authorization", "cookie"};
}

RequestLog::RequestLog(std::vector<std::string> secretHeaders)
    : secretHeaders(std::move(secretHeaders)) {}

bool RequestLog::secret(const std::string& headerName) const {
  return std::any_of(secretHeaders.begin(), secretHeaders.end(), [&](const std::string& name) {
    return strcasecmp(name.c_str(), headerName.c_str()) == 0;
  });
}

void RequestLog::Add(std::string method, std::string target, Headers headers, std::string body) {
  for (auto& [name, value] : headers) {
    if (secret(name)) value = formattools::Asterisks(value);
  }
  LoggedRequest request{std::chrono::steady_clock::now(), std::move(method), std::move(target),
                        std::move(headers), std::move(body)};
  {
    std::lock_guard lock(mu);
    entries.push_back(std::move(request));
  }
  added.notify_all();
}

std::size_t RequestLog::Count() const {
  std::lock_guard lock(mu);
  return entries.size();
}

std::size_t MostWithin(const std::vector<LoggedRequest>& requests,
                       std::chrono::steady_clock::duration window) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < requests.size(); ++last) {
    while (requests[last].at - requests[first].at >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

std::vector<LoggedRequest> RequestLog::Entries(std::size_t from) const {
  std::lock_guard lock(mu);
  if (from >= entries.size()) return {};
  return {entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end()};
}

std::optional<LoggedRequest> RequestLog::WaitFor(
    const std::function<bool(const LoggedRequest&)>& wanted,
    std::chrono::steady_clock::duration limit, std::size_t from) const {
  std::unique_lock lock(mu);
  std::size_t next = from;
  std::optional<LoggedRequest> found;
  added.wait_for(lock, limit, [&] {
    for (; next < entries.size() && !found; ++next) {
      if (wanted(entries[next])) found = entries[next];
    }
    return found.has_value();
  });
  return found;
}

}  // namespace quorbel::sim
