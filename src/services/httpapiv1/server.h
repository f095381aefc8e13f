// The HTTP and WebSocket server of the HTTP interface: one listener, one io_context run by a
// small pool of threads of its own, asynchronous sessions that time out slow or silent clients.
// Every request passes the `AccessPolicy` (Host check, CORS); WebSocket upgrades also pass the
// origin check. Request bodies beyond `kMaxBodyBytes` are refused with 413 before being read.
//
// `New` binds and starts serving before it returns. The options (routes included) are fixed from
// then on; handlers and feed factories run on the server's threads, several at once. Destroying
// the server stops its threads and drops every connection; whatever the handlers use must
// outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "services/httpapiv1/access_policy.h"
#include "services/httpapiv1/router.h"
#include "services/httpapiv1/subscription.h"

namespace quorbel::httpapiv1 {

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct WebSocketRoute {
  std::string path;
  // For a valid upgrade that passed the checks, before the handshake is answered: the session's
  // feed (destroyed when the session ends). `wake` may be run from any thread whenever the feed
  // has something new; the feed must not run it while the session calls it.
  std::function<std::unique_ptr<Feed>(std::function<void()> wake)> open;
};

struct ServerOptions {
  std::string listen;  // "host:port"; an empty host means every interface, port 0 any free port
  int threads = 2;
  AccessPolicy access = AccessPolicy({}, {}, {});
  Router routes;
  std::vector<WebSocketRoute> webSockets;  // GET paths answered by an upgrade
  // Longest wait for a whole request (headers and body) or for one response write.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0).
  std::uint16_t Port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace quorbel::httpapiv1
