// What the process's metrics say of each hub, counted where the talking happens: the transports
// count each request's answer by its status, a driver that streams counts the frames it sends,
// and a send budget counts the waits it imposes. Series are labelled with the hub's ID
// ("hue:10.0.0.2"); code that talks to no hub names none and counts nothing.
//
//   quorbel4_hub_requests_total{hub, status}   answers by status: an HTTP status ("200", "429"),
//                                               a CoAP code ("2.05"), or "none" when none came
//   quorbel4_hub_stream_frames_total{hub}      frames streamed to the hub
//   quorbel4_hub_rate_limit_waits_total{hub}, quorbel4_hub_rate_limit_wait_seconds_total{hub}
//                                               the pauses the hub asked for (429, 503) and the
//                                               requests that waited for its budget, with how
//                                               long
//
// Any thread.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/metrics.h"

namespace quorbel::platform {

// One answer of the hub; nothing for an empty hub ID.
void CountHubAnswer(std::string_view hub, std::string_view status);

// The counter of the hub's streamed frames, to keep where frames are sent.
Counter HubFrames(std::string_view hub);

// The hub's requests waited `waited`: a pause the hub asked for, or one request's wait for the
// budget. Nothing for an empty hub ID.
void CountHubWait(std::string_view hub, Clock::duration waited);

}  // namespace quorbel::platform
