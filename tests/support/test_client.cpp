#include "support/test_client.h"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quorbel::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

constexpr auto kLimit = std::chrono::seconds(10);

// Runs `io` until `done` is set or the limit passes. A timed-out operation closes the socket and
// is run to its end (its handler refers to the caller's locals), then reports timed_out.
ErrorCode await(asio::io_context& io, std::optional<ErrorCode>& done, tcp::socket& socket) {
  // An io_context that ran out of work in an earlier call stays stopped until restarted, and would
  // then run no handler at all.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (done) return *done;
  ErrorCode ignored;
  socket.close(ignored);
  io.restart();
  // Closing the socket cancels the pending operation, whose handler sets `done` through a
  // reference. Returning before it has run would leave that reference dangling. The cancellation
  // error it stores is dropped in favour of timed_out.
  while (!done && io.run_one() > 0) {
  }
  return asio::error::timed_out;
}

ErrorCode connect(asio::io_context& io, tcp::socket& socket, std::uint16_t port) {
  std::optional<ErrorCode> done;
  socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                       [&](ErrorCode error) { done = error; });
  return await(io, done, socket);
}

HttpReply toReply(const http::response<http::string_body>& response) {
  HttpReply reply{static_cast<int>(response.result_int()), {}, response.body()};
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Assignment means the last one wins when a header is repeated. "Content-Type" is stored under
    // "content-type".
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

}  // namespace

std::vector<HttpReply> SendRawReadingMany(std::uint16_t port, const std::string& raw,
                                          std::size_t count) {
  std::vector<HttpReply> replies;
  asio::io_context io;
  tcp::socket socket(io);
  // An error code converts to true when it holds an error, so this branch is the failed
  // connection.
  if (connect(io, socket, port)) return replies;
  std::optional<ErrorCode> written;
  asio::async_write(socket, asio::buffer(raw),
                    [&](ErrorCode error, std::size_t) { written = error; });
  if (await(io, written, socket)) return replies;
  // One buffer serves all responses: a read may take in the start of the next response, and those
  // bytes must be there for the next parser.
  beast::flat_buffer buffer;
  while (replies.size() < count) {
    http::response_parser<http::string_body> parser;
    // Raises the parser's default body limit to 64 MiB (64 << 20 = 67108864 bytes), so that large
    // answers are not cut off as errors.
    parser.body_limit(64 << 20);
    std::optional<ErrorCode> read;
    http::async_read(socket, buffer, parser, [&](ErrorCode error, std::size_t) { read = error; });
    bool failed = static_cast<bool>(await(io, read, socket));
    // A response whose header arrived is kept with as much of its body as was read, even if the
    // read then failed; without a complete header there is nothing to report. Either way the
    // connection is finished.
    if (failed && !parser.is_header_done()) break;
    replies.push_back(toReply(parser.get()));
    if (failed) break;
  }
  return replies;
}

HttpReply SendRaw(std::uint16_t port, const std::string& raw) {
  auto replies = SendRawReadingMany(port, raw, 1);
  return replies.empty() ? HttpReply{} : replies.front();
}

HttpReply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    hasHost = hasHost || beast::iequals(name, "host");
    raw += name + ": " + value + "\r\n";
  }
  if (!hasHost) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Both headers are added whatever `headers` holds. Content-Length counts bytes and is 0 for an
  // empty body; "Connection: close" fits a socket used for one request.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return SendRaw(port, raw);
}

bool ServerClosesAfter(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  tcp::socket socket(io);
  if (connect(io, socket, port)) return false;
  std::optional<ErrorCode> written;
  asio::async_write(socket, asio::buffer(raw),
                    [&](ErrorCode error, std::size_t) { written = error; });
  if (await(io, written, socket)) return false;
  char byte;
  // Bytes the server sends first, such as an error response, are read and dropped one at a time.
  // Each read has its own limit, and running into it means the server kept the connection open.
  for (;;) {
    std::optional<ErrorCode> read;
    socket.async_read_some(asio::buffer(&byte, 1),
                           [&](ErrorCode error, std::size_t) { read = error; });
    ErrorCode error = await(io, read, socket);
    if (error == asio::error::timed_out) return false;
    if (error) return true;
  }
}

// `ws` is built on `io`, so `io` must be declared first; it is then also destroyed last.
struct WebSocketClient::State {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  bool connected = false;
  bool closed = false;
  int refusedStatus = 0;
};

WebSocketClient::WebSocketClient(std::uint16_t port, const std::string& path,
                                 std::optional<std::string> origin)
    : state(std::make_unique<State>()) {
  if (connect(state->io, state->ws.next_layer(), port)) return;
  state->ws.read_message_max(64 << 20);
  state->ws.set_option(
      websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (origin) request.set(http::field::origin, *origin);
      }));
  websocket::response_type response;
  std::optional<ErrorCode> done;
  state->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), path,
                            [&](ErrorCode error) { done = error; });
  ErrorCode error = await(state->io, done, state->ws.next_layer());
  state->connected = !error;
  if (error) state->refusedStatus = static_cast<int>(response.result_int());
}

WebSocketClient::~WebSocketClient() { Disconnect(); }

bool WebSocketClient::Connected() const { return state->connected; }
int WebSocketClient::RefusedStatus() const { return state->refusedStatus; }

std::optional<std::string> WebSocketClient::Read() {
  if (!state->connected || state->closed) return std::nullopt;
  beast::flat_buffer buffer;
  std::optional<ErrorCode> done;
  state->ws.async_read(buffer, [&](ErrorCode error, std::size_t) { done = error; });
  ErrorCode error = await(state->io, done, state->ws.next_layer());
  if (error == asio::error::timed_out) {
    // A timeout has closed the socket on this side, so the client is no longer connected, but
    // `closed` stays false: it is kept for an end that came from the server.
    state->connected = false;
  } else if (error) {
    state->closed = true;
  }
  if (error) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

bool WebSocketClient::Closed() {
  // Messages still queued are read and discarded, so call this after reading those a test cares
  // about. The loop ends with the server's close or a timeout, and only the former makes the
  // result true.
  while (Read()) {
  }
  return state->closed;
}

void WebSocketClient::Disconnect() {
  ErrorCode ignored;
  // Closes the TCP socket directly, without a WebSocket close frame, so the server sees the
  // connection drop.
  state->ws.next_layer().close(ignored);
  state->connected = false;
}

}  // namespace quorbel::testsupport
