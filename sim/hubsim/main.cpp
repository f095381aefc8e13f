// quorbel4-hubsim: simulated hubs on the addresses the command line names, until SIGINT or
// SIGTERM. One line on standard output per hub once it listens, then "ready".
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hubsim/command_line.h"
#include "sim/hubsim/hub_kinds.h"

namespace {

constexpr const char* kProgram = "quorbel4-hubsim";

int run(const std::vector<std::string_view>& arguments) {
  const auto& kinds = quorbel::sim::HubKinds();
  auto line = quorbel::sim::ParseCommandLine(arguments, kinds);
  if (!line) {
    std::fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", kProgram,
                 line.error().Text().c_str(), kProgram);
    return 2;
  }
  if (line->help) {
    std::fputs(quorbel::sim::Usage(kinds).c_str(), stdout);
    return 0;
  }
  // Blocked in every thread the hubs start, so that only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::unique_ptr<quorbel::sim::SimulatedHub>> hubs;
  for (const auto& wanted : line->hubs) {
    auto hub = wanted.kind->start(wanted.address);
    if (!hub) {
      std::fprintf(stderr, "%s: --%s %s: %s\n", kProgram, wanted.kind->name.c_str(),
                   wanted.address.Authority().c_str(), hub.error().Text().c_str());
      return 1;
    }
    std::printf("%s: %s\n", kProgram, (*hub)->Describe().c_str());
    hubs.push_back(std::move(*hub));
  }
  std::printf("%s: ready\n", kProgram);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::printf("%s: stopping on %s\n", kProgram, signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(std::vector<std::string_view>(argv + 1, argv + argc));
}
