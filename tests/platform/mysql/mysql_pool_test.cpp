#include "platform/mysql/mysql_pool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::platform::mysql {
namespace {

using namespace std::chrono_literals;
using testsupport::TestDatabase;
using testsupport::WaitUntil;

PoolConfig configFor(const TestDatabase& database) {
  const auto& settings = database.Settings();
  return {settings.host, settings.port, settings.user, settings.password, settings.schema};
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = TestDatabase::Require();
    if (!database) return;
    pool = open(configFor(*database));
    ASSERT_TRUE(pool->Exec(
        Context::Background(),
        "CREATE TABLE probe (id INT PRIMARY KEY, i BIGINT, d DOUBLE, t MEDIUMTEXT, dt DATETIME(6))",
        {}));
  }

  static std::unique_ptr<Pool> open(PoolConfig config) {
    auto opened = Pool::Open(std::move(config));
    EXPECT_TRUE(opened) << opened.error().Text();
    return std::move(*opened);
  }

  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<Pool> pool;
};

TEST_F(PoolTest, ValuesRoundTripThroughBoundParameters) {
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    std::vector<Value> values;  // i, d, t, dt
  };
  const system_clock::time_point withMicros =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 20) + 5h + 7min + 9s + 123456us;
  const system_clock::time_point before1970 =
      std::chrono::sys_days(std::chrono::year(1969) / 7 / 20) + 20h + 17min;
  const Case cases[] = {
      {"plain", {std::int64_t{42}, 2.5, std::string("hello"), withMicros}},
      {"nulls", {nullptr, nullptr, nullptr, nullptr}},
      {"extremes", {std::int64_t{INT64_MIN}, -1e300, std::string(""), before1970}},
      {"utf8 and quotes",
       {std::int64_t{-1}, 0.0, std::string("TRÅDFRI 💡 x'); DROP TABLE probe; -- \\"), withMicros}},
      {"long text", {std::int64_t{0}, 1.0, std::string(3 << 20, 'x'), withMicros}},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> parameters{++id};
    parameters.insert(parameters.end(), c.values.begin(), c.values.end());
    ASSERT_TRUE(
        pool->Exec(Context::Background(), "INSERT INTO probe VALUES (?, ?, ?, ?, ?)", parameters));
    auto rows =
        pool->Query(Context::Background(), "SELECT i, d, t, dt FROM probe WHERE id = ?", {id});
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), c.values);
  }
}

TEST_F(PoolTest, ManyRowsComeBackInOrder) {
  for (std::int64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO probe (id, t) VALUES (?, ?)",
                           {id, std::to_string(id)}));
  }
  auto rows = pool->Query(Context::Background(), "SELECT id, t FROM probe ORDER BY id DESC", {});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<Row>{
                       {std::int64_t{3}, "3"}, {std::int64_t{2}, "2"}, {std::int64_t{1}, "1"}}));
  auto none =
      pool->Query(Context::Background(), "SELECT id FROM probe WHERE id > ?", {std::int64_t{9}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PoolTest, ComputedColumnsReadAsTheirKinds) {
  auto rows = pool->Query(
      Context::Background(),
      "SELECT CAST(? AS DECIMAL(30,10)), ? + 1, CAST(? AS DATETIME(6)), REPEAT('ab', ?)",
      {std::string("12345678901234567890.5"), std::int64_t{41},
       std::string("2026-12-20 06:07:08.5"), std::int64_t{3}});
  ASSERT_TRUE(rows) << rows.error().Text();
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 20) + 6h + 7min + 8s + 500ms;
  EXPECT_EQ(*rows,
            (std::vector<Row>{{std::string("12345678901234567890.5000000000"), std::int64_t{42},
                               std::chrono::system_clock::time_point(at), std::string("ababab")}}));
}

TEST_F(PoolTest, AllStatementsOfATransactionTakeEffectOrNone) {
  const auto count = [&] {
    auto rows = pool->Query(Context::Background(), "SELECT COUNT(*) FROM probe", {});
    return rows && !rows->empty() ? std::get<std::int64_t>(rows->front().front()) : -1;
  };
  ASSERT_TRUE(pool->ExecAll(Context::Background(),
                            {{"INSERT INTO probe (id, t) VALUES (?, ?)", {std::int64_t{1}, "a"}},
                             {"INSERT INTO probe (id, t) VALUES (?, ?)", {std::int64_t{2}, "b"}}}));
  EXPECT_EQ(count(), 2);
  // The second row's key is taken: the first row of the transaction goes too.
  EXPECT_FALSE(
      pool->ExecAll(Context::Background(),
                    {{"INSERT INTO probe (id, t) VALUES (?, ?)", {std::int64_t{3}, "c"}},
                     {"INSERT INTO probe (id, t) VALUES (?, ?)", {std::int64_t{1}, "d"}}}));
  EXPECT_EQ(count(), 2);
  // And the connection that rolled back takes statements of its own again, outside any
  // transaction.
  ASSERT_TRUE(
      pool->Exec(Context::Background(), "INSERT INTO probe (id) VALUES (?)", {std::int64_t{4}}));
  EXPECT_EQ(count(), 3);
}

TEST_F(PoolTest, ServerErrorsKeepTheConnection) {
  ASSERT_TRUE(
      pool->Exec(Context::Background(), "INSERT INTO probe (id) VALUES (?)", {std::int64_t{1}}));
  auto duplicate =
      pool->Exec(Context::Background(), "INSERT INTO probe (id) VALUES (?)", {std::int64_t{1}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Text(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  auto syntax = pool->Query(Context::Background(), "SELEKT 1", {});
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Text().starts_with(
      "Error 1064 (42000): You have an error in your SQL syntax"));
  auto count = pool->Exec(Context::Background(), "INSERT INTO probe (id) VALUES (?)", {});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "statement takes 1 parameters, 0 given");
  auto missing = pool->Query(Context::Background(), "SELECT * FROM nowhere", {});
  ASSERT_FALSE(missing);
  for (const auto* refused :
       {&duplicate.error(), &syntax.error(), &count.error(), &missing.error()})
    EXPECT_FALSE(Unavailable(*refused)) << refused->Text() << ": trying again cannot help";
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
}

TEST_F(PoolTest, StatementPastItsDeadlineIsCutShortAndItsConnectionClosed) {
  auto [context, cancel] = WithTimeout(Context::Background(), 200ms);
  auto slept = pool->Query(context, "SELECT SLEEP(30)", {});
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(slept.error().Text(), "context deadline exceeded");
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_TRUE(pool->Ping(Context::Background()));
}

TEST_F(PoolTest, CancelEndsAStatementInProgress) {
  auto [context, cancel] = WithCancel(Context::Background());
  auto slept = std::async(std::launch::async, [&, context = context] {
    return pool->Query(context, "SELECT SLEEP(30)", {});
  });
  ASSERT_TRUE(WaitUntil([&] { return pool->Stats().open == 1; }));
  cancel();
  auto result = slept.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrCanceled));
}

TEST_F(PoolTest, WaitsForAFreeConnectionWithinItsLimit) {
  auto config = configFor(*database);
  config.maxOpenConnections = 1;
  auto single = open(config);
  std::promise<void> holding;
  auto busy = std::async(std::launch::async, [&] {
    auto [context, cancel] = WithTimeout(Context::Background(), 30s);
    return single->Query(context, "SELECT SLEEP(0.5)", {});
  });
  ASSERT_TRUE(WaitUntil([&] { return single->Stats().open == 1 && single->Stats().idle == 0; }));
  auto [shortContext, cancelShort] = WithTimeout(Context::Background(), 50ms);
  auto refused = single->Query(shortContext, "SELECT 1", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrDeadlineExceeded));
  auto waited = single->Query(Context::Background(), "SELECT 1", {});
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_TRUE(busy.get());
  EXPECT_EQ(single->Stats().open, 1);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheirIdleTime) {
  auto config = configFor(*database);
  config.maxIdleTime = 100ms;
  auto shortLived = open(config);
  ASSERT_TRUE(shortLived->Ping(Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return shortLived->Stats().open == 0; }));

  config.maxIdleTime = 60s;
  config.maxIdleConnections = 0;
  auto noIdle = open(config);
  ASSERT_TRUE(noIdle->Ping(Context::Background()));
  EXPECT_EQ(noIdle->Stats().open, 0);
}

TEST_F(PoolTest, IdleConnectionClosedByTheServerIsReplaced) {
  auto first = pool->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(first) << first.error().Text();
  auto killer = open(configFor(*database));
  auto killed = killer->Exec(Context::Background(), "KILL CONNECTION ?", {first->front().front()});
  ASSERT_TRUE(killed) << killed.error().Text();
  auto second = pool->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->front().front(), first->front().front());
}

TEST_F(PoolTest, ALostConnectionOrALoginRefusedLeavesTheDatabaseUnavailable) {
  auto running = pool->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(running) << running.error().Text();
  auto killer = open(configFor(*database));
  auto lost = std::async(std::launch::async, [&] {
    return pool->Query(Context::Background(), "SELECT SLEEP(30)", {});
  });
  ASSERT_TRUE(WaitUntil([&] { return pool->Stats().idle == 0; }));
  ASSERT_TRUE(killer->Exec(Context::Background(), "KILL CONNECTION ?", {running->front().front()}));
  auto killed = lost.get();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(Unavailable(killed.error())) << killed.error().Text();

  auto config = configFor(*database);
  config.password += "-wrong";
  auto refused = open(config)->Ping(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Unavailable(refused.error())) << refused.error().Text();
  EXPECT_TRUE(refused.error().Text().starts_with("Error 1045 (28000)")) << refused.error().Text();

  auto [context, cancel] = WithTimeout(Context::Background(), 100ms);
  auto late = pool->Query(context, "SELECT SLEEP(30)", {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(Unavailable(late.error()));
}

TEST(PoolDeadline, ServerThatNeverAnswersEndsInTime) {
  // Accepts connections (the kernel's backlog does) but never sends the greeting.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto opened = Pool::Open({"127.0.0.1", ntohs(address.sin_port), "user", "secret", "none"});
  ASSERT_TRUE(opened);
  auto [context, cancel] = WithTimeout(Context::Background(), 200ms);
  auto pinged = (*opened)->Ping(context);
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().Text(), "context deadline exceeded");
  EXPECT_EQ((*opened)->Stats().open, 0);
  close(listener);
}

TEST(PoolOpen, RefusesBadSettings) {
  EXPECT_FALSE(Pool::Open({"127.0.0.1", 0, "u", "p", "d"}));
  EXPECT_FALSE(Pool::Open({"127.0.0.1", 70000, "u", "p", "d"}));
  PoolConfig noConnections{"127.0.0.1", 3306, "u", "p", "d"};
  noConnections.maxOpenConnections = 0;
  EXPECT_FALSE(Pool::Open(noConnections));
}

}  // namespace
}  // namespace quorbel::platform::mysql
