// The server process: configuration from the environment, the bus and its services, `Started`,
// then the main thread waits for SIGINT or SIGTERM and stops the server.
#include <pthread.h>

#include <csignal>
#include <memory>

#include "bus/event_bus.h"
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

}  // namespace

int main() {
  const sigset_t stopSignals = blockStopSignals();

  quorbel::EventBus bus(quorbel::server::BusOptions());
  const quorbel::server::Services services = quorbel::server::BuildServices();
  const std::chrono::seconds stopTimeout = quorbel::server::StopTimeout();
  quorbel::server::JoinServices(bus, services);
  bus.RunEvent(std::make_shared<quorbel::events::Started>());
  quorbel::server::RunUntilStopped(bus, services, stopSignals, stopTimeout);
}
