// How long an acknowledged change is not yet in the database: the time from the 200 answer of
// POST "/command" to the row being committed (what a kill -9 in between would lose), as median
// and 99th percentile, with the server idle and under a 20 Hz gradient on 1000 lamps. The
// reference, measured in the same run on the same database, is one bare INSERT by a client of
// its own. The cost of POST "/command?wait=stored", whose answer comes once the change is
// committed, against the plain answer (median and 99th percentile), idle and under the gradient.
// Then a flood of POST "/command" from many connections: the server's peak resident
// memory, how many commands it turned away (429), and the slowest GET "/state" of another client
// during the flood against one at rest.
//
// With --short: 100 lamps, 20 samples and a 2 s flood. Needs the test database
// (QUORBEL4_TEST_DB_*; ./dev bench provides it) and wrk; skips with a message without the
// database. All traffic stays on 127.0.0.1; every wait is bounded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/bench_program.h"
#include "e2e/server_under_load.h"
#include "e2e/stored_home.h"
#include "platform/mysql/mysql_pool.h"
#include "support/test_client.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testsupport::Fetch;

constexpr auto kPollLimit = 30s;

struct Plan {
  int lamps;
  int samples;  // of each commit window and of the bare INSERT
  const char* floodDuration;
};
constexpr Plan kFull{1000, 500, "10s"};
constexpr Plan kShort{100, 20, "2s"};

struct Spread {
  double median = 0;  // nanoseconds
  double p99 = 0;
};

Spread spreadOf(std::vector<double> nanoseconds) {
  std::sort(nanoseconds.begin(), nanoseconds.end());
  return {nanoseconds[nanoseconds.size() / 2], nanoseconds[nanoseconds.size() * 99 / 100]};
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// One bare INSERT, committed, as a client of the database would do it.
Result<Spread> bareInserts(platform::mysql::Pool& pool, int samples) {
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    auto done = pool.Exec(Context::Background(), "INSERT INTO script (name, data) VALUES (?, ?)",
                          {fmt::format("reference {}", i), std::string("[]")});
    if (!done) return Fail(done.error());
    times.push_back(since(start));
  }
  return spreadOf(std::move(times));
}

// A script of one line, which the database service stores as one row of the table script.
std::string scriptCommand(const std::string& name, int value) {
  return fmt::format(
      R"({{"updateScript":{{"name":"{}","lines":[{{"set":{{"scope":"global","key":"k","value":"{}"}}}}]}}}})",
      name, value);
}

// Posts scripts one after the other; for each, the time from its 200 answer until its row is
// there, polled as fast as the database answers.
Result<Spread> commitWindows(std::uint16_t port, platform::mysql::Pool& pool,
                             const std::string& prefix, int samples) {
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const std::string name = fmt::format("{} {}", prefix, i);
    const std::string body = scriptCommand(name, i);
    const auto reply =
        Fetch(port, "POST", "/command", {{"Content-Type", "application/json"}}, body);
    const auto answered = Clock::now();
    if (reply.status != 200)
      return Fail(fmt::format("POST /command: {} {}", reply.status, reply.body));
    for (;;) {
      auto rows = pool.Query(Context::Background(), "SELECT 1 FROM script WHERE name = ?", {name});
      if (!rows) return Fail(rows.error());
      if (!rows->empty()) break;
      if (Clock::now() - answered > kPollLimit) return Fail("a script never reached the database");
    }
    times.push_back(since(answered));
  }
  return spreadOf(std::move(times));
}

// The time POST "/command" takes to answer a script, posted to `target`; with wait=stored the row
// must be there once the answer is.
Result<Spread> answerTimes(std::uint16_t port, platform::mysql::Pool& pool,
                           const std::string& target, const std::string& prefix, int samples) {
  const bool stored = target.find("wait=stored") != std::string::npos;
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const std::string name = fmt::format("{} {}", prefix, i);
    const std::string body = scriptCommand(name, i);
    const auto start = Clock::now();
    const auto reply = Fetch(port, "POST", target, {{"Content-Type", "application/json"}}, body);
    times.push_back(since(start));
    if (reply.status != 200)
      return Fail(fmt::format("POST {}: {} {}", target, reply.status, reply.body));
    if (!stored) continue;
    auto rows = pool.Query(Context::Background(), "SELECT 1 FROM script WHERE name = ?", {name});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail("a script answered as stored was not in the database");
  }
  return spreadOf(std::move(times));
}

// What waiting for the database costs the answer, against the plain answer measured just before.
Status printStoredAnswer(std::uint16_t port, platform::mysql::Pool& pool, const std::string& when,
                         int samples) {
  auto plain = answerTimes(port, pool, "/command", "plain " + when, samples);
  if (!plain) return Fail(plain.error());
  auto stored = answerTimes(port, pool, "/command?wait=stored", "stored " + when, samples);
  if (!stored) return Fail(stored.error());
  std::printf(
      "%s: POST /command answered in median %.2f ms, p99 %.2f ms; with wait=stored in median "
      "%.2f ms, p99 %.2f ms\n",
      when.c_str(), plain->median / 1e6, plain->p99 / 1e6, stored->median / 1e6, stored->p99 / 1e6);
  PrintRatioLine("answer with wait=stored, median, " + when, stored->median, plain->median,
                 "reference: the plain answer");
  PrintRatioLine("answer with wait=stored, p99, " + when, stored->p99, plain->p99,
                 "reference: the p99 of the plain answer");
  return {};
}

void printWindow(const std::string& when, const Spread& window, const Spread& reference) {
  std::printf("%s: from the 200 answer to the committed row: median %.2f ms, p99 %.2f ms\n",
              when.c_str(), window.median / 1e6, window.p99 / 1e6);
  PrintRatioLine("commit window after the answer, median, " + when, window.median, reference.median,
                 "reference: one bare INSERT");
  PrintRatioLine("commit window after the answer, p99, " + when, window.p99, reference.p99,
                 "reference: the p99 of one bare INSERT");
}

std::optional<long> residentKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// The slowest of GET "/state" repeated every 50 ms while `running` holds, in nanoseconds.
double slowestState(std::uint16_t port, const std::atomic<bool>& running, pid_t pid, long& peakKiB,
                    int& failures) {
  double slowest = 0;
  while (running.load()) {
    const auto start = Clock::now();
    if (Fetch(port, "GET", "/state").status != 200) ++failures;
    slowest = std::max(slowest, since(start));
    peakKiB = std::max(peakKiB, residentKiB(pid).value_or(0));
    std::this_thread::sleep_for(50ms);
  }
  return slowest;
}

// The line of `text` that holds `part`, trimmed; empty when none does.
std::string lineWith(const std::string& text, std::string_view part) {
  const auto at = text.find(part);
  if (at == std::string::npos) return "";
  const auto start = text.rfind('\n', at) + 1;
  std::string line = text.substr(start, text.find('\n', at) - start);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

// wrk posting assignments from 100 connections for the plan's flood duration: its output.
Result<std::string> flood(std::uint16_t port, const Plan& plan) {
  const std::string script = "/tmp/quorbel4-flood-" + std::to_string(getpid()) + ".lua";
  {
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\n"
           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
           "wrk.body = '{\"assign\":{\"match\":\"bench:hub:lamp000*\",\"effect\":{\"manual\":"
           "{\"power\":true,\"intensity\":0.5,\"color\":\"k:2700\"}}}}'\n";
  }
  const std::string command = fmt::format(
      "wrk --threads 4 --connections 100 --duration {} -s {} http://127.0.0.1:{}/command 2>&1",
      plan.floodDuration, script, port);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return Fail("cannot run wrk");
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = pclose(pipe);
  std::remove(script.c_str());
  if (status != 0) return Fail("wrk failed: " + output);
  return output;
}

struct FloodFigures {
  long growthKiB = 0;     // the resident memory's peak during the flood over before it
  double slowestGet = 0;  // nanoseconds
  double slowestAtRest = 0;
};

Result<FloodFigures> measureFlood(ServerUnderLoad& server, const std::string& label,
                                  const Plan& plan) {
  std::atomic<bool> running{true};
  long restKiB = 0;
  int failures = 0;
  std::thread rest([&] {
    std::this_thread::sleep_for(1s);
    running = false;
  });
  FloodFigures figures;
  figures.slowestAtRest = slowestState(server.Port(), running, server.Pid(), restKiB, failures);
  rest.join();
  running = true;
  long peakKiB = 0;
  std::thread reader([&] {
    figures.slowestGet = slowestState(server.Port(), running, server.Pid(), peakKiB, failures);
  });
  auto output = flood(server.Port(), plan);
  running = false;
  reader.join();
  if (!output) return Fail(output.error());
  figures.growthKiB = std::max(0L, peakKiB - restKiB);
  if (lineWith(*output, "requests in").empty()) MeasuredNothing("wrk counted no requests");
  std::printf("flood %s: %s; %s; GET /state failures %d, slowest %.0f ms (%.0f ms at rest)\n",
              label.c_str(), lineWith(*output, "requests in").c_str(),
              lineWith(*output, "Non-2xx").c_str(), failures, figures.slowestGet / 1e6,
              figures.slowestAtRest / 1e6);
  std::printf("flood %s: resident memory %.1f MiB at rest, peak %.1f MiB\n", label.c_str(),
              restKiB / 1024.0, peakKiB / 1024.0);
  return figures;
}

// The same flood against a server that takes every command. Nothing is measured after the flood,
// so the server need not spend its stop timeout on the backlog the flood left.
Result<FloodFigures> floodWithoutAdmission(const testsupport::DatabaseSettings& settings,
                                           const Plan& plan) {
  auto server = ServerUnderLoad::Start(
      testsupport::ServerBinary(), settings,
      {"QUORBEL4_COMMAND_BACKLOG_LIMIT=1000000000000", "QUORBEL4_STOP_TIMEOUT_SECONDS=1"});
  if (!server) return Fail(server.error());
  if (!testsupport::WaitUntil([&] { return HoldsDevices((*server)->Port(), plan.lamps); }))
    return Fail("the stored lamps did not reach GET /state");
  auto figures = measureFlood(**server, "taking every command", plan);
  (*server)->Stop();
  return figures;
}

Status run(const Plan& plan) {
  auto database = testsupport::TestDatabase::Create();
  if (!database) return Fail(database.error());
  const auto& settings = (*database)->Settings();
  if (auto seeded = SeedLamps(settings, plan.lamps); !seeded) return seeded;
  auto pool = testsupport::OpenPool(settings);
  if (!pool) return Fail(pool.error());
  auto server = ServerUnderLoad::Start(testsupport::ServerBinary(), settings);
  if (!server) return Fail(server.error());
  const std::uint16_t port = (*server)->Port();
  if (!testsupport::WaitUntil([&] { return HoldsDevices(port, plan.lamps); }))
    return Fail("the stored lamps did not reach GET /state");

  auto reference = bareInserts(**pool, plan.samples);
  if (!reference) return Fail(reference.error());
  std::printf("one bare INSERT: median %.2f ms, p99 %.2f ms\n", reference->median / 1e6,
              reference->p99 / 1e6);
  auto idle = commitWindows(port, **pool, "idle", plan.samples);
  if (!idle) return Fail(idle.error());
  printWindow("idle", *idle, *reference);
  if (auto printed = printStoredAnswer(port, **pool, "idle", plan.samples); !printed)
    return printed;
  if (auto posted = PostCommand(port, kGradient); !posted) return posted;
  std::this_thread::sleep_for(1s);  // the gradient under way
  auto busy = commitWindows(port, **pool, "gradient", plan.samples);
  if (!busy) return Fail(busy.error());
  printWindow(fmt::format("20 Hz gradient on {} lamps", plan.lamps), *busy, *reference);
  if (auto printed = printStoredAnswer(
          port, **pool, fmt::format("20 Hz gradient on {} lamps", plan.lamps), plan.samples);
      !printed)
    return printed;
  if (auto posted = PostCommand(port, kStill); !posted) return posted;

  auto flooded = measureFlood(**server, "with admission", plan);
  if (!flooded) return Fail(flooded.error());
  const int status = (*server)->Stop();
  if (status != 0) return Fail(fmt::format("the server ended with status {}", status));
  auto unbounded = floodWithoutAdmission(settings, plan);
  if (!unbounded) return Fail(unbounded.error());
  // Above 1: the flood costs less memory with admission than without.
  const double measuredMiB = std::max(0.1, flooded->growthKiB / 1024.0);
  const double referenceMiB = std::max(0.1, unbounded->growthKiB / 1024.0);
  PrintRatio(
      fmt::format("resident memory growth in a {} command flood, with admission",
                  plan.floodDuration),
      referenceMiB / measuredMiB,
      fmt::format("{:.1f} MiB against {:.1f} MiB taking every command", measuredMiB, referenceMiB));
  PrintRatioLine("slowest GET /state during a command flood", flooded->slowestGet,
                 flooded->slowestAtRest, "reference: the slowest at rest");
  return {};
}

}  // namespace
}  // namespace quorbel::bench

// Arguments other than --short (run_all.sh passes Google Benchmark's) are ignored.
int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Plan& plan = TakeLength(argc, argv) == Length::Short ? kShort : kFull;
  if (auto database = quorbel::testsupport::TestDatabase::Create(); !database)
    return Skipped("durability_bench", "no test database: " + database.error().Text());
  if (auto done = run(plan); !done) {
    std::printf("durability_bench: failed: %s\n", done.error().Text().c_str());
    return 1;
  }
  return ExitStatus("durability_bench");
}
