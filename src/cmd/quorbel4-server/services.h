// The services of the server and the order in which start-up builds and joins them.
//
// `BuildServices` makes the resolver and the script variables, then connects the database and
// binds the HTTP interface, each with its settings read from the environment just before, so a
// database failure is reported before a missing listen address. Failures end the process through
// LogFatal. `JoinServices` joins the resolver as the one privileged service, then every other
// service in the fixed order. Main thread, start-up only; the bus keeps the services for the life
// of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/event_bus.h"
#include "platform/metrics.h"
#include "services/discovery/discovery.h"
#include "services/effectenforcer/effect_enforcer.h"
#include "services/httpapiv1/service.h"
#include "services/hub/service.h"
#include "services/mqttbridge/bridge.h"
#include "services/mysqldb/database.h"
#include "services/resolver.h"
#include "services/script/service.h"
#include "services/script/variables.h"
#include "services/sun/service.h"
#include "services/sun/sky.h"
#include "services/ticker.h"
#include "services/uistate/service.h"

namespace quorbel::server {

// In the order start-up builds them.
struct Services {
  std::shared_ptr<services::Resolver> resolver;
  std::shared_ptr<script::Variables> variables;
  std::shared_ptr<mysqldb::Database> database;
  // Serving from the moment it is built, before anything joins the bus.
  std::shared_ptr<httpapiv1::Service> http;
  // Those that cannot fail, in their joining order.
  std::shared_ptr<services::TickerService> ticker;
  std::shared_ptr<sun::Service> sun;
  std::shared_ptr<effectenforcer::EffectEnforcer> enforcer;
  // One service for each kind of hub, in their joining order.
  std::vector<std::shared_ptr<hub::Service>> hubs;
  // Looks for the hubs of those kinds on the network.
  std::shared_ptr<discovery::Service> discovery;
  std::shared_ptr<uistate::Service> uiState;
  std::shared_ptr<script::Service> scripts;
  // Only with QUORBEL4_MQTT_URL: the bridge to the home's broker.
  std::shared_ptr<mqttbridge::Bridge> mqtt;
  // The process's and the database's figures in the process's metrics.
  std::vector<platform::MetricCollection> metrics;
  // The home's place; null without one. The sun service and the script service read it.
  std::shared_ptr<const sun::Sky> sky;
};

Services BuildServices();

void JoinServices(EventBus& bus, const Services& services);

}  // namespace quorbel::server
