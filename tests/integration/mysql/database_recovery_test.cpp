// The database service against a MariaDB server of its own that stalls, dies and comes back:
// the service keeps running, reports each failure as an error Log, and recovers by itself.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/database.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/script/variables.h"

namespace quorbel::mysqldb {
namespace {

using namespace std::chrono_literals;
using platform::Context;

int freePort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

bool runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A throw-away mariadbd on 127.0.0.1 without grant tables (any user, no password), in a
// temporary data directory; it dies with the test process.
class PrivateServer {
 public:
  PrivateServer()
      : directory_(std::filesystem::temp_directory_path() /
                   fmt::format("quorbel-db-{}", getpid())) {}
  ~PrivateServer() {
    Kill();
    std::filesystem::remove_all(directory_);
  }

  bool Install() {
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    return runs(fmt::format("mariadb-install-db --no-defaults {} --datadir={} --skip-test-db",
                            userOption(), (directory_ / "data").string()));
  }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string data = "--datadir=" + (directory_ / "data").string();
      const std::string socket = "--socket=" + (directory_ / "s.sock").string();
      const std::string port = "--port=" + std::to_string(port_);
      const std::string log = "--log-error=" + (directory_ / "error.log").string();
      const std::string user = userOption();
      std::vector<const char*> arguments = {"mariadbd",
                                            "--no-defaults",
                                            data.c_str(),
                                            socket.c_str(),
                                            port.c_str(),
                                            log.c_str(),
                                            "--bind-address=127.0.0.1",
                                            "--skip-grant-tables",
                                            "--skip-name-resolve",
                                            "--performance-schema=OFF",
                                            "--innodb-buffer-pool-size=16M"};
      if (!user.empty()) arguments.push_back(user.c_str());
      arguments.push_back(nullptr);
      execvp("mariadbd", const_cast<char* const*>(arguments.data()));
      _exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      if (answers()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Stop() const { kill(pid_, SIGSTOP); }
  void Continue() const { kill(pid_, SIGCONT); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool Run(const std::string& script) const {
    MYSQL* mysql = mysql_init(nullptr);
    bool done = connect(mysql, CLIENT_MULTI_STATEMENTS) &&
                mysql_real_query(mysql, script.data(), script.size()) == 0;
    while (done && mysql_next_result(mysql) == 0) {
    }
    mysql_close(mysql);
    return done;
  }

  int Port() const { return port_; }

 private:
  static std::string userOption() { return getuid() == 0 ? "--user=root" : ""; }

  bool connect(MYSQL* mysql, unsigned long flags) const {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    return mysql_real_connect(mysql, "127.0.0.1", "root", "", nullptr, static_cast<unsigned>(port_),
                              nullptr, flags) != nullptr;
  }

  bool answers() const {
    MYSQL* mysql = mysql_init(nullptr);
    bool connected = connect(mysql, 0);
    mysql_close(mysql);
    return connected;
  }

  std::filesystem::path directory_;
  int port_ = freePort();
  pid_t pid_ = -1;
};

// Collects the codes and messages of the Log events on the bus.
class LogRecorder {
 public:
  explicit LogRecorder(EventBus& bus) {
    bus.JoinCallback([this](const EventPtr& event) {
      if (auto* log = As<events::Log>(event)) {
        std::lock_guard lock(mu);
        logs.push_back(log->Code + " " + log->Message);
        changed.notify_all();
      }
      return true;
    });
  }

  std::string Next() {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, 30s, [&] { return !logs.empty(); })) return "(no log)";
    auto first = logs.front();
    logs.erase(logs.begin());
    return first;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> logs;
};

std::string schemaScript() {
  std::ifstream file(QUORBEL_SCHEMA_FILE);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(DatabaseRecovery, KeepsRunningWhileTheServerStallsOrDiesAndRecovers) {
  if (!runs("command -v mariadbd") || !runs("command -v mariadb-install-db")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "mariadbd is not installed";
    GTEST_SKIP() << "mariadbd is not installed";
  }
  PrivateServer server;
  ASSERT_TRUE(server.Install());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Run("CREATE DATABASE quorbel4; USE quorbel4; " + schemaScript()));

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  LogRecorder logs(bus);
  auto connected = Connect("127.0.0.1", server.Port(), "root", "", "quorbel4");
  ASSERT_TRUE(connected) << connected.error().Text();
  auto service = *connected;
  auto alias = [n = 0]() mutable {
    return std::make_shared<events::AliasAdded>("hue:b1:1", fmt::format("quorbel:group:{}", ++n));
  };
  auto variable = [n = 0]() mutable {
    auto set = std::make_shared<script::SetVariable>();
    set->Key = "mode";
    set->Value = fmt::format("value {}", ++n);
    return set;
  };

  service->HandleEvent(&bus, alias());
  server.Stop();
  service->HandleCommand(&bus, variable());
  EXPECT_EQ(logs.Next(),
            "database_could_not_save_variables Failed to save variable: context deadline exceeded");
  server.Continue();
  service->HandleEvent(&bus, alias());

  server.Kill();
  service->HandleEvent(&bus, alias());
  auto gone = logs.Next();
  EXPECT_TRUE(gone.starts_with("database_could_not_save_alias Failed to save device alias: "))
      << gone;

  ASSERT_TRUE(server.Start());
  service->HandleEvent(&bus, alias());
  service->HandleCommand(&bus, variable());
  auto pool = platform::mysql::Pool::Open({"127.0.0.1", server.Port(), "root", "", "quorbel4"});
  ASSERT_TRUE(pool);
  mysqlgen::Queries stored(**pool);
  auto aliases = stored.ListDeviceAliases(Context::Background());
  ASSERT_TRUE(aliases) << aliases.error().Text();
  std::vector<std::string> names;
  for (const auto& row : *aliases) names.push_back(row.Alias);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"quorbel:group:1", "quorbel:group:2", "quorbel:group:4"}));
  auto variables = stored.ListScriptVariables(Context::Background());
  ASSERT_TRUE(variables);
  EXPECT_EQ(*variables, (std::vector<mysqlgen::ScriptVariable>{{"global", "mode", "value 2"}}));
  bus.RunEvent(std::make_shared<events::Log>("", "info", "marker", "after the recovery"));
  EXPECT_EQ(logs.Next(), "marker after the recovery") << "no failure once the server is back";
}

}  // namespace
}  // namespace quorbel::mysqldb
