/*
 * Gives a test its own database on a shared server, created from the schema script and dropped
 * when the TestDatabase is destroyed. Require and Create read the server's address from the
 * environment and hand it to create, which connects as administrator, clears databases left by
 * dead test processes, and builds a new one under a name unique to this process and call.
 * Administrative connections are short-lived: create and the destructor each open their own. The
 * remaining functions pass the resulting settings on to a connection pool or a server process.
 */
#include "support/test_database.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

namespace quorbel::testsupport {
namespace {

// A variable set to an empty string counts as missing, so an empty password is reported as not
// set.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Result<DatabaseSettings> settingsFromEnvironment() {
  const char* host = environment("QUORBEL4_TEST_DB_HOST");
  const char* port = environment("QUORBEL4_TEST_DB_PORT");
  const char* user = environment("QUORBEL4_TEST_DB_USER");
  const char* password = environment("QUORBEL4_TEST_DB_PASSWORD");
  const char* schema = environment("QUORBEL4_TEST_DB_SCHEMA");
  if (!host || !port || !user || !password || !schema) {
    return Fail(
        "QUORBEL4_TEST_DB_HOST, _PORT, _USER, _PASSWORD and _SCHEMA are not all set "
        "(./dev test sets them; or run eval \"$(./dev db test-env)\")");
  }
  DatabaseSettings settings{host, 0, user, password, schema};
  std::string_view portText(port);
  auto [end, failure] =
      std::from_chars(portText.data(), portText.data() + portText.size(), settings.port);
  // The whole text must be consumed: "3306x" parses as 3306 but stops before the end and is
  // rejected. A number too large for the field fails as well.
  if (failure != std::errc() || end != portText.data() + portText.size()) {
    return Fail(fmt::format("QUORBEL4_TEST_DB_PORT is not a number: {}", port));
  }
  return settings;
}

// A blocking admin connection that runs scripts of several statements.
class AdminConnection {
 public:
  static Result<std::unique_ptr<AdminConnection>> Open(const DatabaseSettings& settings) {
    std::unique_ptr<AdminConnection> connection(new AdminConnection(mysql_init(nullptr)));
    // TCP is forced because the client library would otherwise take the host name "localhost" to
    // mean a Unix socket and ignore the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned timeout = 10;
    mysql_options(connection->mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(connection->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(connection->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // No default database is named, as the one a script is about to create does not exist yet.
    // CLIENT_MULTI_STATEMENTS lets one query string hold several statements.
    if (mysql_real_connect(connection->mysql, settings.host.c_str(), settings.user.c_str(),
                           settings.password.c_str(), nullptr, static_cast<unsigned>(settings.port),
                           nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
      return Fail(fmt::format("test database at {}:{}: {}", settings.host, settings.port,
                              mysql_error(connection->mysql)));
    }
    return connection;
  }
  ~AdminConnection() { mysql_close(mysql); }

  Status Run(const std::string& script) {
    if (mysql_real_query(mysql, script.data(), script.size()) != 0) return Fail(mysql_error(mysql));
    // The query call reports only the first statement's failure; later ones surface through
    // mysql_next_result, which gives 0 for another result, -1 at the end and a positive value for
    // an error. Three statements thus take three rounds. Each result must be fetched and freed, or
    // the connection refuses the next command as out of sync.
    for (;;) {
      if (MYSQL_RES* result = mysql_store_result(mysql)) mysql_free_result(result);
      int next = mysql_next_result(mysql);
      if (next > 0) return Fail(mysql_error(mysql));
      if (next < 0) return {};
    }
  }

  Result<std::vector<std::string>> Names(const std::string& query) {
    if (mysql_real_query(mysql, query.data(), query.size()) != 0) return Fail(mysql_error(mysql));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(mysql),
                                                                    &mysql_free_result);
    std::vector<std::string> names;
    // A statement without a result set leaves `result` null and gives an empty list. Only the
    // first column is read.
    while (result) {
      MYSQL_ROW row = mysql_fetch_row(result.get());
      if (row == nullptr) break;
      names.emplace_back(row[0]);
    }
    return names;
  }

 private:
  explicit AdminConnection(MYSQL* connection) : mysql(connection) {}
  MYSQL* mysql;
};

// Drops the databases "<schema>_<pid>_<n>" of test processes that no longer run.
void dropLeftovers(AdminConnection& admin, const std::string& schema) {
  // The backslashes make the underscores literal; a bare one in LIKE matches any character. A
  // failed listing is ignored, because this cleanup must not fail a test.
  auto names = admin.Names(fmt::format("SHOW DATABASES LIKE '{}\\_%\\_%'", schema));
  if (!names) return;
  for (const auto& name : *names) {
    std::string_view rest(name);
    // With schema "app", the name "app_812_3" leaves "812_3"; parsing yields process ID 812 and
    // stops at the underscore. Names of another form are left alone.
    rest.remove_prefix(schema.size() + 1);
    int pid = 0;
    auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (failure != std::errc() || end == rest.data() + rest.size() || *end != '_' || pid <= 0)
      continue;
    // Signal 0 only asks whether the process exists. ESRCH alone proves it is gone; a refusal for
    // lack of permission means it is running under another user, so its database stays.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)admin.Run(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
  }
}

}  // namespace

Result<std::unique_ptr<platform::mysql::Pool>> OpenPool(const DatabaseSettings& database) {
  return platform::mysql::Pool::Open(
      {database.host, database.port, database.user, database.password, database.schema});
}

// These are the names the server reads, without the TEST part of those that
// settingsFromEnvironment looks up.
std::vector<std::string> ServerDatabaseEnvironment(const DatabaseSettings& database) {
  return {"QUORBEL4_DB_HOST=" + database.host, "QUORBEL4_DB_PORT=" + std::to_string(database.port),
          "QUORBEL4_DB_USER=" + database.user, "QUORBEL4_DB_PASSWORD=" + database.password,
          "QUORBEL4_DB_SCHEMA=" + database.schema};
}

Result<std::string> SchemaScript() {
  std::ifstream file(QUORBEL_SCHEMA_FILE);
  if (!file) return Fail(std::string("cannot read ") + QUORBEL_SCHEMA_FILE);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create(const DatabaseSettings& server) {
  static std::atomic<int> counter{0};
  static std::once_flag leftoversDropped;
  auto admin = AdminConnection::Open(server);
  if (!admin) return Fail(admin.error());
  // Runs once per process, on the first call that gets a connection; an earlier call that could
  // not connect leaves it to the next.
  std::call_once(leftoversDropped, [&] { dropLeftovers(**admin, server.schema); });
  auto script = SchemaScript();
  if (!script) return Fail(script.error());
  DatabaseSettings settings = server;
  // The process ID separates concurrent test programs and the counter separates databases within
  // one: with schema "app" and process 812, "app_812_0" is followed by "app_812_1". dropLeftovers
  // parses this form, so the two must change together.
  settings.schema = fmt::format("{}_{}_{}", server.schema, getpid(), counter.fetch_add(1));
  auto created = (*admin)->Run(
      fmt::format("CREATE DATABASE `{0}` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin; USE `{0}`; {1}",
                  settings.schema, *script));
  if (!created) return Fail(created.error().Wrap("creating test database " + settings.schema));
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(settings)));
}

void SkipOrFailOnCI(const std::string& reason) {
  const char* ci = std::getenv("CI");
  // Fatal failures and skips from a helper still stop the test once its caller returns.
  if (ci != nullptr && std::string_view(ci) == "true") {
    [&] { FAIL() << reason; }();
  } else {
    [&] { GTEST_SKIP() << reason; }();
  }
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  auto settings = settingsFromEnvironment();
  if (!settings) return Fail(settings.error());
  return create(*settings);
}

// Missing settings skip the test, or fail it under CI, whereas settings that are present but do
// not lead to a database fail it everywhere.
std::unique_ptr<TestDatabase> TestDatabase::Require() {
  auto settings = settingsFromEnvironment();
  if (!settings) {
    SkipOrFailOnCI("no test database: " + settings.error().Text());
    return nullptr;
  }
  auto database = create(*settings);
  if (!database) {
    // FAIL() expands to a return without a value, which does not compile in a function that
    // returns a pointer; the lambda gives it a void function to return from.
    [&] { FAIL() << database.error().Text(); }();
    return nullptr;
  }
  return std::move(*database);
}

TestDatabase::~TestDatabase() {
  auto admin = AdminConnection::Open(settings);
  // Errors are ignored, since a destructor has no way to return them. A database that remains is
  // dropped by a later test process once this one has ended.
  if (admin) (void)(*admin)->Run(fmt::format("DROP DATABASE IF EXISTS `{}`", settings.schema));
}

}  // namespace quorbel::testsupport
