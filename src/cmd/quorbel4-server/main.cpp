// The server process: configuration from the environment, the bus and its services, `Started`,
// then the main thread waits for SIGINT or SIGTERM and stops the server.
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <memory>

#include "bus/event_bus.h"
#include "cmd/quorbel4-server/command_line.h"
#include "cmd/quorbel4-server/environment.h"
#include "cmd/quorbel4-server/services.h"
#include "cmd/quorbel4-server/stop.h"
#include "events/started.h"

namespace {

// Blocked before any thread starts, so every thread inherits the mask and the signals wait for
// sigwait on the main thread. SIGKILL cannot be caught; the kernel ends the process itself.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Every connection is a descriptor, and the usual soft limit of 1024 is soon reached by a burst of
// clients, while the hard limit is far above it.
void raiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = quorbel::server::AnswerCommandLine({argv, static_cast<std::size_t>(argc)},
                                                         std::cout, std::cerr)) {
    return *answered;
  }
  const sigset_t stopSignals = blockStopSignals();
  raiseFileLimit();

  quorbel::EventBus bus(quorbel::server::BusOptions());
  const quorbel::server::Services services = quorbel::server::BuildServices();
  const std::chrono::seconds stopTimeout = quorbel::server::StopTimeout();
  quorbel::server::JoinServices(bus, services);
  bus.RunEvent(std::make_shared<quorbel::events::Started>());
  quorbel::server::RunUntilStopped(bus, services, stopSignals, stopTimeout);
}
