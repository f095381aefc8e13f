// A DTLS 1.2 client with a pre-shared key over UDP, for streaming datagrams to a hub (the Hue
// Entertainment stream): a handshake bound to a Context and a time limit, then datagrams sent one
// record each. It notices when the peer ends the session (its close_notify, or an ICMP error that
// says nobody listens) and fails every send from then on.
//
// Thread safety: one thread at a time per client. Lifetime: the destructor tells the peer that
// the session ends and closes the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform::dtls {

inline constexpr ErrorIdentity ErrSessionEnded{"the DTLS session ended"};

struct Psk {
  std::string identity;
  std::string key;  // the raw bytes
  // OpenSSL's name of the one cipher suite offered.
  std::string cipher = "PSK-AES128-GCM-SHA256";
};

class Client {
 public:
  // Handshakes with `host` (an IP literal) on `port`; the context's error when it ends first, a
  // time-out when `limit` passes first.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Connect(const Context& context,
                                                               std::string_view host,
                                                               std::uint16_t port, const Psk& psk,
                                                               std::chrono::milliseconds limit);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // One datagram, as one record; ErrSessionEnded once the peer has ended the session.
  [[nodiscard]] Status Send(std::string_view datagram);
  // Takes in what the peer sent (it sends nothing but the end of the session); false once it ended.
  bool Open();

  struct Session;

 private:
  explicit Client(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session;
};

}  // namespace quorbel::platform::dtls
