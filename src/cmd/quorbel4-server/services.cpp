#include "cmd/quorbel4-server/services.h"

#include "cmd/quorbel4-server/environment.h"
#include "platform/log.h"

namespace quorbel::server {

namespace {

DatabaseSettings readDatabaseSettings() {
  DatabaseSettings settings;
  settings.host = env("QUORBEL4_DB_HOST");
  settings.port = envInt("QUORBEL4_DB_PORT");
  settings.user = env("QUORBEL4_DB_USER");
  settings.password = env("QUORBEL4_DB_PASSWORD");
  settings.schema = env("QUORBEL4_DB_SCHEMA");
  return settings;
}

}  // namespace

Services BuildServices() {
  Services services;
  // Step 2.
  services.resolver = std::make_shared<services::Resolver>();
  // Step 3.
  services.variables = script::NewVariables();
  // Step 4: the database.
  const DatabaseSettings settings = readDatabaseSettings();
  auto database = mysqldb::Connect(settings.host, settings.port, settings.user, settings.password,
                                   settings.schema);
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
  bus.Join(services.tradfri);
  bus.Join(services.uiState);
  bus.Join(services.scripts);
  bus.Join(services.database);
  bus.Join(services.http);
  bus.Join(services.variables);
}

}  // namespace quorbel::server
