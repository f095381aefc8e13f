// A CoAP client over DTLS with a pre-shared key: one session to one server, confirmable
// requests with counted message IDs, each answer awaited for a bounded time and kept up to a
// size limit (an answer sent in blocks is put together here, block by block, so that one over the
// limit is refused before it takes more memory).
//
// Each client owns a libcoap context of its own, driven only from inside its calls. libcoap
// (3, as packaged here) is not thread-safe, but separate contexts on separate threads are; a
// context per client keeps every context on one thread at a time without an I/O thread of its
// own, and a hub's requests are one at a time anyway. A client is therefore not thread-safe:
// one caller at a time (the owner's lock), from any thread. Secrets given in the options never
// appear in error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/coap/coap_message.h"
#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform::coap {

// Starts libcoap for the process, its own log output discarded, where that has not happened
// yet; `Client::Open` and `Server::Start` do so too. Any thread.
void Initialize();

// Far beyond any real gateway's answer (a device record is under 1 KiB).
inline constexpr std::size_t kDefaultAnswerLimit = std::size_t{8} << 20;

struct ClientOptions {
  std::string host;  // a host name or an IP literal, without brackets
  std::uint16_t port = 5684;
  std::string identity;
  std::string key;
  // Begins every error text ("<prefix>: exit code 255").
  std::string errorPrefix = "coap";
  std::chrono::milliseconds handshakeLimit{15000};
  std::chrono::milliseconds requestLimit{1000};
  // The hub this is (its ID), whose answers the process's metrics count by code
  // (hub_figures.h); empty: not counted.
  std::string hub;
  // The largest answer kept, in bytes; a larger one fails its request.
  std::size_t answerLimit = kDefaultAnswerLimit;
};

class Client {
 public:
  // Resolves the host and completes the DTLS handshake within `handshakeLimit` (and `context`).
  [[nodiscard]] static Result<std::unique_ptr<Client>> Open(const Context& context,
                                                            ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One confirmable request to `path` ("/15001/65537"; a trailing "/" sends an empty last
  // segment) and its answer, whatever its code, within `requestLimit`; an answer over
  // `answerLimit` fails with a text that names the limit and the server. A session that failed,
  // closed, went unanswered or sent too much is replaced by a new handshake at the next request.
  [[nodiscard]] Result<Response> Request(const Context& context, Method method,
                                         std::string_view path, std::string_view payload = {});

 private:
  struct Connection;
  explicit Client(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection;
};

}  // namespace quorbel::platform::coap
