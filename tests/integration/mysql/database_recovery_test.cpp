// The database service against a MariaDB server of its own that stalls, dies and comes back:
// the service keeps running, reports each failure as an error Log, and recovers by itself.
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

TEST(DatabaseRecovery, KeepsRunningWhileTheServerStallsOrDiesAndRecovers) {
  auto server = testsupport::PrivateServer::Require();
  if (!server) return;

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  auto recorder = testsupport::BusRecorder::Join(bus);
  std::size_t read = 0;
  auto connected =
      Connect("127.0.0.1", server->Port(), "root", "", testsupport::kPrivateServerDatabase);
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
  server->Stop();
  service->HandleCommand(&bus, variable());
  EXPECT_EQ(nextLog(*recorder, read),
            "database_could_not_save_variables Failed to save variable: context deadline exceeded");
  server->Continue();
  service->HandleEvent(&bus, alias());

  server->Kill();
  service->HandleEvent(&bus, alias());
  auto gone = nextLog(*recorder, read);
  EXPECT_TRUE(gone.starts_with("database_could_not_save_alias ")) << gone;
  EXPECT_GT(gone.size(), std::string_view("database_could_not_save_alias ").size()) << gone;

  ASSERT_TRUE(server->Start());
  service->HandleEvent(&bus, alias());
  service->HandleCommand(&bus, variable());
  auto pool = platform::mysql::Pool::Open(
      {"127.0.0.1", server->Port(), "root", "", testsupport::kPrivateServerDatabase});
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
  EXPECT_EQ(nextLog(*recorder, read), "marker after the recovery")
      << "no failure once the server is back";
}

}  // namespace
}  // namespace quorbel::mysqldb
