// The command line of quorbel4-hubsim: "--KIND ADDR" once or more for each kind of simulated hub
// it should run, or "--help". The kinds come from a table (HubKinds() in the program, a table of
// their own in tests), so a new kind of hub is one more entry there.
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub_address.h"
#include "platform/result.h"
#include "sim/common/simulated_hub.h"

namespace quorbel::sim {

struct HubKind {
  std::string name;             // the option without its dashes: "hue" for --hue
  std::string summary;          // one line for --help: what it simulates and on which ports
  platform::PortRule portRule;  // whether ADDR may carry a port
  // Starts one hub of this kind listening on `address`, or says why it could not.
  std::function<Result<std::unique_ptr<SimulatedHub>>(const platform::HubAddress& address)> start;
};

struct HubToStart {
  const HubKind* kind;  // points into the table given to ParseCommandLine
  platform::HubAddress address;
};

struct CommandLine {
  bool help = false;
  std::vector<HubToStart> hubs;  // in command-line order
};

// `arguments` without the program name. Errors say what is wrong with which argument.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const std::vector<std::string_view>& arguments,
                                                   const std::vector<HubKind>& kinds);

// The --help text.
std::string Usage(const std::vector<HubKind>& kinds);

}  // namespace quorbel::sim
