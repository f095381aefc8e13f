// The server binary and a database that is not there, stops answering, dies or comes back: start-up
// fails only when the database is missing at start; later the server keeps serving HTTP, reports
// each failed write as an error log, and writes again once the database is back.
#include <algorithm>
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/loopback.h"
#include "support/private_server.h"
#include "support/server_on_database.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The process stops at start-up with "Database failed" and `error`, and shows no password.
void expectDatabaseFailed(const DatabaseSettings& database, const std::string& error = ".+") {
  ServerProcess server(ServerBinary(), ServerEnvironment(database, FreeLoopbackPort()));
  EXPECT_EQ(server.WaitForExit(kGenerous), 1);
  EXPECT_THAT(server.StderrLines(),
              ElementsAre(MatchesRegex("[0-9/]{10} [0-9:]{8} Database failed " + error)));
  EXPECT_EQ(server.Stdout(), "");
  EXPECT_THAT(server.Stderr(), Not(HasSubstr(database.password)));
}

TEST(DatabaseFaults, StartWithoutTheDatabaseFails) {
  expectDatabaseFailed(
      {"127.0.0.1", FreeLoopbackPort(), "quorbel4", "secret-of-nowhere", "quorbel4"});
}

TEST(DatabaseFaults, StartWithAWrongPasswordFails) {
  auto database = TestDatabase::Require();
  if (!database) return;
  DatabaseSettings wrong = database->Settings();
  wrong.password = "not-" + wrong.password;
  expectDatabaseFailed(wrong);
}

TEST(DatabaseFaults, StartWithADatabaseThatNeverAnswersFailsAtItsDeadline) {
  SilentListener silent;
  expectDatabaseFailed({"127.0.0.1", silent.Port(), "quorbel4", "secret", "quorbel4"},
                       "context deadline exceeded");
}

bool hasAlias(mysqlgen::Queries& queries, const std::string& alias) {
  auto aliases = queries.ListDeviceAliases(Context::Background());
  return aliases && std::find(aliases->begin(), aliases->end(),
                              mysqlgen::DeviceAlias{"hue:b1:1", alias}) != aliases->end();
}

std::string addAlias(const std::string& alias) {
  return R"({"addAlias":{"match":"hue:b1:1","alias":")" + alias + R"("}})";
}

std::string saveScript(const std::string& name) {
  return R"({"updateScript":{"name":")" + name +
         R"(","lines":[{"set":{"scope":"global","key":"k","value":"v"}}]}})";
}

TEST(DatabaseFaults, ServerKeepsServingWhileTheDatabaseStallsDiesAndComesBack) {
  auto database = PrivateServer::Require();
  if (!database) return;
  // No grant tables: any password is let in, and the server needs one that is not empty.
  const DatabaseSettings settings{"127.0.0.1", database->Port(), "root", "unused",
                                  kPrivateServerDatabase};
  auto pool = platform::mysql::Pool::Open(
      {settings.host, settings.port, settings.user, settings.password, settings.schema});
  ASSERT_TRUE(pool) << pool.error().Text();
  mysqlgen::Queries queries(**pool);
  ASSERT_TRUE(
      queries.ReplaceDeviceInfo(Context::Background(), "hue:b1:1", "hardware_state",
                                R"({"id":"hue:b1:1","internalName":"Lamp","supportFlags":15,)"
                                R"("colorFlags":7,"buttons":null,"state":{},)"
                                R"("batteryPercentage":null,"unreachable":false})"));

  ServerOnDatabase server(settings);
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitForDevice("hue:b1:1"));
  ASSERT_EQ(server.Command(addAlias("quorbel:tag:before")).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return hasAlias(queries, "quorbel:tag:before"); }));

  // Stalled: each statement ends at its deadline, one after the other, while HTTP answers.
  database->Stop();
  ASSERT_EQ(server.Command(saveScript("first")).status, 200);
  ASSERT_EQ(server.Command(saveScript("second")).status, 200);
  EXPECT_TRUE(server.State().is_object());
  const std::string deadlineLog =
      "level:error code:database_could_not_save_script :: Failed to save script: context deadline "
      "exceeded";
  EXPECT_TRUE(server.Process().ReadUntil(
      [&](const std::string&, const std::string&) {
        return server.CountStdoutLines(deadlineLog) == 2;
      },
      kGenerous))
      << server.Process().Stdout();
  database->Continue();

  // Gone: the write fails with an error log; the server and its snapshot go on.
  database->Kill();
  ASSERT_EQ(server.Command(addAlias("quorbel:tag:during")).status, 200);
  EXPECT_TRUE(server.WaitForStdout("level:error code:database_could_not_save_alias "))
      << server.Process().Stdout();
  EXPECT_TRUE(WaitUntil([&] {
    const nlohmann::json state = server.State();
    return state.is_object() && state["devices"]["hue:b1:1"]["aliases"].dump().find(
                                    "quorbel:tag:during") != std::string::npos;
  }));

  // Back: writes succeed again without a restart of the server.
  ASSERT_TRUE(database->Start());
  ASSERT_EQ(server.Command(addAlias("quorbel:tag:after")).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return hasAlias(queries, "quorbel:tag:after"); }));
  EXPECT_FALSE(hasAlias(queries, "quorbel:tag:during"));

  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().WaitForExit(kGenerous), 0) << "still running until told to stop";
}

}  // namespace
}  // namespace quorbel::testsupport
