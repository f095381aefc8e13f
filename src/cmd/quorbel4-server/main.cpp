// The server process: configuration from the environment, the bus and its services, `Started`,
// then the main thread waits for SIGINT or SIGTERM and the process exits.
#include <pthread.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bus/event_bus.h"
#include "cmd/quorbel4-server/services.h"
#include "events/started.h"
#include "platform/log.h"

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

// "interrupt", "terminated": the system's names in lower case.
std::string signalName(int signal) {
  std::string name = strsignal(signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

int main() {
  const sigset_t stopSignals = blockStopSignals();

  quorbel::EventBus bus;
  const quorbel::server::Services services = quorbel::server::BuildServices();
  quorbel::server::JoinServices(bus, services);
  bus.RunEvent(std::make_shared<quorbel::events::Started>());

  int received = 0;
  sigwait(&stopSignals, &received);
  quorbel::platform::LogPrint("Received signal " + signalName(received));
  // Exit at once: services are not told to stop, and their threads may be inside handlers that
  // the bus's destructor would wait for.
  std::fflush(nullptr);
  std::_Exit(0);
}
