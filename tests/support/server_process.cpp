#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace quorbel::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string ServerBinary() { return QUORBEL4_SERVER_BINARY; }
std::string HubsimBinary() { return QUORBEL4_HUBSIM_BINARY; }

ServerProcess::ServerProcess(const std::string& program,
                             const std::vector<std::string>& environment,
                             const std::vector<std::string>& arguments) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // Nothing else of the test's: a simulated hub's listener that the child held would outlive the
  // hub, and its address could not be listened on again.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with default signal handling and nothing blocked, whatever the test runner
  // set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd = outPipe[0];
  errFd = errPipe[0];
  if (spawned != 0) {
    pid = -1;
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
  }
}

ServerProcess::~ServerProcess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
}

bool ServerProcess::readSome(Clock::time_point until) {
  std::vector<pollfd> fds;
  if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
  if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
  if (fds.empty()) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0))) <= 0)
    return true;
  for (const pollfd& entry : fds) {
    if (entry.revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    int& fd = entry.fd == outFd ? outFd : errFd;
    std::string& text = entry.fd == outFd ? out : err;
    if (got <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  return true;
}

bool ServerProcess::ReadUntil(
    const std::function<bool(const std::string&, const std::string&)>& done,
    Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done(out, err)) {
    if (Clock::now() >= until || !readSome(until)) return done(out, err);
  }
  return true;
}

bool ServerProcess::WaitForStdout(const std::string& text, Clock::duration limit) {
  return ReadUntil([&](const std::string& stdoutText,
                       const std::string&) { return stdoutText.find(text) != std::string::npos; },
                   limit);
}

void ServerProcess::Signal(int signal) { ::kill(pid, signal); }

int ServerProcess::WaitForExit(Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until && readSome(until)) {
  }
  if (outFd >= 0 || errFd >= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::vector<std::string> ServerProcess::StdoutLines() const { return splitLines(out); }
std::vector<std::string> ServerProcess::StderrLines() const { return splitLines(err); }

}  // namespace quorbel::testsupport
