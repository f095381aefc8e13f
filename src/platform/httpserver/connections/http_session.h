// An accepted connection served as HTTP/1.1: after the TLS handshake (over HTTPS) the session reads
// requests one after another, screens each head, answers from the routes and keeps the connection
// while the client does; a WebSocket upgrade or a streamed answer takes the connection over.
// Slow or silent clients time out; a malformed request is answered 400 and the connection closed.
//
// The session runs on the strand of its socket and holds itself through its pending operations;
// it ends with the connection, or when it hands the connection on. The route handlers and hooks
// run on that strand, so a server thread at a time per connection.
#pragma once

#include <memory>
#include <optional>

#include "platform/httpserver/connections/connection.h"

namespace quorbel::platform::httpserver::connections {

// Serves `socket`, over TLS when the server has an identity. Without a slot the client is only
// told that the server is full. Called from any thread.
void ServeHttp(tcp::socket socket, std::shared_ptr<const Shared> shared,
               std::optional<ConnectionSlot> slot);

}  // namespace quorbel::platform::httpserver::connections
