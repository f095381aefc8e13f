// quorbel4-hubsim: simulated hubs on the addresses the command line names, each announcing itself
// with mDNS as the real one does, until SIGINT or SIGTERM. One line on standard output per hub once
// it listens, one for the simulator page when there is one, then "ready". With a state folder the
// hubs' pairings are kept there as they change and when the program stops.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hubsim/command_line.h"
#include "sim/hubsim/hub_kinds.h"
#include "sim/hubsim/hub_on_network.h"
#include "sim/hubsim/kept_pairings.h"
#include "sim/hubsim/simulator_page.h"

namespace {

constexpr const char* kProgram = "quorbel4-hubsim";

struct Running {
  std::string name;  // "hue 127.0.0.2", the key of what it keeps
  std::unique_ptr<quorbel::sim::RunningHub> hub;
};

void keep(quorbel::sim::KeptPairings& kept, const std::vector<Running>& hubs) {
  std::map<std::string, nlohmann::json> entries;
  for (const Running& running : hubs) entries[running.name] = running.hub->Kept();
  if (auto saved = kept.Save(entries); !saved) {
    std::fprintf(stderr, "%s: %s\n", kProgram, saved.error().Text().c_str());
  }
}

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
  std::optional<quorbel::sim::KeptPairings> kept;
  if (line->state) {
    auto loaded = quorbel::sim::KeptPairings::Load(*line->state);
    if (!loaded) {
      std::fprintf(stderr, "%s: --state: %s\n", kProgram, loaded.error().Text().c_str());
      return 1;
    }
    kept.emplace(std::move(*loaded));
  }
  // Blocked in every thread the hubs start, so that only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<Running> hubs;
  for (const auto& wanted : line->hubs) {
    const std::string name = wanted.kind->name + " " + wanted.address.Authority();
    const quorbel::sim::HubStart how{line->demo, kept ? kept->For(name) : nlohmann::json()};
    auto started = wanted.kind->start(wanted.address, how);
    if (!started) {
      std::fprintf(stderr, "%s: --%s %s: %s\n", kProgram, wanted.kind->name.c_str(),
                   wanted.address.Authority().c_str(), started.error().Text().c_str());
      return 1;
    }
    auto hub = quorbel::sim::HubOnNetwork::Start(std::move(*started));
    if (!hub->CannotAnnounce().empty()) {
      std::fprintf(stderr, "%s: --%s %s: not announcing itself: %s\n", kProgram,
                   wanted.kind->name.c_str(), wanted.address.Authority().c_str(),
                   hub->CannotAnnounce().c_str());
    }
    std::printf("%s: %s\n", kProgram, hub->Describe().c_str());
    hubs.push_back({name, std::move(hub)});
  }
  std::unique_ptr<quorbel::sim::SimulatorPage> page;
  if (line->page) {
    std::vector<quorbel::sim::RunningHub*> shown;
    for (const Running& running : hubs) shown.push_back(running.hub.get());
    auto started = quorbel::sim::SimulatorPage::Start(*line->page, std::move(shown));
    if (!started) {
      std::fprintf(stderr, "%s: --page %s: %s\n", kProgram, line->page->c_str(),
                   started.error().Text().c_str());
      return 1;
    }
    page = std::move(*started);
    const std::string host = line->page->substr(0, line->page->rfind(':'));
    std::printf("%s: simulator page on http://%s:%u/\n", kProgram,
                host.empty() ? "127.0.0.1" : host.c_str(), page->Port());
  }
  std::printf("%s: ready\n", kProgram);
  std::fflush(stdout);

  // Between signals, the pairings made meanwhile are kept once a second.
  int signal = -1;
  while (signal < 0) {
    const timespec second{1, 0};
    signal = sigtimedwait(&stopSignals, nullptr, &second);
    if (kept) keep(*kept, hubs);
  }
  std::printf("%s: stopping on %s\n", kProgram, signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(std::vector<std::string_view>(argv + 1, argv + argc));
}
