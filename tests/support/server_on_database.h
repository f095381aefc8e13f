// The server binary on a given database, listening on a free loopback port, driven over HTTP the
// way clients drive it. One test thread per instance; the destructor kills a server that still
// runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/test_client.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {

// The process environment of a server on `database` listening on 127.0.0.1:`httpPort`.
std::vector<std::string> ServerEnvironment(const DatabaseSettings& database, int httpPort);

class ServerOnDatabase {
 public:
  // Starts the server, with `settings` ("NAME=value") added to its environment, and waits for its
  // Started line (a test fails when it does not come). A listen port taken meanwhile by someone
  // else is replaced by another free one.
  explicit ServerOnDatabase(const DatabaseSettings& database,
                            const std::vector<std::string>& settings = {});

  bool Started() const { return started; }
  // The HTTP port it listens on, for clients of its own (WebSocket subscriptions).
  std::uint16_t Port() const { return port; }

  // POST "/command" (or `target`, with its query) with a JSON body, tried again while the HTTP
  // service still waits for the bus.
  HttpReply Command(const std::string& json, const std::string& target = "/command") const;
  // GET "/state" read as JSON; null when it does not answer 200 with JSON.
  nlohmann::json State() const;

  // Waits until GET "/state" shows the device: the replay has reached it, and commands that
  // name the device find it.
  bool WaitForDevice(const std::string& id) const;

  // Reads standard output until it holds `text`, or `count` lines that contain it.
  bool WaitForStdout(const std::string& text);
  bool WaitForStdoutLines(const std::string& text, long count);
  // The standard output lines that followed "[EVENT] Started()".
  std::vector<std::string> LinesAfterStarted() const;
  // How many lines of standard output, read so far, contain `text`.
  long CountStdoutLines(const std::string& text) const;

  // Everything the server wrote so far, for failure messages.
  std::string Output();

  ServerProcess& Process() { return *process; }

 private:
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  bool started = false;
};

}  // namespace quorbel::testsupport
