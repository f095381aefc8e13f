// The start-up replay of a full home, in process: the bus and the real services built and joined
// as the entry point does, a database holding 2000 devices' reports (state and metadata), 5000
// aliases, 200 assignments, 100 scripts, 200 triggers and 500 variables. Measured from `Started`
// to the last replayed command handled by its service (the script service taking the last
// trigger), and to the end of the writes that the replay causes (the database service storing
// the resolver's alias events and the enforcer's assignments again). The reference, measured in
// the same run, is reading the same rows with the pool alone. Goal: the replay under 2 s. The
// median of 3 starts, or with --short of one.
//
// Needs the test database server (QUORBEL4_TEST_DB_*; ./dev bench provides it); makes a fresh
// database of its own there and drops it at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "common/bench_program.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/started.h"
#include "platform/mysql/mysql_pool.h"
#include "services/effectenforcer/effect_enforcer.h"
#include "services/httpapiv1/service.h"
#include "services/mysqldb/database.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/resolver.h"
#include "services/script/commands.h"
#include "services/script/service.h"
#include "services/script/variables.h"
#include "services/ticker.h"
#include "services/uistate/service.h"
#include "support/test_database.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Context;
using platform::mysql::Value;

constexpr int kDevices = 2000;
constexpr int kAssignments = 200;  // ten devices each
constexpr int kScripts = 100;
constexpr int kTriggers = 200;
constexpr int kRooms = 20;
constexpr int kGroups = 50;
constexpr auto kLimit = 120s;

std::string deviceID(int index) { return fmt::format("hue:bench:{:04d}", index); }

// Rows of one table in multi-row INSERTs, so that filling takes seconds, not minutes.
class TableFiller {
 public:
  TableFiller(platform::mysql::Pool& pool, std::string head, int columns)
      : pool(pool), head(std::move(head)), columns(columns) {}
  ~TableFiller() { flush(); }

  void Add(std::vector<Value> row) {
    values.insert(values.end(), row.begin(), row.end());
    if (values.size() >= 500 * static_cast<std::size_t>(columns)) flush();
  }

 private:
  void flush() {
    if (values.empty()) return;
    std::string group = "(?";
    for (int column = 1; column < columns; ++column) group += ",?";
    group += ")";
    std::string statement = head + " VALUES " + group;
    for (std::size_t row = 1; row < values.size() / columns; ++row) statement += "," + group;
    auto done = pool.Exec(Context::Background(), statement, values);
    if (!done)
      std::fprintf(stderr, "persistence_bench: filling failed: %s\n", done.error().Text().c_str());
    values.clear();
  }

  platform::mysql::Pool& pool;
  const std::string head;
  const int columns;
  std::vector<Value> values;
};

void fill(platform::mysql::Pool& pool) {
  {
    TableFiller infos(pool, "INSERT INTO device_info (id, kind, data)", 3);
    for (int i = 0; i < kDevices; ++i) {
      infos.Add({deviceID(i), "hardware_state",
                 fmt::format(R"({{"id":"{}","internalName":"Lamp {}","supportFlags":15,)"
                             R"("colorFlags":7,"colorKelvinRange":[2000,6500],"buttons":null,)"
                             R"("state":{{"power":true,"intensity":0.5,"color":"k:2700"}},)"
                             R"("batteryPercentage":null,"unreachable":false,"stale":true}})",
                             deviceID(i), i)});
      infos.Add({deviceID(i), "hardware_metadata",
                 fmt::format(R"({{"id":"{}","icon":"bulb","firmwareVersion":"1.108.7",)"
                             R"("stale":true}})",
                             deviceID(i))});
    }
  }
  {
    // Two aliases on every device and a room on half of them: 5000.
    TableFiller aliases(pool, "INSERT INTO device_alias (id, alias)", 2);
    for (int i = 0; i < kDevices; ++i) {
      aliases.Add({deviceID(i), fmt::format("quorbel:tag:t{}", i)});
      aliases.Add({deviceID(i), fmt::format("quorbel:group:g{}", i % kGroups)});
      if (i % 2 == 0) aliases.Add({deviceID(i), fmt::format("quorbel:room:r{}", i % kRooms)});
    }
  }
  {
    // Each assignment takes ten devices of its own, so that none ends for want of devices.
    TableFiller assignments(pool,
                            "INSERT INTO device_assignment (id, created_date, `match`, effect)", 4);
    const auto created = std::chrono::system_clock::now() - 24h;
    for (int i = 0; i < kAssignments; ++i) {
      std::string effect =
          i % 2 == 0
              ? R"({"manual":{"power":true,"temperature":null,"intensity":0.8,"color":"k:2700"}})"
              : R"({"gradient":{"states":[{"power":true,"color":"hs:0,1"},)"
                R"({"power":true,"color":"hs:240,1"}],"animationMs":1000,"reverse":false,)"
                R"("interpolate":true}})";
      assignments.Add({platform::Uuid::Random().String(), created + std::chrono::seconds(i),
                       fmt::format("hue:bench:{:03d}?", i), std::move(effect)});
    }
  }
  {
    TableFiller scripts(pool, "INSERT INTO script (name, data)", 2);
    for (int i = 0; i < kScripts; ++i) {
      scripts.Add({fmt::format("script {}", i),
                   fmt::format(R"([{{"set":{{"scope":"match","key":"scene","value":"s{}"}}}},)"
                               R"({{"if":{{"condition":{{"scope":"global","key":"mode",)"
                               R"("op":"eq","value":"night"}},"then":[{{"assign":{{"match":"*",)"
                               R"("effect":{{"manual":{{"power":false}}}}}}}}]}}}}])",
                               i)});
    }
  }
  {
    TableFiller triggers(pool,
                         "INSERT INTO script_trigger (id, name, event, device_match, parameter, "
                         "script_target, script_name, script_pre, script_post)",
                         9);
    for (int i = 0; i < kTriggers; ++i) {
      triggers.Add({platform::Uuid::Random().String(), fmt::format("trigger {}", i), "Time", "",
                    fmt::format("{:02d}:{:02d}", i / 60 % 24, i % 60),
                    fmt::format("quorbel:room:r{}", i % kRooms),
                    fmt::format("script {}", i % kScripts), "[]", "null"});
    }
  }
  {
    // 50 global, 200 by room and 250 by device pairs: 500.
    TableFiller variables(pool, "INSERT INTO script_variable (scope, name, value)", 3);
    for (int i = 0; i < 50; ++i) variables.Add({"global", fmt::format("g{}", i), "1"});
    for (int i = 0; i < 200; ++i) {
      variables.Add(
          {fmt::format("match:quorbel:room:r{}", i % kRooms), fmt::format("m{}", i), "on"});
    }
    for (int i = 0; i < 250; ++i) {
      variables.Add({fmt::format("devices:{};{}", deviceID(2 * i), deviceID(2 * i + 1)), "level",
                     std::to_string(i)});
    }
  }
}

// Forwards to a service and notes when it has handled the `expected`th message that `counts`.
class Watched final : public ActiveService {
 public:
  using Counts = std::function<bool(const Event*, const Command*)>;
  Watched(std::shared_ptr<ActiveService> service, Counts counts, int expected)
      : service(std::move(service)), counts(std::move(counts)), expected(expected) {}

  bool Active() const override { return service->Active(); }
  void HandleEvent(EventBus* bus, const EventPtr& event) override {
    service->HandleEvent(bus, event);
    if (counts(event.get(), nullptr)) counted();
  }
  void HandleCommand(EventBus* bus, const CommandPtr& command) override {
    service->HandleCommand(bus, command);
    if (counts(nullptr, command.get())) counted();
  }

  // The moment the last expected message was handled; nothing when it did not come in time.
  std::optional<Clock::time_point> WaitForLast() {
    std::unique_lock lock(mu);
    done.wait_for(lock, kLimit, [&] { return last.has_value(); });
    return last;
  }

 private:
  void counted() {
    std::lock_guard lock(mu);
    if (++handled == expected) {
      last = Clock::now();
      done.notify_all();
    }
  }

  const std::shared_ptr<ActiveService> service;
  const Counts counts;
  const int expected;

  std::mutex mu;  // guards the members below
  std::condition_variable done;
  int handled = 0;
  std::optional<Clock::time_point> last;
};

struct Replay {
  double replayedSeconds = 0;
  double settledSeconds = 0;
};

// The bus prints every message line as it would to standard output; here to /dev/null.
BusOutput discardedOutput() {
  static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto write = [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)::write(sink, text.data(), text.size());
  };
  return {write, write};
}

// One start of the server's services on the filled database, in the entry point's order.
std::optional<Replay> replayOnce(const testsupport::DatabaseSettings& settings) {
  auto database = mysqldb::Connect(
      {settings.host, settings.port, settings.user, settings.password, settings.schema});
  httpapiv1::Options httpOptions;
  httpOptions.listen = "127.0.0.1:0";
  auto http = httpapiv1::New(std::move(httpOptions));
  if (!database || !http) return std::nullopt;
  auto resolver = std::make_shared<services::Resolver>();
  auto variables = script::NewVariables();
  auto ticking = platform::WithCancel(Context::Background());
  auto ticker = std::make_shared<services::TickerService>(ticking.context);
  auto enforcer = effectenforcer::NewService(resolver);
  auto scripts = std::make_shared<Watched>(
      script::NewService(resolver, variables),
      [](const Event*, const Command* command) {
        return command != nullptr && dynamic_cast<const script::UpdateTrigger*>(command);
      },
      kTriggers);
  auto stored = std::make_shared<Watched>(
      *database,
      [](const Event* event, const Command*) {
        return event != nullptr && (dynamic_cast<const events::AliasAdded*>(event) ||
                                    dynamic_cast<const events::AssignmentCreated*>(event));
      },
      5000 + kAssignments);

  std::optional<Replay> replay;
  {
    EventBus bus(EventBusOptions{false, discardedOutput()});
    bus.JoinPrivileged(resolver);
    bus.Join(ticker);
    bus.Join(enforcer);
    bus.Join(uistate::NewService());
    bus.Join(scripts);
    bus.Join(stored);
    bus.Join(*http);
    bus.Join(variables);
    const auto started = Clock::now();
    bus.RunEvent(std::make_shared<events::Started>());
    auto replayed = scripts->WaitForLast();
    auto settled = stored->WaitForLast();
    // The service hands its writes to its writer; they are settled once it has stored them.
    if (settled) {
      const bool written = (*database)->Drain(Clock::now() + kLimit).left == 0;
      settled = written ? std::optional(Clock::now()) : std::nullopt;
    }
    if (replayed && settled) {
      replay = Replay{std::chrono::duration<double>(*replayed - started).count(),
                      std::chrono::duration<double>(*settled - started).count()};
    }
    ticking.cancel();
    enforcer->Stop();
  }
  return replay;
}

// The same rows read with the pool alone, list by list as the replay reads them.
double readRowsOnce(platform::mysql::Pool& pool) {
  mysqlgen::Queries queries(pool);
  const Context& context = Context::Background();
  const auto started = Clock::now();
  std::size_t rows = 0;
  auto count = [&](const auto& list) { rows += list ? list->size() : 0; };
  count(queries.ListDeviceAliases(context));
  count(queries.ListDeviceAuth(context));
  count(queries.ListDeviceInfos(context));
  count(queries.ListDeviceAssignments(context));
  count(queries.ListScripts(context));
  count(queries.ListScriptVariables(context));
  count(queries.ListScriptTriggers(context));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (const std::size_t stored = 4000 + 5000 + kAssignments + kScripts + 500 + kTriggers;
      rows != stored) {
    bench::MeasuredNothing(fmt::format("the reference read {} rows of {}", rows, stored));
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace quorbel

int main(int argc, char** argv) {
  using namespace quorbel;
  const int runs = bench::TakeLength(argc, argv) == bench::Length::Short ? 1 : 3;
  auto database = testsupport::TestDatabase::Create();
  if (!database)
    return bench::Skipped("persistence_bench", "no test database: " + database.error().Text());
  const testsupport::DatabaseSettings& settings = (*database)->Settings();
  auto pool = testsupport::OpenPool(settings);
  if (!pool) {
    std::printf("persistence_bench: %s\n", pool.error().Text().c_str());
    return 1;
  }
  fill(**pool);

  std::vector<double> reads;
  std::vector<double> replayed;
  std::vector<double> settled;
  for (int run = 0; run < runs; ++run) {
    reads.push_back(readRowsOnce(**pool));
    auto replay = replayOnce(settings);
    if (!replay) {
      std::printf("persistence_bench: the replay did not finish within %llds\n",
                  static_cast<long long>(kLimit.count()));
      return 1;
    }
    replayed.push_back(replay->replayedSeconds);
    settled.push_back(replay->settledSeconds);
    std::printf("run %d: replay %.3f s, writes settled %.3f s, rows read %.3f s\n", run + 1,
                replay->replayedSeconds, replay->settledSeconds, reads.back());
  }
  const double replay = median(replayed);
  const double read = median(reads);
  std::printf(
      "replay of %d devices' reports, 5000 aliases, %d assignments, %d scripts, %d "
      "triggers, 500 variables: %.3f s (goal: under 2 s), writes settled %.3f s\n",
      kDevices, kAssignments, kScripts, kTriggers, replay, median(settled));
  bench::PrintRatio("replay/reading the rows with the pool", replay / read,
                    fmt::format("{:.3f} s against {:.3f} s", replay, read));
  return bench::ExitStatus("persistence_bench");
}
