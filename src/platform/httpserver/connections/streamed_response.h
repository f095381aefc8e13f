// A connection whose answer is streamed (server-sent events and the like): the head goes out
// without a length, then what the producer writes, in order, until either side ends the stream;
// the end of the body is the end of the connection (over TLS after a close_notify, so that the
// client can tell an end from a cut). A client that lets too much pile up is cut off.
//
// The session runs on the strand of its connection and holds itself through its pending
// operations. The producer gets a `ResponseStream` that it may use from any thread for as long as
// it likes: its writes reach the session only while the session and the server stand, and its
// `Ended` context ends when the session does.
#pragma once

#include <memory>
#include <optional>

#include "platform/httpserver/connections/connection.h"

namespace quorbel::platform::httpserver::connections {

// Takes over `stream` (a PlainStream or a TlsStream) to stream `response`, the answer to a
// request of HTTP version `version`, and starts its producer. Called on the connection's strand.
template <typename Stream>
void ServeStream(Stream stream, std::shared_ptr<const Shared> shared,
                 std::optional<ConnectionSlot> slot, Response response, unsigned version);

}  // namespace quorbel::platform::httpserver::connections
