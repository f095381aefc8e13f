// A DTLS 1.2 server with pre-shared keys over UDP, for the simulated hubs: it listens on an
// address and port, takes one session at a time (a handshake with a cookie exchange, then the
// client's datagrams, each handed to `received`), ends a session that stays silent beyond its
// limit, and takes the next client after it.
//
// Thread safety: the callbacks run on the server's own thread; `EndSession` may be called from
// any thread. Lifetime: the thread starts in `Start` and is joined by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorbel::platform::dtls {

struct ServerOptions {
  std::string address;  // an IP literal
  std::uint16_t port = 0;
  // The key of a client identity; none refuses the handshake.
  std::function<std::optional<std::string>(std::string_view identity)> keyOf;
  // A datagram of the session of `identity`; false ends the session.
  std::function<bool(std::string_view identity, std::string_view datagram)> received;
  // The session of `identity` ended: the client's close, silence, or EndSession.
  std::function<void(std::string_view identity)> ended;
  std::chrono::milliseconds silenceLimit = std::chrono::seconds(10);
  std::string cipher = "PSK-AES128-GCM-SHA256";
};

class Server {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t Port() const;
  // Ends the session in progress, if any, telling the client.
  void EndSession();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

}  // namespace quorbel::platform::dtls
