// The database service against a MariaDB server of its own that stalls, dies and comes back: the
// service keeps the writes it could not do and stores them, in order, once the server is back.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/database.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/script/variables.h"
#include "support/bus_recorder.h"
#include "support/private_server.h"

namespace quorbel::mysqldb {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// The code and message of the next Log on the bus.
std::string nextLog(const testsupport::BusRecorder& recorder, std::size_t& next) {
  auto log = recorder.AwaitNext<events::Log>(next);
  return log ? log->Code + " " + log->Message : "(no log)";
}

TEST(DatabaseRecovery, WritesWaitThroughAStallOrADeathAndAreStoredWhenTheServerIsBack) {
  auto server = testsupport::PrivateServer::Require();
  if (!server) return;

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  auto recorder = testsupport::BusRecorder::Join(bus);
  std::size_t read = 0;
  auto connected =
      Connect({"127.0.0.1", server->Port(), "root", "", testsupport::kPrivateServerDatabase});
  ASSERT_TRUE(connected) << connected.error().Text();
  auto service = *connected;
  auto alias = [](int n) {
    return std::make_shared<events::AliasAdded>("hue:b1:1", fmt::format("quorbel:group:{}", n));
  };
  auto variable = [](std::string value) {
    auto set = std::make_shared<script::SetVariable>();
    set->Key = "mode";
    set->Value = std::move(value);
    return set;
  };
  auto drained = [&] { return service->Drain(platform::Clock::now() + 60s).left == 0; };
  auto pool = platform::mysql::Pool::Open(
      {"127.0.0.1", server->Port(), "root", "", testsupport::kPrivateServerDatabase});
  ASSERT_TRUE(pool);
  mysqlgen::Queries stored(**pool);
  auto storedAliases = [&] {
    std::vector<std::string> names;
    auto aliases = stored.ListDeviceAliases(Context::Background());
    EXPECT_TRUE(aliases) << aliases.error().Text();
    for (const auto& row : aliases.value_or(std::vector<mysqlgen::DeviceAlias>{}))
      names.push_back(row.Alias);
    std::sort(names.begin(), names.end());
    return names;
  };

  service->HandleEvent(&bus, alias(1));
  ASSERT_TRUE(drained());

  // Stalled: the first write runs into its deadline and waits, with the ones behind it.
  server->Stop();
  service->HandleCommand(&bus, variable("day"));
  service->HandleEvent(&bus, alias(2));
  EXPECT_EQ(nextLog(*recorder, read),
            "database_unavailable Database unavailable, keeping writes until it answers: context "
            "deadline exceeded");
  server->Continue();
  ASSERT_TRUE(drained());
  auto caughtUp = nextLog(*recorder, read);
  EXPECT_TRUE(
      caughtUp.starts_with("database_backlog_drained Database caught up: 2 waiting writes "
                           "stored after "))
      << caughtUp;
  EXPECT_TRUE(caughtUp.ends_with(" s, 0 dropped")) << caughtUp;

  // Gone: the writes wait, the newest value of the variable replacing the one before it.
  server->Kill();
  service->HandleEvent(&bus, alias(3));
  service->HandleCommand(&bus, variable("dusk"));
  service->HandleCommand(&bus, variable("night"));
  service->HandleEvent(&bus, std::make_shared<events::AliasRemoved>("hue:b1:1", "quorbel:group:1"));
  auto gone = nextLog(*recorder, read);
  EXPECT_TRUE(
      gone.starts_with("database_unavailable Database unavailable, keeping writes until "
                       "it answers: "))
      << gone;
  auto started = server->Start();
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(drained());
  EXPECT_TRUE(nextLog(*recorder, read)
                  .starts_with("database_backlog_drained Database caught up: 3 waiting "));
  EXPECT_EQ(storedAliases(), (std::vector<std::string>{"quorbel:group:2", "quorbel:group:3"}));
  auto variables = stored.ListScriptVariables(Context::Background());
  ASSERT_TRUE(variables);
  EXPECT_EQ(*variables, (std::vector<mysqlgen::ScriptVariable>{{"global", "mode", "night"}}));
  recorder->ExpectNone<events::Log>({}, read);
}

}  // namespace
}  // namespace quorbel::mysqldb
