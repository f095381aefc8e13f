// The server binary and a database that is not there, stops answering, dies or comes back: start-up
// fails only when the database is missing at start; later the server keeps serving HTTP and keeps
// every change until the database takes it, within the time limit of its stop.
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/persistence/posted_changes.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/loopback.h"
#include "support/private_server.h"
#include "support/server_on_database.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;
using ::testing::Contains;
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

// A server on a private database of its own, to stall and kill, holding the lamps of
// PostedChanges.
class FaultyDatabase : public ::testing::Test {
 public:
  void SetUp() override {
    database = PrivateServer::Require();
    if (!database) return;
    auto opened = OpenPool(settings());
    ASSERT_TRUE(opened) << opened.error().Text();
    pool = std::move(*opened);
    queries = std::make_unique<mysqlgen::Queries>(*pool);
    ASSERT_TRUE(PostedChanges::StoreLamps(*queries));
  }

  // No grant tables: any password is let in, and the server needs one that is not empty.
  DatabaseSettings settings() const {
    return {"127.0.0.1", database->Port(), "root", "unused", kPrivateServerDatabase};
  }

  std::unique_ptr<ServerOnDatabase> startServer(const std::vector<std::string>& environment = {}) {
    auto server = std::make_unique<ServerOnDatabase>(settings(), environment);
    EXPECT_TRUE(server->Started());
    for (int lamp = 1; lamp <= PostedChanges::kLamps; ++lamp)
      EXPECT_TRUE(server->WaitForDevice(PostedChanges::LampID(lamp)));
    return server;
  }

  // Waits until every posted change is stored.
  void expectAllStored(const PostedChanges& changes) {
    std::vector<std::string> missing;
    EXPECT_TRUE(WaitUntil([&] {
      missing = changes.MissingFrom(*queries);
      return missing.empty();
    })) << ::testing::PrintToString(missing);
  }

  std::unique_ptr<PrivateServer> database;
  std::unique_ptr<platform::mysql::Pool> pool;
  std::unique_ptr<mysqlgen::Queries> queries;
};

constexpr char kUnavailable[] = "level:error code:database_unavailable ";
constexpr char kCaughtUp[] = "level:info code:database_backlog_drained ";

TEST_F(FaultyDatabase, ChangesPostedWhileItStallsOrDiesAreStoredOnceItAnswersAgain) {
  if (!database) return;
  auto server = startServer();
  PostedChanges changes;
  ASSERT_TRUE(changes.Post(*server, 10));
  expectAllStored(changes);

  // Stalled for 10 s while a client keeps changing things: every change is answered at once and
  // shown, and kept until the database answers again.
  database->Stop();
  const auto stalled = std::chrono::steady_clock::now();
  for (auto round = stalled; round < stalled + std::chrono::seconds(10);
       round += std::chrono::milliseconds(500)) {
    std::this_thread::sleep_until(round);  // the client's pace, not a wait for the server
    ASSERT_TRUE(changes.Post(*server, 5));
  }
  EXPECT_TRUE(WaitUntil([&] { return changes.MissingFrom(server->State()).empty(); }));
  EXPECT_TRUE(server->WaitForStdout(kUnavailable)) << server->Output();
  database->Continue();
  expectAllStored(changes);
  EXPECT_TRUE(server->WaitForStdout(kCaughtUp)) << server->Output();

  // Killed, and started again on its port.
  database->Kill();
  ASSERT_TRUE(changes.Post(*server, 25));
  EXPECT_TRUE(server->WaitForStdoutLines(kUnavailable, 2)) << server->Output();
  auto started = database->Start();
  ASSERT_TRUE(started) << started.error().Text();
  expectAllStored(changes);
  EXPECT_TRUE(server->WaitForStdoutLines(kCaughtUp, 2)) << server->Output();
  EXPECT_EQ(server->CountStdoutLines("code:database_could_not_"), 0) << server->Output();

  server->Process().Signal(SIGTERM);
  EXPECT_EQ(server->Process().WaitForExit(kGenerous), 0);
}

// A server with `stopSeconds` for its stop, told to stop while two changes wait for the stalled
// database.
std::unique_ptr<ServerOnDatabase> stoppingOnAStall(FaultyDatabase& test, const char* stopSeconds) {
  auto server = test.startServer({std::string("QUORBEL4_STOP_TIMEOUT_SECONDS=") + stopSeconds});
  // The replay goes on reading after the devices show; once a change is stored it is over, and a
  // stall no longer holds the later changes back in front of the database service.
  PostedChanges changes;
  EXPECT_TRUE(changes.Post(*server, 1));
  test.expectAllStored(changes);
  test.database->Stop();
  EXPECT_TRUE(changes.Post(*server, 2));
  server->Process().Signal(SIGTERM);
  return server;
}

TEST_F(FaultyDatabase, TheStopWaitsForTheWritesUpToItsTimeLimit) {
  if (!database) return;
  auto server = stoppingOnAStall(*this, "1");
  EXPECT_EQ(server->Process().WaitForExit(kGenerous), 0);
  EXPECT_THAT(server->Process().StderrLines(),
              Contains(MatchesRegex(".* Stopped: 0 database writes flushed, [12] left")))
      << server->Process().Stderr();
  database->Continue();
}

TEST_F(FaultyDatabase, WhileStoppingCommandsAreRefusedAndASecondSignalEndsAtOnce) {
  if (!database) return;
  auto server = stoppingOnAStall(*this, "600");
  HttpReply refused;
  EXPECT_TRUE(WaitUntil([&] {
    refused = server->Command(R"({"addAlias":{"match":"hue:b1:1","alias":"quorbel:tag:late"}})");
    return refused.status != 200;
  }));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Shutting down");
  EXPECT_TRUE(server->State().is_object()) << "reading goes on";

  server->Process().Signal(SIGINT);
  EXPECT_EQ(server->Process().WaitForExit(kGenerous), 0);
  EXPECT_THAT(server->Process().StderrLines(),
              Contains(MatchesRegex(
                  ".* Received signal interrupt: stopping at once, [0-9]+ database writes left")))
      << server->Process().Stderr();
  database->Continue();
}

}  // namespace
}  // namespace quorbel::testsupport
