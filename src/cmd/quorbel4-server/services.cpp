#include "cmd/quorbel4-server/services.h"

#include "cmd/quorbel4-server/environment.h"
#include "platform/log.h"
#include "platform/process_metrics.h"
#include "services/hue/driver.h"
#include "services/nanoleaf/driver.h"
#include "services/tradfri/driver.h"

namespace quorbel::server {
namespace {

double epochSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

void writeDatabaseMetrics(platform::MetricSink& sink, const mysqldb::Database& database) {
  using platform::MetricKind;
  const mysqldb::Writer::Reachability reached = database.Reached();
  sink.Family("quorbel4_database_reachable",
              "1 while the database answered the last write or check, 0 while it is away.",
              MetricKind::Gauge);
  sink.Sample({}, reached.reachable ? 1 : 0);
  sink.Family("quorbel4_database_pending_writes",
              "Writes waiting for the database, or in progress.", MetricKind::Gauge);
  sink.Sample({}, static_cast<double>(reached.waiting));
  sink.Family("quorbel4_database_writes_total", "Writes the database stored or refused.",
              MetricKind::Counter);
  sink.Sample({}, static_cast<double>(reached.finished));
  if (reached.lastWrite) {
    sink.Family("quorbel4_database_last_write_timestamp_seconds",
                "When the database last stored a write, in seconds since the epoch.",
                MetricKind::Gauge);
    sink.Sample({}, epochSeconds(*reached.lastWrite));
  }
}

}  // namespace

Services BuildServices() {
  Services services;
  services.resolver = std::make_shared<services::Resolver>();
  services.variables = script::NewVariables();
  auto database = mysqldb::Connect(DatabaseOptions());
  if (!database) platform::LogFatal("Database failed " + database.error().Text());
  services.database = std::move(*database);
  services.metrics.push_back(platform::ProcessMetrics().Collect(platform::WriteProcessMetrics));
  services.metrics.push_back(platform::ProcessMetrics().Collect(
      [database = services.database](platform::MetricSink& sink) {
        writeDatabaseMetrics(sink, *database);
      }));
  httpapiv1::Options httpOptions = HttpOptions();
  httpOptions.resolver = services.resolver;
  httpOptions.databaseHealth = [database = services.database] {
    const mysqldb::Writer::Reachability reached = database->Reached();
    return httpapiv1::DatabaseHealth{reached.reachable, reached.lastWrite, reached.unreachableSince,
                                     reached.unreachableFor};
  };
  const std::size_t commandBacklogLimit = httpOptions.commandBacklogLimit;
  auto http = httpapiv1::New(std::move(httpOptions));
  if (!http) platform::LogFatal("HTTP Listen failed " + http.error().Text());
  services.http = std::move(*http);
  SunSettings place = SunPlace();
  if (place.place) services.sky = std::make_shared<const sun::Sky>(*place.place);
  services.ticker = std::make_shared<services::TickerService>(platform::Context::Background());
  services.sun = sun::NewService(services.sky, std::move(place.missing));
  services.enforcer = effectenforcer::NewService(services.resolver);
  // A kind of hub joins the server with its service here.
  services.hubs = {nanoleaf::NewService(), hue::NewService(HueOptions()),
                   tradfri::NewService(TradfriOptions())};
  discovery::Options found;
  for (const auto& hub : services.hubs) found.kinds.push_back(hub->Kind());
  services.discovery = std::make_shared<discovery::Service>(std::move(found));
  services.uiState = uistate::NewService();
  services.scripts = script::NewService(services.resolver, services.variables, services.sky);
  if (auto mqtt = MqttOptions(commandBacklogLimit)) {
    auto bridge = mqttbridge::Bridge::Start(std::move(*mqtt));
    if (!bridge) platform::LogFatal("MQTT failed " + bridge.error().Text());
    services.mqtt = std::move(*bridge);
  }
  return services;
}

// The resolver joins first and alone as privileged, so no message passes the bus without it.
// Then, in this order: ticker, sun, effect enforcer, the hubs' services (Nanoleaf, Hue, TRÅDFRI),
// hub discovery, UI state, script service, database, HTTP, the MQTT bridge where there is one,
// variables.
void JoinServices(EventBus& bus, const Services& services) {
  bus.JoinPrivileged(services.resolver);
  bus.Join(services.ticker);
  bus.Join(services.sun);
  bus.Join(services.enforcer);
  for (const auto& hub : services.hubs) bus.Join(hub);
  bus.Join(services.discovery);
  bus.Join(services.uiState);
  bus.Join(services.scripts);
  bus.Join(services.database);
  bus.Join(services.http);
  if (services.mqtt) bus.Join(services.mqtt);
  bus.Join(services.variables);
}

}  // namespace quorbel::server
