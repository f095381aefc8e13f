#include "e2e/server_under_load.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "support/loopback.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartedLine = "[EVENT] Started()";
constexpr std::string_view kListenFailed = "HTTP Listen failed";
constexpr std::string_view kSummaryStart = "verbose events hidden (";

std::vector<std::string> serverEnvironment(const testsupport::DatabaseSettings& database, int port,
                                           const std::vector<std::string>& settings) {
  std::vector<std::string> environment = testsupport::ServerDatabaseEnvironment(database);
  environment.push_back("QUORBEL4_HTTP_LISTEN=127.0.0.1:" + std::to_string(port));
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

long toLong(std::string_view text) {
  long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The counts of "(key:count, key:count)"; false when the line is no summary.
bool readSummary(std::string_view line, VerboseSummary& summary) {
  const auto start = line.find(kSummaryStart);
  if (start == std::string_view::npos) return false;
  std::string_view entries = line.substr(start + kSummaryStart.size());
  entries = entries.substr(0, entries.find(')'));
  while (!entries.empty()) {
    const std::string_view entry = entries.substr(0, entries.find(", "));
    entries.remove_prefix(std::min(entries.size(), entry.size() + 2));
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, colon);
    const long count = toLong(entry.substr(colon + 1));
    if (key == "uistate.Patch") summary.patches += count;
    if (key == "SetStateBatch") summary.batches += count;
  }
  return true;
}

}  // namespace

std::optional<double> ProcessCPUSeconds(pid_t pid) {
  // The process's CPU clock counts nanoseconds; /proc's utime and stime count 10 ms ticks, too
  // coarse for a few seconds of a small home.
  clockid_t clock{};
  timespec spent{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &spent) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

namespace {

// A "Name:   123 kB" line of /proc/<pid>/status, in KiB.
std::optional<long> statusKiB(pid_t pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return toLong(line.substr(line.find_first_not_of(" \t", name.size() + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> PeakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

std::optional<long> ResidentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

Result<std::unique_ptr<ServerUnderLoad>> ServerUnderLoad::Start(
    const std::string& program, const testsupport::DatabaseSettings& database,
    const std::vector<std::string>& settings) {
  std::unique_ptr<ServerUnderLoad> server(new ServerUnderLoad());
  // A port taken by someone else between the probe and the bind is replaced by another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    server->process = std::make_unique<testsupport::ServerProcess>(
        program, serverEnvironment(database, server->port, settings));
    server->process->ReadUntil(
        [](const std::string& out, const std::string& err) {
          return out.find(kStartedLine) != std::string::npos ||
                 err.find(kListenFailed) != std::string::npos;
        },
        60s);
    if (server->process->Stdout().find(kStartedLine) != std::string::npos) {
      server->pid = server->process->Pid();
      server->reader = std::thread([raw = server.get()] { raw->readOutput(); });
      return server;
    }
    if (server->process->Stderr().find(kListenFailed) == std::string::npos) break;
  }
  return Fail("the server did not start: " + server->process->Stderr());
}

ServerUnderLoad::~ServerUnderLoad() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  if (reader.joinable()) reader.join();
}

void ServerUnderLoad::readOutput() {
  std::size_t parsed = process->Stderr().size();
  auto scan = [&](const std::string&, const std::string& err) {
    for (auto end = err.find('\n', parsed); end != std::string::npos;
         end = err.find('\n', parsed)) {
      VerboseSummary summary;
      if (readSummary(std::string_view(err).substr(parsed, end - parsed), summary)) {
        summary.readAt = Clock::now();
        summary.cpuSeconds = ProcessCPUSeconds(pid).value_or(0);
        std::lock_guard lock(mu);
        summaries.push_back(summary);
        changed.notify_all();
      }
      parsed = end + 1;
    }
    return false;
  };
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
    }
    process->ReadUntil(scan, 100ms);
  }
}

std::optional<VerboseSummary> ServerUnderLoad::NextSummary(Clock::time_point after,
                                                           Clock::duration limit) {
  std::unique_lock lock(mu);
  std::optional<VerboseSummary> found;
  changed.wait_for(lock, limit, [&] {
    for (const VerboseSummary& summary : summaries) {
      if (summary.readAt > after) {
        found = summary;
        return true;
      }
    }
    return false;
  });
  return found;
}

VerboseSummary ServerUnderLoad::CountBetween(const VerboseSummary& first,
                                             const VerboseSummary& last) {
  VerboseSummary total{last.readAt, last.cpuSeconds - first.cpuSeconds, 0, 0};
  std::lock_guard lock(mu);
  for (const VerboseSummary& summary : summaries) {
    if (summary.readAt <= first.readAt || summary.readAt > last.readAt) continue;
    total.patches += summary.patches;
    total.batches += summary.batches;
  }
  return total;
}

int ServerUnderLoad::Stop() {
  process->Signal(SIGTERM);
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  if (reader.joinable()) reader.join();
  return process->WaitForExit(30s);
}

}  // namespace quorbel::bench
