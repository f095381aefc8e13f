// The server binary as a process under load: started on a database and a loopback port, its
// output read on a thread of its own for as long as it runs (a full pipe would stall it), and
// the bus's summary lines of hidden verbose messages recorded with the process's CPU time at the
// moment each one was read. Counting those lines tells how many patches and state batches went
// over the bus between two CPU readings.
//
// One owning thread calls everything; the output thread only appends to `summaries` under `mu`.
// The destructor kills a server that still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_database.h"

namespace quorbel::bench {

using Clock = std::chrono::steady_clock;

// The CPU time of all threads of a process, in seconds; nullopt once it is gone.
std::optional<double> ProcessCPUSeconds(pid_t pid);
// VmHWM of a process (its peak resident set), in KiB; nullopt once it is gone.
std::optional<long> PeakResidentKiB(pid_t pid);
// VmRSS of a process (its resident set now), in KiB; nullopt once it is gone.
std::optional<long> ResidentKiB(pid_t pid);

// One "1000 verbose events hidden (...)" line: its counts by verbose key and the server's CPU
// time when it was read.
struct VerboseSummary {
  Clock::time_point readAt;
  double cpuSeconds = 0;
  long patches = 0;  // "uistate.Patch"
  long batches = 0;  // "SetStateBatch"
};

class ServerUnderLoad {
 public:
  // Starts the server, with `settings` ("NAME=value") added to its environment, and waits for its
  // Started line; an error when it does not come.
  static Result<std::unique_ptr<ServerUnderLoad>> Start(
      const std::string& program, const testsupport::DatabaseSettings& database,
      const std::vector<std::string>& settings = {});
  ~ServerUnderLoad();
  ServerUnderLoad(const ServerUnderLoad&) = delete;
  ServerUnderLoad& operator=(const ServerUnderLoad&) = delete;

  std::uint16_t Port() const { return port; }
  pid_t Pid() const { return pid; }

  // The first summary read after `after`; nullopt when none comes within `limit`.
  std::optional<VerboseSummary> NextSummary(Clock::time_point after, Clock::duration limit);
  // The summaries read after `first` up to and including `last` (by read time), added up.
  VerboseSummary CountBetween(const VerboseSummary& first, const VerboseSummary& last);

  // SIGTERM, then waits for the exit; the process's status, -1 when it had to be killed.
  int Stop();

 private:
  ServerUnderLoad() = default;
  void readOutput();

  // Constant after Start.
  std::unique_ptr<testsupport::ServerProcess> process;
  std::uint16_t port = 0;
  pid_t pid = -1;

  std::thread reader;
  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu.
  std::vector<VerboseSummary> summaries;
  bool stopping = false;
};

}  // namespace quorbel::bench
