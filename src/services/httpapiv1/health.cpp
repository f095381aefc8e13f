#include "services/httpapiv1/health.h"

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"

namespace quorbel::httpapiv1 {
namespace {

nlohmann::json timeOrNull(const std::optional<std::chrono::system_clock::time_point>& time) {
  return time ? nlohmann::json(jsontools::FormatTime(*time)) : nlohmann::json();
}

}  // namespace

int HealthStatus(const Health& health) {
  const bool databaseAway =
      !health.database.reachable && health.database.unreachableFor > kDatabaseGrace;
  return health.bus == "running" && !databaseAway ? 200 : 503;
}

std::string HealthJson(const Health& health) {
  return nlohmann::json{
      {"status", HealthStatus(health) == 200 ? "ok" : "unhealthy"},
      {"bus", health.bus},
      {"database",
       {{"reachable", health.database.reachable},
        {"lastWrite", timeOrNull(health.database.lastWrite)},
        {"unreachableSince", timeOrNull(health.database.unreachableSince)}}},
      {"hubs", {{"connected", health.hubsConnected}, {"failed", health.hubsFailed}}}}
      .dump();
}

}  // namespace quorbel::httpapiv1
