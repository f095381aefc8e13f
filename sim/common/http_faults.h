// The request log and the fault switches of a simulated HTTP hub, put around its routes as the
// server's route wrapper (`ServerOptions::wrapRoutes`). Every routed request is logged as it
// arrives; then it is held while a stall applies to it, delayed by the latency that applies,
// answered with the error status instead of its route's answer, and a streamed answer (an event
// stream) is cut `dropStreamAfter` after it began.
//
// Connection refusal knows no request, so it is not the wrapper's: a hub honours it at its
// listener. WebSocket upgrades do not pass through route wrappers.
//
// Lifetime and threads: the wrapper refers to `log` and `faults`, which must outlive the server.
// `stop` ends what a stall or a latency holds; give the hub's own context and end it before the
// server goes. The wrapper runs on the server's threads, and a held request holds one of them: a
// hub that is stalled in tests needs a server with a thread more than it has stalled requests.
#pragma once

#include <functional>

#include "platform/context.h"
#include "platform/httpserver/message.h"
#include "platform/httpserver/server.h"
#include "sim/common/fault_switches.h"
#include "sim/common/request_log.h"

namespace quorbel::sim {

// The answer of a request that the switches fail with `status`.
using ErrorAnswer = std::function<platform::httpserver::Response(int status)>;

// By default the server's own error form: {"message": "simulated fault"}.
platform::httpserver::RouteWrapper LoggedWithFaults(RequestLog& log, const FaultSwitches& faults,
                                                    platform::Context stop,
                                                    ErrorAnswer errorAnswer = {});

}  // namespace quorbel::sim
