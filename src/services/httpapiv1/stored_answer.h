// The answer of POST "/command?wait=stored": it waits until every database write that the
// command caused is stored, which the command's trail tells (bus/trail.h): the services' handling
// of the command and of everything it set going, and the database writer's writes for them.
//
// The answer is given once, on whichever thread ends the trail's last work, or by the server when
// the time limit runs out first; the trail is held weakly by what waits on it. Stateless
// functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bus/trail.h"
#include "platform/httpserver/message.h"
#include "platform/result.h"
#include "services/httpapiv1/command_input.h"

namespace quorbel::httpapiv1 {

// Whether the wait is asked for: "stored", or no "wait" parameter at all; any other value is an
// error.
[[nodiscard]] Result<bool> WaitsForStorage(std::string_view query);

// An error for the commands whose writes come only once a hub has answered (pairing, connecting,
// searching), which no time limit of a request can wait for.
[[nodiscard]] Status CanWaitForStorage(const CommandInput& input);

// 200 with `accepted` once every write is stored; 500 naming what was given up when a write was
// refused or dropped; 503 naming what is pending when `limit` runs out first.
platform::httpserver::Later StoredAnswer(const TrailPtr& trail, std::string accepted,
                                         std::chrono::milliseconds limit);

}  // namespace quorbel::httpapiv1
