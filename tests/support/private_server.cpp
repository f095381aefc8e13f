/*
 * Runs a throwaway mariadbd with its own data directory, socket and port. Require installs the
 * data files, starts the server, loads the schema and returns the running server, or null with the
 * reason already reported to the test. Start forks the server and polls it until a login works;
 * Stop and Continue freeze and thaw the process, and Kill ends it. The pid ties these together: it
 * is positive while there is a child to signal and reap, and -1 once that child has been reaped.
 */
#include "support/private_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include "support/loopback.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using namespace std::chrono_literals;

bool runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// mariadbd refuses to run as root without being told to.
std::string userOption() { return getuid() == 0 ? "--user=root" : ""; }

// Through the server's own socket file: a port that was free a moment ago may meanwhile belong to
// another test's server, which would answer in its place.
bool connect(MYSQL* mysql, const std::filesystem::path& socket, unsigned long flags) {
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  unsigned timeout = 10;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  return mysql_real_connect(mysql, "localhost", "root", "", nullptr, 0, socket.c_str(), flags) !=
         nullptr;
}

}  // namespace

PrivateServer::PrivateServer()
    : directory(std::filesystem::temp_directory_path() /
                fmt::format("quorbel-db-{}-{}", getpid(),
                            [] {
                              // The pid tells test processes apart and the counter tells servers
                              // within one process apart, so no two live servers share a
                              // directory.
                              static std::atomic<int> counter{0};
                              return counter.fetch_add(1);
                            }())),
      port(FreeLoopbackPort()) {}

// The server must be dead before its directory goes, or it could still be writing there.
PrivateServer::~PrivateServer() {
  Kill();
  std::filesystem::remove_all(directory);
}

std::unique_ptr<PrivateServer> PrivateServer::Require() {
  if (!runs("command -v mariadbd") || !runs("command -v mariadb-install-db")) {
    SkipOrFailOnCI("mariadbd is not installed");
    return nullptr;
  }
  auto schema = SchemaScript();
  if (!schema) {
    // FAIL() returns from the enclosing function without a value, which only a void function
    // allows; hence the lambda.
    [&] { FAIL() << schema.error().Text(); }();
    return nullptr;
  }
  // A few tries: another process may take the free port before mariadbd binds it.
  std::string failures;
  // Each attempt builds a new object and so gets a new directory and port; a failed one is
  // destroyed at the end of its turn, which kills any server it started.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::unique_ptr<PrivateServer> server(new PrivateServer());
    std::string failure;
    if (!server->install()) {
      failure = "mariadb-install-db failed: " + server->installLog();
    } else if (auto started = server->Start(); !started) {
      failure = started.error().Text();
    } else if (!server->run(fmt::format("CREATE DATABASE {0}; USE {0}; {1}", kPrivateServerDatabase,
                                        *schema))) {
      failure = "the schema did not load";
    } else {
      return server;
    }
    failures += fmt::format("\nattempt {}: {}", attempt, failure);
  }
  [&] { FAIL() << "the private mariadbd did not start:" << failures; }();
  return nullptr;
}

bool PrivateServer::install() const {
  // A directory of the same name may remain from an ended process that had the same pid.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(temporaryPath());
  const std::string command = fmt::format(
      "mariadb-install-db --no-defaults {} --datadir={} --tmpdir={} --skip-test-db >{} 2>&1",
      userOption(), (directory / "data").string(), temporaryPath().string(),
      (directory / "install.log").string());
  return std::system(command.c_str()) == 0;
}

Status PrivateServer::Start() {
  pid = fork();
  if (pid == 0) {
    // The kernel kills the server when the thread that forked it ends, even by a crash, so call
    // Start from a thread that lives as long as the server is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its few words before the error log opens would land in the test's output.
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    const std::string data = "--datadir=" + (directory / "data").string();
    const std::string temporary = "--tmpdir=" + temporaryPath().string();
    const std::string socket = "--socket=" + socketPath().string();
    const std::string portOption = "--port=" + std::to_string(port);
    const std::string log = "--log-error=" + (directory / "error.log").string();
    const std::string user = userOption();
    // --no-defaults has to be the first option. --skip-grant-tables is what lets connect() log in
    // as root with an empty password.
    std::vector<const char*> arguments = {
        "mariadbd", "--no-defaults", data.c_str(), temporary.c_str(), socket.c_str(),
        portOption.c_str(), log.c_str(), "--bind-address=127.0.0.1", "--skip-grant-tables",
        "--skip-name-resolve", "--performance-schema=OFF",
        // Commits skip the flush to disk, like the test
        // server of ./dev test: nothing here outlives a crash.
        "--innodb-flush-log-at-trx-commit=2", "--innodb-buffer-pool-size=16M"};
    // An empty string would still be passed on as an argument, so the option is added only when
    // there is one.
    if (!user.empty()) arguments.push_back(user.c_str());
    arguments.push_back(nullptr);
    execvp("mariadbd", const_cast<char* const*>(arguments.data()));
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
    // from the test process; the parent's waitpid then sees the child end.
    _exit(127);
  }
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    if (answers()) return {};
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The child is reaped and its pid may be reused, so Kill must not signal it. On the timeout
      // below the pid stays set, and Kill still ends the server.
      pid = -1;
      return Fail("mariadbd ended while starting: " + errorLog());
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail("mariadbd did not answer within 60 s: " + errorLog());
}

// kill() returns before the server's threads have stopped, and a busy machine may let one of
// them answer a query meanwhile: the stop is complete once waitpid reports it.
void PrivateServer::Stop() const {
  kill(pid, SIGSTOP);
  // WUNTRACED makes waitpid report a stopped child as well as an ended one; a signal that
  // interrupts the wait only restarts it.
  while (waitpid(pid, nullptr, WUNTRACED) == -1 && errno == EINTR) {
  }
}

void PrivateServer::Continue() const { kill(pid, SIGCONT); }

void PrivateServer::Kill() {
  // kill() with -1 would signal every process it may reach, and with 0 the test's own process
  // group. This also makes a second Kill harmless.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // Reaps the child, so it is gone on return and leaves no zombie. The directory and port are
  // untouched, so Start can bring the same data up again.
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool PrivateServer::run(const std::string& script) const {
  MYSQL* mysql = mysql_init(nullptr);
  // The flag lets the whole script go as one query; without it the server rejects text holding
  // several statements.
  bool done = connect(mysql, socketPath(), CLIENT_MULTI_STATEMENTS) &&
              mysql_real_query(mysql, script.data(), script.size()) == 0;
  while (done && mysql_next_result(mysql) == 0) {
  }
  mysql_close(mysql);
  return done;
}

std::string PrivateServer::errorLog() const { return fileText(directory / "error.log"); }
std::string PrivateServer::installLog() const { return fileText(directory / "install.log"); }

std::string PrivateServer::fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A full login is the test of readiness, since the process exists well before it accepts clients.
// The handle is closed whether or not the login worked.
bool PrivateServer::answers() const {
  MYSQL* mysql = mysql_init(nullptr);
  bool connected = connect(mysql, socketPath(), 0);
  mysql_close(mysql);
  return connected;
}

}  // namespace quorbel::testsupport
