// GET "/metrics" of the server binary on a private database with a simulated Hue bridge, read
// with a real Prometheus text parser (Debian's python3-prometheus-client): it parses, and its
// counters move as the server works, under a gradient and under a flood of commands.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/hue/bridge_on_loopback.h"
#include "support/server_on_database.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using nlohmann::json;

// Debian's parser lives in Debian's own interpreter, whatever else is first on the PATH.
constexpr const char* kDebianPython = "/usr/bin/python3";

// Reads the text file named by its argument and prints every sample as JSON.
constexpr const char* kParse = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples = []
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        samples.append({"family": family.name, "type": family.type, "name": sample.name,
                        "labels": sample.labels, "value": sample.value})
print(json.dumps(samples))
)";

struct Parsed {
  bool ok = false;
  std::string error;
  // "name{a=b,c=d}" (labels sorted by name) to value, and family name to type.
  std::map<std::string, double> values;
  std::map<std::string, std::string> types;

  double Value(const std::string& series) const {
    auto found = values.find(series);
    return found == values.end() ? 0 : found->second;
  }
};

Parsed parse(const std::string& text) {
  Parsed parsed;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / fmt::format("quorbel4-metrics-{}.txt", getpid());
  std::ofstream(file) << text;
  ServerProcess python(kDebianPython, {"PATH=/usr/bin:/bin"}, {"-c", kParse, file.string()});
  const int status = python.WaitForExit(kGenerous);
  std::filesystem::remove(file);
  if (status != 0) {
    parsed.error = python.Stderr();
    return parsed;
  }
  json samples = json::parse(python.Stdout(), nullptr, false);
  if (!samples.is_array()) {
    parsed.error = python.Stdout();
    return parsed;
  }
  for (const json& sample : samples) {
    std::string key = sample["name"];
    if (!sample["labels"].empty()) {
      std::string labels;
      for (const auto& [name, value] : sample["labels"].items()) {
        labels += fmt::format("{}{}={}", labels.empty() ? "" : ",", name, value.get<std::string>());
      }
      key += "{" + labels + "}";
    }
    parsed.values[key] = sample["value"];
    parsed.types[sample["family"]] = sample["type"];
  }
  parsed.ok = true;
  return parsed;
}

class MetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    database = TestDatabase::Require();
    if (!database) return;
    if (!std::filesystem::exists(kDebianPython)) {
      SkipOrFailOnCI("Debian's python3 is not installed");
      database.reset();
      return;
    }
    // A backlog limit of one, so that a flood of commands meets the 429 for sure.
    server = std::make_unique<ServerOnDatabase>(
        database->Settings(),
        std::vector<std::string>{"QUORBEL4_METRICS=true", "QUORBEL4_COMMAND_BACKLOG_LIMIT=1"});
  }

  std::string hub() const { return "hue:" + bridge.Address(); }

  Parsed scrape() {
    HttpReply reply = Fetch(server->Port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    Parsed parsed = parse(reply.body);
    EXPECT_TRUE(parsed.ok) << parsed.error << "\n" << reply.body;
    return parsed;
  }

  // Posts until the command is taken: the backlog limit of one refuses some while effects run.
  void post(const std::string& command) {
    HttpReply reply;
    EXPECT_TRUE(WaitUntil([&] {
      reply = server->Command(command);
      return reply.status != 429;
    }));
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
  }

  // A bridge that takes fewer light updates than the server's budget sends: some are refused,
  // and the server pauses as the bridge asks.
  BridgeOnLoopback bridge{[] {
    sim::hue::BridgeOptions options;
    options.lightUpdatesPerSecond = 3;
    return options;
  }()};
  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<ServerOnDatabase> server;
};

TEST_F(MetricsTest, ParseAndMoveUnderAGradientAndAFloodOfCommands) {
  if (!server || !server->Started()) return;
  const std::string key = bridge->AddKey();
  post(json{{"connectDevice", {{"id", hub()}, {"apiKey", key}}}}.dump());
  ASSERT_TRUE(WaitUntil([&] {
    json state = server->State();
    return state.is_object() && state["devices"].size() >= 5;
  }));

  const Parsed resting = scrape();
  for (const auto& [family, type] : std::map<std::string, std::string>{
           {"quorbel4_bus_messages", "counter"},
           {"quorbel4_bus_queue_messages", "gauge"},
           {"quorbel4_uistate_patches", "counter"},
           {"quorbel4_http_commands", "counter"},
           {"quorbel4_http_connections", "gauge"},
           {"quorbel4_http_subscribers", "gauge"},
           {"quorbel4_database_pending_writes", "gauge"},
           {"quorbel4_database_writes", "counter"},
           {"quorbel4_database_last_write_timestamp_seconds", "gauge"},
           {"process_cpu_seconds", "counter"},
           {"process_resident_memory_bytes", "gauge"}}) {
    EXPECT_EQ(resting.types.count(family) ? resting.types.at(family) : "", type) << family;
  }
  EXPECT_GT(resting.Value("quorbel4_database_writes_total"), 0);
  EXPECT_GT(resting.Value("process_resident_memory_bytes"), 1 << 20);

  // A gradient at 20 steps a second over the bridge's lamps.
  const std::string batches =
      "quorbel4_bus_messages_total{kind=command,type=commands.SetStateBatch}";
  post(json{{"assign",
             {{"match", hub() + ":*"},
              {"effect",
               {{"gradient",
                 {{"states", json::array({{{"power", true}, {"color", "rgb:1,0,0"}},
                                          {{"power", true}, {"color", "rgb:0,0,1"}}})},
                  {"animationMs", 50},
                  {"reverse", false},
                  {"interpolate", true}}}}}}}}
           .dump());
  Parsed moving;
  ASSERT_TRUE(WaitUntil([&] {
    server->Process().ReadUntil([](const std::string&, const std::string&) { return false; },
                                std::chrono::milliseconds(50));
    moving = scrape();
    return moving.Value(batches) >= resting.Value(batches) + 40;
  })) << moving.Value(batches);
  // The bridge answers the light updates the gradient makes, and is connected.
  const std::string answered200 =
      fmt::format("quorbel4_hub_requests_total{{hub={},status=200}}", hub());
  EXPECT_GT(moving.Value(answered200), resting.Value(answered200));
  EXPECT_EQ(moving.Value(fmt::format("quorbel4_hub_connected{{hub={},state=connected}}", hub())),
            1);
  Parsed paused;
  EXPECT_TRUE(WaitUntil([&] {
    paused = scrape();
    return paused.Value(fmt::format("quorbel4_hub_rate_limit_waits_total{{hub={}}}", hub())) > 0;
  }));
  EXPECT_GT(paused.Value(fmt::format("quorbel4_hub_requests_total{{hub={},status=429}}", hub())),
            0);
  EXPECT_GT(
      paused.Value(fmt::format("quorbel4_hub_rate_limit_wait_seconds_total{{hub={}}}", hub())), 0);
  // Every step patches every lamp it changes: many more patches than steps.
  EXPECT_GT(moving.Value("quorbel4_uistate_patches_total") -
                resting.Value("quorbel4_uistate_patches_total"),
            2 * (moving.Value(batches) - resting.Value(batches)));
  EXPECT_GT(moving.Value("process_cpu_seconds_total"), resting.Value("process_cpu_seconds_total"));

  // A flood from four clients while the gradient runs: every answer counted by its status.
  const auto answered = [](const Parsed& parsed, int code) {
    return parsed.Value(fmt::format("quorbel4_http_commands_total{{code={}}}", code));
  };
  const Parsed before = scrape();
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> running{4};
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client) {
    clients.emplace_back([&, client] {
      for (int i = 0; i < 250; ++i) {
        const std::string alias = fmt::format("quorbel:tag:flood{}x{}", client, i);
        const HttpReply reply =
            Fetch(server->Port(), "POST", "/command", {{"Content-Type", "application/json"}},
                  json{{"addAlias", {{"match", hub() + ":nothing"}, {"alias", alias}}}}.dump());
        if (reply.status == 200) ++accepted;
        if (reply.status == 429) ++refused;
      }
      --running;
    });
  }
  // The server's output is read meanwhile: each command is a line, and a full pipe would stall it.
  server->Process().ReadUntil([&](const std::string&, const std::string&) { return running == 0; },
                              kGenerous);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(accepted + refused, 1000);
  EXPECT_GT(refused, 0) << "a backlog of one should refuse some of a flood";
  const Parsed after = scrape();
  EXPECT_EQ(answered(after, 200) - answered(before, 200), accepted);
  EXPECT_EQ(answered(after, 429) - answered(before, 429), refused);
  EXPECT_GE(after.Value("quorbel4_bus_messages_total{kind=command,type=commands.AddAlias}"),
            accepted);
}

}  // namespace
}  // namespace quorbel::testsupport
