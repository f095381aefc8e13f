// A connection after a WebSocket upgrade: the session answers the handshake, then writes what its
// route's feed gives it, one message at a time, and discards what the client sends (reading it
// keeps pings and timeouts working and notices a client that went away).
//
// The session runs on the strand of its connection and holds itself through its pending
// operations: it ends when the client goes, the feed closes or a write fails, and with it go the
// feed and the connection's slot. The feed's wake-up may come from any thread; it reaches the
// session only while the session lives.
#pragma once

#include <memory>
#include <optional>

#include "platform/httpserver/connections/connection.h"

namespace quorbel::platform::httpserver::connections {

// Takes over `stream` (a PlainStream or a TlsStream), on which `request`, a valid upgrade for
// `route`, was read. Called on the connection's strand.
template <typename Stream>
void ServeWebSocket(Stream stream, std::shared_ptr<const Shared> shared,
                    const WebSocketRoute& route, std::optional<ConnectionSlot> slot,
                    Message request);

}  // namespace quorbel::platform::httpserver::connections
