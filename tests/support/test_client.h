// Small HTTP and WebSocket clients for tests against a server on loopback. Every wait ends after
// a generous limit, so a faulty server fails a test instead of hanging it. One thread per client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::testsupport {

struct HttpReply {
  int status = 0;                              // 0: no answer (connection closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `raw` (a whole request, or a part of one) and reads one response.
HttpReply SendRaw(std::uint16_t port, const std::string& raw);

// Sends `raw` and reads up to `count` responses from the same connection.
std::vector<HttpReply> SendRawReadingMany(std::uint16_t port, const std::string& raw,
                                          std::size_t count);

// A well-formed request with Host "127.0.0.1:<port>" unless `headers` names another.
HttpReply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& body = "");

// True when the server closes a connection that sent `raw` and then nothing more.
bool ServerClosesAfter(std::uint16_t port, const std::string& raw);

class WebSocketClient {
 public:
  // Connects and upgrades; on a refused upgrade `Connected()` is false and `RefusedStatus()`
  // holds the HTTP status of the answer.
  WebSocketClient(std::uint16_t port, const std::string& path,
                  std::optional<std::string> origin = std::nullopt);
  ~WebSocketClient();

  bool Connected() const;
  int RefusedStatus() const;
  // The next text message; nothing when the server closed the socket or the limit passed.
  std::optional<std::string> Read();
  // True once the server closed the connection (a close frame or the end of the stream).
  bool Closed();
  void Disconnect();

  struct State;

 private:
  std::unique_ptr<State> state;
};

}  // namespace quorbel::testsupport
