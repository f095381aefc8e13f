// What the connections of one server share: the streams they are served over and the state every
// session holds, the places for connections among it (places.h). Private to the server's own
// units, which reach Beast through here; nothing outside the library sees this folder.
//
// `Shared` is built before the server starts and not changed after, apart from its places and its
// producer gate, which are safe from any thread; every session holds it, so it outlives them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/httpserver/connections/places.h"
#include "platform/httpserver/message.h"
#include "platform/httpserver/server.h"

namespace quorbel::platform::httpserver::connections {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Message = http::request<http::string_body>;

template <typename Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// A closing connection discards what the client still sends for this long, so that the client
// reads our answer instead of a reset; also the longest wait for a TLS close.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Where a producer's thread reaches its session. It is closed before the server's threads and
// context go: a producer that held the session then might let go of it last, and the session
// would be destroyed on that thread, after the context its socket belongs to.
struct ProducerGate {
  std::mutex mu;
  bool open = true;  // guarded by mu
};

struct Shared {
  ServerOptions options;
  std::unique_ptr<ssl::context> tls;  // with options.tls
  std::string publicKeyPin;           // of options.tls
  std::shared_ptr<Places> places;
  std::shared_ptr<ProducerGate> producers = std::make_shared<ProducerGate>();
};

// The content type and the extra headers of `response` on an answer's head.
template <typename Body>
void SetHead(http::response<Body>& message, const Response& response) {
  if (!response.contentType.empty()) {
    message.set(http::field::content_type, response.contentType);
  }
  for (const auto& [name, value] : response.headers) message.insert(name, value);
}

}  // namespace quorbel::platform::httpserver::connections
