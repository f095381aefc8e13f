// The command line of quorbel4-hubsim: "--KIND ADDR" once or more for each kind of simulated hub
// it should run, the options of the run ("--page", "--state", "--demo"), or "--help". The kinds
// come from a table (HubKinds() in the program, a table of their own in tests), so a new kind of
// hub is one more entry there.
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hub_address.h"
#include "platform/result.h"
#include "sim/hubsim/running_hub.h"

namespace quorbel::sim {

// How a hub is started besides its address.
struct HubStart {
  // For the demo's home: the hub waits for a person to press its link button or switch on its
  // pairing mode (on the simulator page), and the home is the demo's rather than the tests'.
  bool demo = false;
  // What the hub kept of an earlier run (its RunningHub::Kept); null for none.
  nlohmann::json kept;
};

struct HubKind {
  std::string name;             // the option without its dashes: "hue" for --hue
  std::string summary;          // one line for --help: what it simulates and on which ports
  platform::PortRule portRule;  // whether ADDR may carry a port
  // Starts one hub of this kind listening on `address`, or says why it could not.
  std::function<Result<std::unique_ptr<RunningHub>>(const platform::HubAddress& address,
                                                    const HubStart& how)>
      start;
};

struct HubToStart {
  const HubKind* kind;  // points into the table given to ParseCommandLine
  platform::HubAddress address;
};

struct CommandLine {
  bool help = false;
  std::vector<HubToStart> hubs;  // in command-line order
  // "--page HOST:PORT": where the simulator page listens.
  std::optional<std::string> page;
  // "--state DIR": where the hubs keep their pairings from one run to the next.
  std::optional<std::filesystem::path> state;
  // "--demo": the hubs of the demo's home (see HubStart::demo).
  bool demo = false;
};

// `arguments` without the program name. Errors say what is wrong with which argument.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const std::vector<std::string_view>& arguments,
                                                   const std::vector<HubKind>& kinds);

// The --help text.
std::string Usage(const std::vector<HubKind>& kinds);

}  // namespace quorbel::sim
