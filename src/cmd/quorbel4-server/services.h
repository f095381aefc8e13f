// The services of the server and the order in which start-up builds and joins them.
//
// `BuildServices` is start-up's steps 2 to 5: the resolver and the script variables, then the
// database (its settings read from the environment first) and the HTTP interface (its listen
// address likewise). Failures end the process through LogFatal. `JoinServices` is steps 6 and
// 7: the resolver joins as the one privileged service, then every other service in the fixed
// order. Main thread, start-up only; the bus keeps the services for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bus/event_bus.h"
#include "services/effectenforcer/effect_enforcer.h"
#include "services/httpapiv1/service.h"
#include "services/hue/service.h"
#include "services/mysqldb/database.h"
#include "services/nanoleaf/service.h"
#include "services/resolver.h"
#include "services/script/service.h"
#include "services/script/variables.h"
#include "services/ticker.h"
#include "services/tradfri/service.h"
#include "services/uistate/service.h"

namespace quorbel::server {

// In start-up order; one member per service, filled by its step.
struct Services {
  // Step 2.
  std::shared_ptr<services::Resolver> resolver;
  // Step 3.
  std::shared_ptr<script::Variables> variables;
  // Step 4.
  std::shared_ptr<mysqldb::Database> database;
  // Step 5, serving from then on.
  std::shared_ptr<httpapiv1::Service> http;
  // Joined in step 7, in this order.
  std::shared_ptr<services::TickerService> ticker;
  std::shared_ptr<effectenforcer::EffectEnforcer> enforcer;
  std::shared_ptr<nanoleaf::Service> nanoleaf;
  std::shared_ptr<hue::Service> hue;
  std::shared_ptr<tradfri::Service> tradfri;
  std::shared_ptr<uistate::Service> uiState;
  std::shared_ptr<script::Service> scripts;
};

Services BuildServices();

void JoinServices(EventBus& bus, const Services& services);

}  // namespace quorbel::server
