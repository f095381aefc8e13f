// Runs a program as a child process with exactly the given environment, collecting its standard
// output and standard error, for tests of the server binary. One test thread per instance; the
// destructor kills a child that still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorbel::testsupport {

// The programs of this build. A test that runs one lists it in its CMake target's dependencies
// (add_dependencies), so that it is built first.
std::string ServerBinary();
std::string HubsimBinary();

class ServerProcess {
 public:
  // `environment` holds "NAME=value" entries; nothing else is inherited. `arguments` follow the
  // program's name.
  ServerProcess(const std::string& program, const std::vector<std::string>& environment,
                const std::vector<std::string>& arguments = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // Reads output until `done` holds for (stdout, stderr) or the time is up; returns whether it
  // held.
  bool ReadUntil(const std::function<bool(const std::string&, const std::string&)>& done,
                 std::chrono::steady_clock::duration limit);
  bool WaitForStdout(const std::string& text, std::chrono::steady_clock::duration limit);

  void Signal(int signal);
  // The child's process ID, for reading its /proc entries; -1 once it has been reaped.
  pid_t Pid() const { return pid; }

  // Reads until both streams close, then reaps the child; -1 when it did not end in time (it is
  // killed then), otherwise the exit status (128 + signal for a signalled end).
  int WaitForExit(std::chrono::steady_clock::duration limit);

  const std::string& Stdout() const { return out; }
  const std::string& Stderr() const { return err; }
  // Standard output and standard error split into lines, without the newlines.
  std::vector<std::string> StdoutLines() const;
  std::vector<std::string> StderrLines() const;

 private:
  // Waits up to `until` for output and appends it; false when both streams have closed.
  bool readSome(std::chrono::steady_clock::time_point until);

  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::string out;
  std::string err;
};

}  // namespace quorbel::testsupport
