// A throw-away mariadbd of a test's own, for tests that stall, kill and restart the database under
// a running service: 127.0.0.1 on a free port, no grant tables (any user name and password are let
// in), a temporary data directory, and the database `kPrivateServerDatabase` with the tables of
// db/schema.sql. The server dies with the test process. Use from the thread that runs the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace quorbel::testsupport {

// The database a PrivateServer holds.
inline constexpr const char* kPrivateServerDatabase = "quorbel4";

class PrivateServer {
 public:
  // Installed, answering and holding the tables. Null when mariadbd is not installed (the test is
  // skipped, or failed when CI=true) or, with the test failed, when the server does not start.
  // Call from a test body or SetUp and return at once when null.
  static std::unique_ptr<PrivateServer> Require();

  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Starts the server on its data directory and port and waits until it answers; the error
  // carries the server's log.
  [[nodiscard]] Status Start();
  // SIGSTOP, returning once every thread of the server has stopped: connections stay open and
  // nothing answers them. Continue undoes it.
  void Stop() const;
  void Continue() const;
  // SIGKILL, and reaps it.
  void Kill();

  int Port() const { return port; }

 private:
  PrivateServer();
  bool install() const;
  bool run(const std::string& script) const;
  bool answers() const;
  std::string errorLog() const;
  std::string installLog() const;
  static std::string fileText(const std::filesystem::path& path);
  std::filesystem::path socketPath() const { return directory / "s.sock"; }
  // A directory of its own: a mariadbd that starts removes what look like temporary tables from
  // its temporary directory, and in a shared one those would be another server's.
  std::filesystem::path temporaryPath() const { return directory / "tmp"; }

  std::filesystem::path directory;
  int port;
  pid_t pid = -1;
};

}  // namespace quorbel::testsupport
