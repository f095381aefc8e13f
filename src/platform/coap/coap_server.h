// A CoAP server over DTLS with pre-shared keys, for the simulated hubs: it chooses each client's
// key by the identity the client presents and hands every request to one handler.
//
// The server runs its own libcoap context on its own thread from `Start` until destruction;
// both callbacks run on that thread, one request at a time, so a slow handler delays the ones
// behind it as a real hub's would. The callbacks may be called until the destructor returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coap/coap_message.h"
#include "platform/result.h"

namespace quorbel::platform::coap {

struct IncomingRequest {
  Method method = Method::Get;
  std::vector<std::string> path;  // the Uri-Path segments as received, empty ones included
  std::string payload;
  std::string identity;  // the PSK identity of the client's session
};

struct ServerOptions {
  std::string host;  // an IP literal to listen on
  std::uint16_t port = 5684;
  // The key for a client's identity, or nullopt to fail its handshake.
  std::function<std::optional<std::string>(std::string_view identity)> keyFor;
  // The answer, or nullopt to leave the request unanswered (it is acknowledged, never answered).
  std::function<std::optional<Response>(const IncomingRequest&)> handle;
};

class Server {
 public:
  // Binds the UDP port and starts serving; an error when the address cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  // Stops serving and closes the port; sessions end without notice to the clients.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  struct Loop;
  explicit Server(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop;
};

}  // namespace quorbel::platform::coap
