// Resolving patterns over a home of 500 devices with aliases, against references measured in the
// same run: the same scan compiling the pattern on every call, and a backtracking glob on a
// pattern that makes backtracking explode. Prints "ratio:" lines after the table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/alias_commands.h"
#include "common/ratio_reporter.h"
#include "device/pointer.h"
#include "events/hardware_events.h"
#include "services/glob.h"
#include "services/resolver.h"

namespace quorbel::services {
namespace {

constexpr int kDevices = 500;

std::string deviceID(int index) {
  if (index < 300)
    return "hue:bridge" + std::to_string(index % 3) + ":light" + std::to_string(index);
  if (index < 450)
    return "nanoleaf:10.0.0." + std::to_string(index % 5) + ":" + std::to_string(index);
  return "tradfri:gw1:" + std::to_string(index);
}

// Every device named, in one of 20 rooms, every third one in a group.
std::shared_ptr<Resolver> buildHome() {
  auto resolver = std::make_shared<Resolver>();
  for (int index = 0; index < kDevices; ++index) {
    auto state = std::make_shared<events::HardwareState>();
    state->ID = deviceID(index);
    state->InternalName = "Lamp " + std::to_string(index);
    resolver->HandleEvent(nullptr, state);
    const auto addAlias = [&](std::string alias) {
      resolver->HandleCommand(nullptr,
                              std::make_shared<commands::AddAlias>(state->ID, std::move(alias)));
    };
    addAlias("quorbel:room:Room" + std::to_string(index % 20));
    if (index % 3 == 0) addAlias("quorbel:group:G" + std::to_string(index % 7));
  }
  return resolver;
}

Resolver& home() {
  static const std::shared_ptr<Resolver> resolver = buildHome();
  return *resolver;
}

const std::vector<device::Pointer>& homePointers() {
  static const std::vector<device::Pointer> pointers = home().Resolve("**");
  return pointers;
}

constexpr std::string_view kPatterns[] = {
    "quorbel:room:Room7",        // plain text
    "hue:bridge2:*",             // prefix and one star
    "**:light1?",                // automaton
    "{hue,tradfri}:**:1{0,5}*",  // alternatives
};

void resolveCached(benchmark::State& state, std::string_view pattern) {
  Resolver& resolver = home();
  for (auto _ : state) benchmark::DoNotOptimize(resolver.Resolve(pattern));
}

// What the resolver would cost without its cache: compile, then scan the same list.
void resolveRecompiling(benchmark::State& state, std::string_view pattern) {
  const auto& pointers = homePointers();
  for (auto _ : state) {
    const auto matcher = *CompileGlobMatcher(pattern);
    std::vector<device::Pointer> found;
    for (const auto& pointer : pointers) {
      if (pointer.Matches(*matcher)) found.push_back(pointer);
    }
    benchmark::DoNotOptimize(found);
  }
}

void compileNew(benchmark::State& state) {
  Resolver& resolver = home();
  int serial = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        resolver.CompileMatcher("hue:bridge" + std::to_string(++serial) + ":*"));
  }
}

void compileCached(benchmark::State& state) {
  Resolver& resolver = home();
  for (auto _ : state) benchmark::DoNotOptimize(resolver.CompileMatcher("hue:bridge2:*"));
}

// A hub's report of a device the resolver knows, in homes of `devices` named devices: what every
// hardware report costs every sender, under the bus lock.
void knownReport(benchmark::State& state, int devices) {
  Resolver resolver;
  std::vector<EventPtr> reports;
  for (int index = 0; index < devices; ++index) {
    auto report = std::make_shared<events::HardwareState>();
    report->ID = "hue:bridge:light" + std::to_string(index);
    report->InternalName = "Lamp " + std::to_string(index);
    resolver.HandleEvent(nullptr, report);
    reports.push_back(std::move(report));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    resolver.HandleEvent(nullptr, reports[next]);
    next = (next + 1) % reports.size();
  }
}

// Plain backtracking over literals and "*" (no ":" inside a star): exponential on this input.
bool backtrackingMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] != '*') {
    return !text.empty() && text[0] == pattern[0] &&
           backtrackingMatch(pattern.substr(1), text.substr(1));
  }
  for (std::size_t skip = 0; skip <= text.size(); ++skip) {
    if (skip > 0 && text[skip - 1] == ':') break;
    if (backtrackingMatch(pattern.substr(1), text.substr(skip))) return true;
  }
  return false;
}

// No literal ends or required run to turn the text down early: the automaton does the work.
constexpr std::string_view kHostilePattern = "*a*a*a*a*a*b*";
const std::string kHostileText(28, 'a');

void hostileGlob(benchmark::State& state) {
  const Glob glob = *Glob::Compile(kHostilePattern, ":");
  for (auto _ : state) benchmark::DoNotOptimize(glob.Match(kHostileText));
}

void hostileBacktracking(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(backtrackingMatch(kHostilePattern, kHostileText));
}

}  // namespace
}  // namespace quorbel::services

int main(int argc, char** argv) {
  using namespace quorbel::services;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  for (std::string_view pattern : kPatterns) {
    benchmark::RegisterBenchmark(("Resolve/" + std::string(pattern)).c_str(), resolveCached,
                                 pattern);
    benchmark::RegisterBenchmark(("ResolveRecompiling/" + std::string(pattern)).c_str(),
                                 resolveRecompiling, pattern);
  }
  benchmark::RegisterBenchmark("CompileMatcher/new", compileNew);
  benchmark::RegisterBenchmark("CompileMatcher/cached", compileCached);
  benchmark::RegisterBenchmark("KnownReport/50", knownReport, 50);
  benchmark::RegisterBenchmark("KnownReport/5000", knownReport, 5000);
  benchmark::RegisterBenchmark("HostileStars/glob", hostileGlob);
  benchmark::RegisterBenchmark("HostileStars/backtracking", hostileBacktracking);
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::string_view pattern : kPatterns) {
    const std::string name(pattern);
    reporter.PrintRatio("Resolve cached over recompiling per call, " + name, "Resolve/" + name,
                        "ResolveRecompiling/" + name);
  }
  reporter.PrintRatio("CompileMatcher cached over new pattern", "CompileMatcher/cached",
                      "CompileMatcher/new");
  reporter.PrintRatio("a known device's report, 5000 devices over 50 (flat is 1x)",
                      "KnownReport/5000", "KnownReport/50");
  reporter.PrintRatio("automaton over backtracking, " + std::string(kHostilePattern),
                      "HostileStars/glob", "HostileStars/backtracking");
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("resolver_bench");
}
