// A bare HTTP/1.1 server on 127.0.0.1 for testing the client: it parses requests (with their
// bodies, keeping connections alive) and lets the test's handler answer each one with whatever
// bytes it likes, or none, so that stalls, streams and broken answers are easy to script.
//
// Each connection has a thread of its own; the handler runs on it. The destructor shuts every
// socket down and joins the threads, so a handler that waits must give up when `Connection`
// says the server is stopping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorbel::platform::http::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::string> headerLines;  // as received, without the line ends
  std::string body;

  // The value of the first header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class ScriptedServer;

class Connection {
 public:
  Connection(int socket, ScriptedServer& server) : socket(socket), server(server) {}

  bool Write(std::string_view bytes);
  // Ends the connection (and a body delimited by its end).
  void Close();
  // Blocks until the client closes the connection or the server stops; true for the client.
  bool WaitForClientClose();

 private:
  int socket;
  ScriptedServer& server;
};

class ScriptedServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  explicit ScriptedServer(Handler handler);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  std::uint16_t Port() const { return port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path) const;

  int AcceptedConnections() const { return accepted; }
  int ClosedConnections() const { return closed; }
  std::vector<ReceivedRequest> Requests() const;
  bool Stopping() const { return stopping; }

  // A complete answer with a body and its length.
  static std::string Answer(std::string_view statusLine, std::string_view body,
                            std::string_view extraHeaders = "");

 private:
  void acceptLoop();
  void serve(int socket);

  const Handler handler;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};

  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<ReceivedRequest> requests;
  std::vector<int> sockets;
  std::vector<std::thread> threads;

  std::thread acceptor;
};

}  // namespace quorbel::platform::http::testing
