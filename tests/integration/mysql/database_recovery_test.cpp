// The database service against a MariaDB server of its own that stalls, dies and comes back:
// the service keeps running, reports each failure as an error Log, and recovers by itself.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "integration/mysql/private_server.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/database.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/script/variables.h"

namespace quorbel::mysqldb {
namespace {

using namespace std::chrono_literals;
using platform::Context;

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

TEST(DatabaseRecovery, KeepsRunningWhileTheServerStallsOrDiesAndRecovers) {
  auto server = testing::PrivateServer::Require();
  if (!server) return;

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  LogRecorder logs(bus);
  auto connected =
      Connect("127.0.0.1", server->Port(), "root", "", testing::kPrivateServerDatabase);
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
  EXPECT_EQ(logs.Next(),
            "database_could_not_save_variables Failed to save variable: context deadline exceeded");
  server->Continue();
  service->HandleEvent(&bus, alias());

  server->Kill();
  service->HandleEvent(&bus, alias());
  auto gone = logs.Next();
  EXPECT_TRUE(gone.starts_with("database_could_not_save_alias ")) << gone;
  EXPECT_GT(gone.size(), std::string_view("database_could_not_save_alias ").size()) << gone;

  ASSERT_TRUE(server->Start());
  service->HandleEvent(&bus, alias());
  service->HandleCommand(&bus, variable());
  auto pool = platform::mysql::Pool::Open(
      {"127.0.0.1", server->Port(), "root", "", testing::kPrivateServerDatabase});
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
