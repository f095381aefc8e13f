// The cost of the database path per stored hardware report and per replayed list, through the
// pool (prepared statement, bound parameters, non-blocking waits under a deadline) against the
// plainest client use: one blocking connection sending escaped text. Needs the test database
// (QUORBEL4_TEST_DB_*, e.g. eval "$(./dev db test-env)"); prints "ratio:" lines after the table.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mysql.h>

#include "common/ratio_reporter.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"

namespace quorbel::mysqlgen {
namespace {

using namespace std::chrono_literals;

const std::string kReport =
    R"({"id":"bench:hub:1","internalName":"Desk lamp","supportFlags":15,"colorFlags":7,"buttons":null,)"
    R"("state":{"power":true,"intensity":0.5,"color":"hs:120.00,1.000"},"batteryPercentage":null,)"
    R"("unreachable":false,"stale":true})";
constexpr int kListRows = 500;

platform::mysql::PoolConfig settings;
std::unique_ptr<platform::mysql::Pool> pool;
MYSQL* raw = nullptr;

void poolWrite(benchmark::State& state) {
  Queries queries(*pool);
  for (auto _ : state) {
    auto [context, cancel] = platform::WithTimeout(Context::Background(), 5s);
    if (!queries.ReplaceDeviceInfo(context, "bench:hub:1", "hardware_state", kReport))
      state.SkipWithError("write failed");
  }
}

void rawWrite(benchmark::State& state) {
  std::string escaped(kReport.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(raw, escaped.data(), kReport.data(), kReport.size()));
  const std::string statement = fmt::format(
      "REPLACE INTO device_info (id, kind, data) VALUES ('bench:hub:1', 'hardware_state', '{}')",
      escaped);
  for (auto _ : state) {
    if (mysql_real_query(raw, statement.data(), statement.size()) != 0)
      state.SkipWithError(mysql_error(raw));
  }
}

void poolList(benchmark::State& state) {
  Queries queries(*pool);
  for (auto _ : state) {
    auto [context, cancel] = platform::WithTimeout(Context::Background(), 5s);
    auto rows = queries.ListDeviceInfos(context);
    if (!rows) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
}

void rawList(benchmark::State& state) {
  const std::string statement = "SELECT id, kind, data FROM device_info";
  for (auto _ : state) {
    if (mysql_real_query(raw, statement.data(), statement.size()) != 0)
      state.SkipWithError(mysql_error(raw));
    MYSQL_RES* result = mysql_store_result(raw);
    std::vector<DeviceInfo> rows;
    while (MYSQL_ROW row = mysql_fetch_row(result)) rows.push_back({row[0], row[1], row[2]});
    mysql_free_result(result);
    benchmark::DoNotOptimize(rows);
  }
}

// The test database's settings from the environment; false when they are not there.
bool configured() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  settings = {get("QUORBEL4_TEST_DB_HOST"), std::atoi(get("QUORBEL4_TEST_DB_PORT").c_str()),
              get("QUORBEL4_TEST_DB_USER"), get("QUORBEL4_TEST_DB_PASSWORD"),
              get("QUORBEL4_TEST_DB_SCHEMA")};
  return !settings.host.empty() && !settings.database.empty();
}

Status connect() {
  auto opened = platform::mysql::Pool::Open(settings);
  if (!opened) return Fail(opened.error());
  pool = std::move(*opened);
  raw = mysql_init(nullptr);
  if (mysql_real_connect(raw, settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), settings.database.c_str(),
                         static_cast<unsigned>(settings.port), nullptr, 0) == nullptr) {
    return Fail(mysql_error(raw));
  }
  return {};
}

// Rows for the list benchmarks, all under the "bench:" prefix and removed at the end.
void fill() {
  Queries queries(*pool);
  for (int i = 0; i < kListRows; ++i) {
    (void)queries.ReplaceDeviceInfo(Context::Background(), fmt::format("bench:hub:{}", i),
                                    "hardware_state", kReport);
  }
}

void clear() {
  (void)pool->Exec(Context::Background(), "DELETE FROM device_info WHERE id LIKE 'bench:%'", {});
}

}  // namespace
}  // namespace quorbel::mysqlgen

int main(int argc, char** argv) {
  using namespace quorbel::mysqlgen;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  if (!configured()) {
    return quorbel::bench::Skipped(
        "mysqldb_bench",
        "no test database (set QUORBEL4_TEST_DB_*, e.g. eval \"$(./dev db test-env)\")");
  }
  if (auto connected = connect(); !connected) {
    std::printf("mysqldb_bench: failed: %s\n", connected.error().Text().c_str());
    return 1;
  }
  fill();
  benchmark::RegisterBenchmark("HardwareReportWrite/pool", poolWrite)->UseRealTime();
  benchmark::RegisterBenchmark("HardwareReportWrite/blockingText", rawWrite)->UseRealTime();
  benchmark::RegisterBenchmark("ListDeviceInfos500/pool", poolList)->UseRealTime();
  benchmark::RegisterBenchmark("ListDeviceInfos500/blockingText", rawList)->UseRealTime();
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("pool write against blocking text write",
                      "HardwareReportWrite/pool/real_time",
                      "HardwareReportWrite/blockingText/real_time");
  reporter.PrintRatio("pool list against blocking text list", "ListDeviceInfos500/pool/real_time",
                      "ListDeviceInfos500/blockingText/real_time");
  clear();
  mysql_close(raw);
  pool.reset();
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("mysqldb_bench");
}
