#include "platform/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorbel::platform {
namespace {

std::optional<std::string> fileText(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Since the epoch: the boot time of /proc/stat plus the start of /proc/self/stat, which counts
// clock ticks since boot.
std::optional<double> startTime() {
  const auto stat = fileText("/proc/self/stat");
  const auto system = fileText("/proc/stat");
  if (!stat || !system) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Field 22 (starttime) follows the 19 fields from the state (field 3) on.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const auto boot = system->find("\nbtime ");
  if (boot == std::string::npos) return std::nullopt;
  const double bootTime = std::strtod(system->c_str() + boot + 7, nullptr);
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return std::nullopt;
  return bootTime + static_cast<double>(ticks) / static_cast<double>(perSecond);
}

}  // namespace

void WriteProcessMetrics(MetricSink& sink) {
  timespec cpu{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    sink.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                MetricKind::Counter);
    sink.Sample({}, static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9);
  }
  if (const auto statm = fileText("/proc/self/statm")) {
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) == 2) {
      const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
      sink.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                  MetricKind::Gauge);
      sink.Sample({}, static_cast<double>(size) * page);
      sink.Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                  MetricKind::Gauge);
      sink.Sample({}, static_cast<double>(resident) * page);
    }
  }
  std::error_code error;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++open;
  }
  if (!error) {
    sink.Family("process_open_fds", "Number of open file descriptors.", MetricKind::Gauge);
    // Less the one the count itself held open.
    sink.Sample({}, static_cast<double>(open > 0 ? open - 1 : 0));
  }
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    sink.Family("process_max_fds", "Maximum number of open file descriptors.", MetricKind::Gauge);
    sink.Sample({}, static_cast<double>(files.rlim_cur));
  }
  if (const auto started = startTime()) {
    sink.Family("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", MetricKind::Gauge);
    sink.Sample({}, *started);
  }
}

}  // namespace quorbel::platform
