// GET "/healthz": whether the server is fit to serve, for service managers, load balancers and
// monitors. 200 while the bus runs and the database answers, or has been away for no more than
// kDatabaseGrace (writes wait for it meanwhile); 503 otherwise, and while the server stops. The
// body says what was found:
//   {"status": "ok" | "unhealthy", "bus": "running" | "starting" | "stopping",
//    "database": {"reachable": bool, "lastWrite": RFC 3339 | null, "unreachableSince": ... | null},
//    "hubs": {"connected": n, "failed": n}}
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::httpapiv1 {

inline constexpr std::chrono::seconds kDatabaseGrace{60};

struct DatabaseHealth {
  bool reachable = true;
  std::optional<std::chrono::system_clock::time_point> lastWrite;
  std::optional<std::chrono::system_clock::time_point> unreachableSince;
  std::chrono::steady_clock::duration unreachableFor{};
};

struct Health {
  std::string_view bus = "starting";  // "starting", "running" or "stopping"
  DatabaseHealth database;
  std::size_t hubsConnected = 0;
  std::size_t hubsFailed = 0;
};

// 200 or 503, as above.
int HealthStatus(const Health& health);
std::string HealthJson(const Health& health);

}  // namespace quorbel::httpapiv1
