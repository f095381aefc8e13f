#include "cmd/quorbel4-server/services.h"

#include "cmd/quorbel4-server/environment.h"
#include "platform/log.h"

namespace quorbel::server {

namespace {

mysqldb::DatabaseOptions readDatabaseOptions() {
  mysqldb::DatabaseOptions options;
  options.host = env("QUORBEL4_DB_HOST");
  options.port = envInt("QUORBEL4_DB_PORT");
  options.user = env("QUORBEL4_DB_USER");
  options.password = env("QUORBEL4_DB_PASSWORD");
  options.databaseName = env("QUORBEL4_DB_SCHEMA");
  options.backlogLimit = static_cast<std::size_t>(
      envCount("QUORBEL4_DB_BACKLOG_LIMIT", mysqldb::kDefaultBacklogLimit));
  return options;
}

}  // namespace

Services BuildServices() {
  Services services;
  // Step 2.
  services.resolver = std::make_shared<services::Resolver>();
  // Step 3.
  services.variables = script::NewVariables();
  // Step 4: the database.
  auto database = mysqldb::Connect(readDatabaseOptions());
  if (!database) platform::LogFatal("Database failed " + database.error().Text());
  services.database = std::move(*database);
  // Step 5: the HTTP interface, serving from here on.
  auto http = httpapiv1::New(env("QUORBEL4_HTTP_LISTEN"));
  if (!http) platform::LogFatal("HTTP Listen failed " + http.error().Text());
  services.http = std::move(*http);
  // The services of step 7, which cannot fail.
  services.ticker = std::make_shared<services::TickerService>(platform::Context::Background());
  services.enforcer = effectenforcer::NewService(services.resolver);
  services.nanoleaf = nanoleaf::NewService();
  services.hue = hue::NewService();
  services.tradfri = tradfri::NewService();
  services.uiState = uistate::NewService();
  services.scripts = script::NewService(services.resolver, services.variables);
  return services;
}

// The resolver joins first and alone as privileged, so no message passes the bus without it.
// Then, in this order: ticker, effect enforcer, Nanoleaf, Hue, TRÅDFRI, UI state, script
// service, database, HTTP, variables.
void JoinServices(EventBus& bus, const Services& services) {
  bus.JoinPrivileged(services.resolver);
  bus.Join(services.ticker);
  bus.Join(services.enforcer);
  bus.Join(services.nanoleaf);
  bus.Join(services.hue);
  bus.Join(services.tradfri);
  bus.Join(services.uiState);
  bus.Join(services.scripts);
  bus.Join(services.database);
  bus.Join(services.http);
  bus.Join(services.variables);
}

}  // namespace quorbel::server
