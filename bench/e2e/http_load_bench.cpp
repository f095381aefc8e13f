// End-to-end load on the HTTP interface: the real server binary on a database seeded with N
// lamps, a moving interpolating gradient over all of them (one state batch of N every 50 ms, so
// N device patches 20 times a second), read by 0, then 20, then 200 "/subscribe-simple" clients.
// Measures:
// - the server's CPU time per patch for N = 100, 1000 and 2000, against goals of 3 µs without
//   subscribers and 5 µs with 20, how it grows with N, and how from 20 subscribers to 200;
// - the idle server's resident memory after the start at 1000 lamps, against 20 MiB, and its peak
//   resident memory at 1000 lamps, against 64 MiB;
// - GET "/state" throughput at 1000 lamps (wrk, loopback), with the gradient running and after
//   it is replaced by a still state, against nginx serving the same bytes as a static file;
// - the slowest GET "/state" and "/healthz" of a new client while 1024 idle keep-alive sockets and
//   1024 WebSocket subscribers hold their places (as many as the default caps), against the
//   slowest at rest and the goal of 1 s.
// With --short: one home of 100 lamps, for every figure, read by 0 and 20 subscribers in shorter
// windows. Needs the test database (QUORBEL4_TEST_DB_*, e.g. eval "$(./dev db test-env)"), and
// skips with a message without it. All traffic stays on 127.0.0.1; every wait is bounded.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bench_program.h"
#include "e2e/server_under_load.h"
#include "e2e/static_nginx.h"
#include "e2e/stored_home.h"
#include "support/raw_connection.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::HttpReply;
using testsupport::ServerBinary;
using testsupport::WebSocketClient;

// Each figure's goal (ns per patch) by the number of subscribers reading.
constexpr double cpuGoalNanoseconds(int subscribers) { return subscribers == 0 ? 3000 : 5000; }
constexpr auto kGenerous = 30s;  // far beyond what any single wait here needs
constexpr double kMemoryGoalMiB = 64;
constexpr double kIdleMemoryGoalMiB = 20;
constexpr double kThroughputGoal = 0.5;  // of nginx's
// How much the CPU per patch may grow from the smallest to the largest home and still be flat.
constexpr double kFlatWithin = 1.5;
// How much it may grow from 20 subscribers to 200.
constexpr double kSubscriberGrowthGoal = 2;

struct Plan {
  std::vector<int> homes;             // their sizes, in turn
  int memoryDevices;                  // the home size of the memory and /state figures
  std::vector<int> subscriberCounts;  // reading while the CPU is measured, in turn
  Clock::duration warmUp;
  Clock::duration window;
  Clock::duration idleAfter;  // after the stored devices are in, for the idle figure
  const char* wrkDuration;
  int heldSockets;  // of each kind, for the figure of a new client among them
};
const Plan kFull{{100, 1000, 2000}, 1000, {0, 20, 200}, 1s, 4s, 2s, "3s", 1024};
const Plan kShort{{100}, 100, {0, 20}, 500ms, 1s, 500ms, "1s", 128};

const char* verdict(bool met) { return met ? "goal met" : "goal missed"; }

// "/subscribe-simple" clients, each read on a thread of its own until stopped. A reader stops
// after its next message, so stop them while messages still come.
class Subscribers {
 public:
  static Result<std::unique_ptr<Subscribers>> Open(std::uint16_t port, int count) {
    std::unique_ptr<Subscribers> subscribers(new Subscribers());
    if (auto opened = subscribers->Add(port, count); !opened) return Fail(opened.error());
    return subscribers;
  }
  ~Subscribers() { Stop(); }

  Status Add(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<WebSocketClient>(port, "/subscribe-simple");
      if (!client->Connected()) return Fail("a /subscribe-simple upgrade failed");
      readers.emplace_back([this, client = std::move(client)] {
        while (!stopping.load()) {
          auto message = client->Read();
          if (!message) return;
          messages.fetch_add(1);
          bytes.fetch_add(static_cast<long>(message->size()));
          if (message->find(R"("full":)") != std::string::npos) full.fetch_add(1);
        }
      });
    }
    return {};
  }

  int Count() const { return static_cast<int>(readers.size()); }

  void Stop() {
    stopping = true;
    for (std::thread& reader : readers) {
      if (reader.joinable()) reader.join();
    }
  }

  std::atomic<long> messages{0};
  std::atomic<long> full{0};  // whole snapshots: the first one, and after lost patches
  std::atomic<long> bytes{0};

 private:
  Subscribers() = default;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> readers;
};

// wrk's requests per second over a few keep-alive connections.
Result<double> requestsPerSecond(std::uint16_t port, const std::string& path, const Plan& plan) {
  const std::string command =
      fmt::format("wrk --threads 2 --connections 4 --duration {} http://127.0.0.1:{}{} 2>&1",
                  plan.wrkDuration, port, path);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return Fail("cannot run wrk");
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  if (pclose(pipe) != 0) return Fail("wrk failed: " + output);
  if (output.find("Non-2xx") != std::string::npos)
    return Fail("wrk saw failed requests: " + output);
  const auto rate = output.find("Requests/sec:");
  if (rate == std::string::npos) return Fail("no rate in wrk's output: " + output);
  return std::stod(output.substr(rate + 13));
}

struct LoadFigures {
  int devices = 0;
  std::map<int, double> cpuNanosecondsPerPatch;  // by the number of subscribers
};

struct StateFigures {
  std::optional<double> idleMiB;
  std::optional<double> peakMiB;
  std::optional<double> running;  // requests per second with the gradient running
  std::optional<double> still;    // after the gradient was replaced
  std::optional<double> nginx;    // nginx serving the still bytes
};

// The server's CPU per patch over a window of the running gradient.
Result<double> measureCPU(ServerUnderLoad& server, int devices, int subscribers, const Plan& plan) {
  auto first = server.NextSummary(Clock::now() + plan.warmUp, kGenerous);
  if (!first) return Fail("no verbose summary after the warm-up: no state batches?");
  std::optional<VerboseSummary> last = first;
  while (last->readAt - first->readAt < plan.window) {
    last = server.NextSummary(last->readAt, kGenerous);
    if (!last) return Fail("the verbose summaries stopped");
  }
  const VerboseSummary counted = server.CountBetween(*first, *last);
  if (counted.patches == 0) return Fail("no patches counted");
  const double seconds = std::chrono::duration<double>(last->readAt - first->readAt).count();
  const double perPatch = counted.cpuSeconds * 1e9 / static_cast<double>(counted.patches);
  std::printf(
      "%d devices, %d subscribers: %ld patches and %ld batches (%ld entries) in %.2f s "
      "(%.1f batches/s); server CPU %.2f s, %.0f ns per patch\n",
      devices, subscribers, counted.patches, counted.batches, counted.batches * devices, seconds,
      static_cast<double>(counted.batches) / seconds, counted.cpuSeconds, perPatch);
  return perPatch;
}

// GET "/state" with the gradient running, then after it was replaced by a still state, then
// nginx serving the still bytes.
Status measureState(ServerUnderLoad& server, StateFigures& figures, const Plan& plan) {
  auto running = requestsPerSecond(server.Port(), "/state", plan);
  if (!running) return Fail(running.error());
  figures.running = *running;
  if (auto posted = PostCommand(server.Port(), kStill); !posted) return posted;
  std::optional<std::string> body;
  const bool still = testsupport::WaitUntil([&] {
    auto before = GetState(server.Port());
    std::this_thread::sleep_for(200ms);
    body = GetState(server.Port());
    return before && body && *before == *body;
  });
  if (!still) return Fail("the state did not stand still after the gradient was replaced");
  auto stillRate = requestsPerSecond(server.Port(), "/state", plan);
  if (!stillRate) return Fail(stillRate.error());
  figures.still = *stillRate;
  auto nginx = StaticNginx::Start("/state", *body, "application/json");
  if (!nginx) return Fail("nginx: " + nginx.error().Text());
  auto reference = requestsPerSecond((*nginx)->Port(), "/state", plan);
  if (!reference) return Fail(reference.error());
  figures.nginx = *reference;
  std::printf("GET /state of %zu bytes: %.0f req/s running, %.0f still, nginx %.0f\n", body->size(),
              *figures.running, *figures.still, *figures.nginx);
  return {};
}

Result<LoadFigures> runHome(int devices, StateFigures& stateFigures, const Plan& plan) {
  auto database = testsupport::TestDatabase::Create();
  if (!database) return Fail(database.error());
  if (auto seeded = SeedLamps((*database)->Settings(), devices); !seeded)
    return Fail(seeded.error());
  auto server = ServerUnderLoad::Start(ServerBinary(), (*database)->Settings());
  if (!server) return Fail(server.error());
  const std::uint16_t port = (*server)->Port();
  // For attaching a profiler while it runs.
  std::printf("%d devices: server pid %d\n", devices, static_cast<int>((*server)->Pid()));
  if (!testsupport::WaitUntil([&] { return HoldsDevices(port, devices); }))
    return Fail("the stored devices did not reach GET /state");
  if (devices == plan.memoryDevices) {
    std::this_thread::sleep_for(plan.idleAfter);
    if (auto idle = ResidentKiB((*server)->Pid())) stateFigures.idleMiB = *idle / 1024.0;
  }
  if (auto posted = PostCommand(port, kGradient); !posted) return Fail(posted.error());
  LoadFigures figures{devices, {}};
  auto subscribers = Subscribers::Open(port, 0);
  for (int count : plan.subscriberCounts) {
    if (auto added = (*subscribers)->Add(port, count - (*subscribers)->Count()); !added)
      return Fail(added.error());
    // A profiler attached now sees this load alone.
    std::printf("%d devices, %d subscribers: gradient running, measuring\n", devices, count);
    auto perPatch = measureCPU(**server, devices, count, plan);
    if (!perPatch) return Fail(perPatch.error());
    figures.cpuNanosecondsPerPatch[count] = *perPatch;
  }
  (*subscribers)->Stop();
  std::printf("  %d subscribers read %ld messages (%ld whole snapshots), %.1f MiB\n",
              (*subscribers)->Count(), (*subscribers)->messages.load(), (*subscribers)->full.load(),
              static_cast<double>((*subscribers)->bytes.load()) / (1 << 20));
  if (devices == plan.memoryDevices) {
    if (auto measured = measureState(**server, stateFigures, plan); !measured)
      MeasuredNothing("GET /state: " + measured.error().Text());
    if (auto peak = PeakResidentKiB((*server)->Pid())) stateFigures.peakMiB = *peak / 1024.0;
  }
  const int status = (*server)->Stop();
  if (status != 0) std::printf("  the server ended with status %d\n", status);
  return figures;
}

void printLoadRatios(const std::vector<LoadFigures>& homes) {
  for (const LoadFigures& home : homes) {
    for (const auto& [subscribers, perPatch] : home.cpuNanosecondsPerPatch) {
      const double goal = cpuGoalNanoseconds(subscribers);
      PrintRatioLine(
          fmt::format("server CPU per patch, {} devices, {} simple subscribers", home.devices,
                      subscribers),
          perPatch, goal,
          fmt::format("goal at most {:.0f} us, {}", goal / 1000, verdict(perPatch <= goal)));
    }
    const auto& cpu = home.cpuNanosecondsPerPatch;
    if (cpu.contains(20) && cpu.contains(200)) {
      const double growth = cpu.at(200) / cpu.at(20);
      PrintRatioLine(
          fmt::format("CPU per patch, {} devices, 200 subscribers against 20", home.devices),
          cpu.at(200), cpu.at(20),
          fmt::format("grows {:.2f}x; goal at most {:.0f}x, {}", growth, kSubscriberGrowthGoal,
                      verdict(growth <= kSubscriberGrowthGoal)));
    }
  }
  if (homes.size() < 2) return;
  const LoadFigures& smallest = homes.front();
  const LoadFigures& largest = homes.back();
  for (const auto& [subscribers, perPatch] : largest.cpuNanosecondsPerPatch) {
    if (!smallest.cpuNanosecondsPerPatch.contains(subscribers)) continue;
    const double reference = smallest.cpuNanosecondsPerPatch.at(subscribers);
    const double growth = perPatch / reference;
    PrintRatioLine(fmt::format("CPU per patch, {} devices against {}, {} subscribers",
                               largest.devices, smallest.devices, subscribers),
                   perPatch, reference,
                   growth > kFlatWithin       ? "grows with N"
                   : growth < 1 / kFlatWithin ? "falls with N: a fixed cost per message or tick"
                                              : "flat across N");
  }
}

void printStateRatios(const StateFigures& figures, const Plan& plan) {
  if (!figures.idleMiB || !figures.peakMiB) MeasuredNothing("the server's resident memory");
  if (figures.idleMiB) {
    PrintRatio(fmt::format("idle resident memory after the start, {} devices", plan.memoryDevices),
               kIdleMemoryGoalMiB / *figures.idleMiB,
               fmt::format("{:.1f} MiB against the {:.0f} MiB goal; {}", *figures.idleMiB,
                           kIdleMemoryGoalMiB, verdict(*figures.idleMiB < kIdleMemoryGoalMiB)));
  }
  if (figures.peakMiB) {
    PrintRatio(fmt::format("peak memory (VmHWM), {} devices", plan.memoryDevices),
               kMemoryGoalMiB / *figures.peakMiB,
               fmt::format("{:.1f} MiB against the {:.0f} MiB goal; {}", *figures.peakMiB,
                           kMemoryGoalMiB, verdict(*figures.peakMiB < kMemoryGoalMiB)));
  }
  if (!figures.nginx) return;
  for (const auto& [when, rate] : {std::pair{"gradient running", *figures.running},
                                   std::pair{"gradient replaced, state still", *figures.still}}) {
    const double ratio = rate / *figures.nginx;
    PrintRatio(fmt::format("GET /state, {} devices, {}, over nginx", plan.memoryDevices, when),
               ratio,
               fmt::format("{:.0f} req/s against {:.0f} req/s; goal at least {:.2f}x, {}", rate,
                           *figures.nginx, kThroughputGoal, verdict(ratio >= kThroughputGoal)));
  }
}

// The slowest of 50 rounds of a new client's GET "/state" and GET "/healthz", in nanoseconds.
Result<double> slowestNewClient(std::uint16_t port) {
  double slowest = 0;
  for (int round = 0; round < 50; ++round) {
    for (const char* path : {"/state", "/healthz"}) {
      const auto start = Clock::now();
      const HttpReply reply = Fetch(port, "GET", path);
      slowest =
          std::max(slowest, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      if (reply.status != 200) return Fail(fmt::format("GET {}: {}", path, reply.status));
    }
  }
  return slowest;
}

// A new client among as many idle keep-alive sockets and held subscribers as the caps admit.
Status measureHeldSockets(const Plan& plan) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  auto database = testsupport::TestDatabase::Create();
  if (!database) return Fail(database.error());
  if (auto seeded = SeedLamps((*database)->Settings(), 100); !seeded) return seeded;
  auto server =
      ServerUnderLoad::Start(ServerBinary(), (*database)->Settings(),
                             {fmt::format("QUORBEL4_HTTP_MAX_CONNECTIONS={}", plan.heldSockets),
                              fmt::format("QUORBEL4_HTTP_MAX_SUBSCRIBERS={}", plan.heldSockets)});
  if (!server) return Fail(server.error());
  const std::uint16_t port = (*server)->Port();
  auto atRest = slowestNewClient(port);
  if (!atRest) return Fail(atRest.error());
  std::vector<std::unique_ptr<testsupport::RawConnection>> kept;
  std::vector<std::unique_ptr<WebSocketClient>> subscribers;
  for (int i = 0; i < plan.heldSockets; ++i) {
    kept.push_back(std::make_unique<testsupport::RawConnection>(port));
    if (!kept.back()->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
        !kept.back()->ReadAnswer().starts_with("HTTP/1.1 200"))
      return Fail("a keep-alive socket was not answered");
    subscribers.push_back(std::make_unique<WebSocketClient>(port, "/subscribe-simple"));
    if (!subscribers.back()->Connected()) return Fail("a subscriber was refused");
  }
  auto held = slowestNewClient(port);
  if (!held) return Fail(held.error());
  const std::string among = fmt::format("{} idle keep-alive sockets and {} subscribers",
                                        plan.heldSockets, plan.heldSockets);
  PrintRatioLine("slowest new GET /state or /healthz among " + among, *held, *atRest,
                 "reference: the slowest at rest");
  PrintRatio(
      "slowest new GET /state or /healthz among " + among + ", against 1 s", 1e9 / *held,
      fmt::format("{:.1f} ms against the goal of 1 s; {}", *held / 1e6, verdict(*held < 1e9)));
  (*server)->Stop();
  return {};
}

}  // namespace
}  // namespace quorbel::bench

// Arguments other than --short (run_all.sh passes Google Benchmark's) are ignored.
int main(int argc, char** argv) {
  using namespace quorbel::bench;
  // Each figure shows as soon as it is known, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Plan& plan = TakeLength(argc, argv) == Length::Short ? kShort : kFull;
  if (auto database = quorbel::testsupport::TestDatabase::Create(); !database)
    return Skipped("http_load_bench", "no test database: " + database.error().Text());
  std::vector<LoadFigures> homes;
  StateFigures stateFigures;
  bool failed = false;
  for (int devices : plan.homes) {
    auto figures = runHome(devices, stateFigures, plan);
    if (figures) {
      homes.push_back(*figures);
    } else {
      std::printf("%d devices: failed: %s\n", devices, figures.error().Text().c_str());
      failed = true;
    }
  }
  printLoadRatios(homes);
  printStateRatios(stateFigures, plan);
  if (auto measured = measureHeldSockets(plan); !measured) {
    std::printf("held sockets: failed: %s\n", measured.error().Text().c_str());
    failed = true;
  }
  const int status = ExitStatus("http_load_bench");
  return failed ? 1 : status;
}
