#include "cmd/quorbel4-server/services.h"

#include "cmd/quorbel4-server/environment.h"
#include "platform/log.h"
#include "services/hue/driver.h"
#include "services/nanoleaf/driver.h"
#include "services/tradfri/driver.h"

namespace quorbel::server {

Services BuildServices() {
  Services services;
  services.resolver = std::make_shared<services::Resolver>();
  services.variables = script::NewVariables();
  auto database = mysqldb::Connect(DatabaseOptions());
  if (!database) platform::LogFatal("Database failed " + database.error().Text());
  services.database = std::move(*database);
  httpapiv1::Options httpOptions = HttpOptions();
  httpOptions.resolver = services.resolver;
  httpOptions.databaseHealth = [database = services.database] {
    const mysqldb::Writer::Reachability reached = database->Reached();
    return httpapiv1::DatabaseHealth{reached.reachable, reached.lastWrite, reached.unreachableSince,
                                     reached.unreachableFor};
  };
  auto http = httpapiv1::New(std::move(httpOptions));
  if (!http) platform::LogFatal("HTTP Listen failed " + http.error().Text());
  services.http = std::move(*http);
  services.ticker = std::make_shared<services::TickerService>(platform::Context::Background());
  services.enforcer = effectenforcer::NewService(services.resolver);
  // A kind of hub joins the server with its service here.
  services.hubs = {nanoleaf::NewService(), hue::NewService(), tradfri::NewService()};
  services.uiState = uistate::NewService();
  services.scripts = script::NewService(services.resolver, services.variables);
  return services;
}

// The resolver joins first and alone as privileged, so no message passes the bus without it.
// Then, in this order: ticker, effect enforcer, the hubs' services (Nanoleaf, Hue, TRÅDFRI), UI
// state, script service, database, HTTP, variables.
void JoinServices(EventBus& bus, const Services& services) {
  bus.JoinPrivileged(services.resolver);
  bus.Join(services.ticker);
  bus.Join(services.enforcer);
  for (const auto& hub : services.hubs) bus.Join(hub);
  bus.Join(services.uiState);
  bus.Join(services.scripts);
  bus.Join(services.database);
  bus.Join(services.http);
  bus.Join(services.variables);
}

}  // namespace quorbel::server
