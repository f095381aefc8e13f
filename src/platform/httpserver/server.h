// An HTTP/1.1 server, plain or over TLS: one listener, one io_context run by a small pool of
// threads of its own, asynchronous sessions that time out slow or silent clients. Requests go to
// a route table; answers are sent whole or streamed (server-sent events); WebSocket upgrades go to
// feeds. Request bodies beyond `maxBodyBytes` are refused with 413 before being read.
//
// `New` binds and starts serving before it returns; a failure to bind is its error. The options
// (routes and hooks included) are fixed from then on; handlers, hooks and feed factories run on
// the server's threads, several at once. Destroying the server stops its threads and drops every
// connection; whatever the handlers use must outlive it. A request with more than one Host header
// is answered 400.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpserver/message.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/tls_identity.h"
#include "platform/httpserver/web_socket_feed.h"
#include "platform/result.h"

namespace quorbel::platform::httpserver {

struct WebSocketRoute {
  std::string path;
  // For a valid upgrade that passed the checks, before the handshake is answered: the session's
  // feed (destroyed when the session ends). `wake` may be run from any thread whenever the feed
  // has something new; the feed must not run it while the session calls it.
  std::function<std::unique_ptr<WebSocketFeed>(std::function<void()> wake)> open;
};

// How a request's path meets the routes.
enum class PathSlashes {
  Keep,   // as received: "//a" has an empty first segment and does not match "/a"
  Merge,  // runs of "/" count as one: "//a" matches "/a" (the target still shows both)
};

// Sees a request before the server acts on it; an answer refuses the request and closes the
// connection, nothing lets it through.
using RequestScreen = std::function<std::optional<Response>(const Request&)>;
// Runs every routed request: `route` gives what the routes answer (404 and 405 included); the
// wrapper may answer by itself instead or change that answer.
using RouteWrapper = std::function<Response(const Request&, const Handler& route)>;

struct ServerOptions {
  // "host:port"; an empty host means every interface, port 0 any free port.
  std::string listen;
  int threads = 2;
  // HTTPS with this identity; plain HTTP without.
  std::optional<TlsIdentity> tls;
  PathSlashes slashes = PathSlashes::Keep;
  Router routes;
  std::vector<WebSocketRoute> webSockets;  // GET paths answered by an upgrade
  std::size_t maxBodyBytes = 1 << 20;
  // The most HTTP connections served at once (streamed answers included). When they are all
  // taken, the one that has waited longest for a request is closed to admit a new one, and
  // waiting ones never hold the last sixteenth; a new one beyond as many busy ones is answered
  // 503 at once and closed. None: no cap.
  std::optional<std::size_t> maxConnections;
  // The most WebSocket sessions at once, apart from the connections; an upgrade beyond is
  // answered 503. None: no cap.
  std::optional<std::size_t> maxWebSockets;
  // Longest wait for a whole request (headers and body), for one response write, and for a TLS
  // handshake.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);

  // Optional hooks. `screenHead` sees each request's head (no body read yet); `screenUpgrade`
  // each valid WebSocket upgrade; `wrapRoutes` every other request.
  RequestScreen screenHead;
  RequestScreen screenUpgrade;
  RouteWrapper wrapRoutes;
  // Serving ended for good after the start (accepting connections failed in a way that does not
  // pass); by default the error is logged. Runs on a server thread.
  std::function<void(const Error&)> servingFailed;
};

class Server {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0).
  std::uint16_t Port() const;
  // The served key in the pinned form ("sha256//…", see `PublicKeyPin`); empty over plain HTTP.
  const std::string& PublicKeyPin() const;
  // The connections served right now, WebSocket sessions and streams included.
  std::size_t OpenConnections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace quorbel::platform::httpserver
