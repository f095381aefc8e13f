#include "sim/hubsim/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace quorbel::sim {
namespace {

std::string kindNames(const std::vector<HubKind>& kinds) {
  if (kinds.empty()) return "none yet";
  std::string names;
  for (const HubKind& kind : kinds) names += (names.empty() ? "" : ", ") + kind.name;
  return names;
}

Result<platform::HubAddress> hubAddress(const HubKind& kind, std::string_view text) {
  auto address = platform::ParseHubAddress(text, kind.portRule);
  if (!address) return Fail(address.error().Wrap("--" + kind.name));
  in_addr ipv4{};
  // A simulator binds the address, so it must be one, not a name to look up.
  if (!address->ipv6 && inet_pton(AF_INET, address->host.c_str(), &ipv4) != 1) {
    return Fail(fmt::format("--{}: \"{}\" is not an IP address", kind.name, text));
  }
  return address;
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string_view>& arguments,
                                     const std::vector<HubKind>& kinds) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
      continue;
    }
    if (!argument.starts_with("--")) {
      return Fail(fmt::format("unexpected argument \"{}\"", argument));
    }
    std::string_view name = argument.substr(2);
    std::optional<std::string_view> value;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "demo") {
      if (value) return Fail("--demo takes no value");
      line.demo = true;
      continue;
    }
    auto takeValue = [&](std::string_view what) -> Result<std::string> {
      if (value) return std::string(*value);
      if (i + 1 == arguments.size()) return Fail(fmt::format("--{} needs {}", name, what));
      return std::string(arguments[++i]);
    };
    if (name == "page") {
      auto page = takeValue("HOST:PORT");
      if (!page) return Fail(page.error());
      if (page->rfind(':') == std::string::npos) {
        return Fail(fmt::format("--page: \"{}\" is not HOST:PORT", *page));
      }
      line.page = std::move(*page);
      continue;
    }
    if (name == "state") {
      auto state = takeValue("a folder");
      if (!state) return Fail(state.error());
      line.state = std::move(*state);
      continue;
    }
    auto kind = std::find_if(kinds.begin(), kinds.end(),
                             [&](const HubKind& candidate) { return candidate.name == name; });
    if (kind == kinds.end()) {
      return Fail(fmt::format("unknown option \"--{}\" (hub kinds in this build: {})", name,
                              kindNames(kinds)));
    }
    if (!value) {
      if (i + 1 == arguments.size()) return Fail(fmt::format("--{} needs an address", name));
      value = arguments[++i];
    }
    auto address = hubAddress(*kind, *value);
    if (!address) return Fail(address.error());
    line.hubs.push_back({&*kind, std::move(*address)});
  }
  if (!line.help && line.hubs.empty()) {
    return Fail(kinds.empty()
                    ? std::string("no hub kinds are built into this program yet")
                    : fmt::format("nothing to simulate: give at least one --KIND ADDR (kinds: {})",
                                  kindNames(kinds)));
  }
  return line;
}

std::string Usage(const std::vector<HubKind>& kinds) {
  std::string text =
      "usage: quorbel4-hubsim --KIND ADDR [--KIND ADDR ...] [--page HOST:PORT] [--state DIR]"
      " [--demo]\n"
      "Runs simulated hubs that speak the real hubs' protocols until SIGINT or SIGTERM.\n"
      "Each --KIND ADDR starts one hub of that kind listening on the IP address ADDR;\n"
      "give a kind as often as hubs of it are wanted.\n\n";
  for (const HubKind& kind : kinds) {
    text +=
        fmt::format("  --{} ADDR{}\n      {}\n", kind.name,
                    kind.portRule == platform::PortRule::Allowed ? "[:PORT]" : "", kind.summary);
  }
  if (kinds.empty()) text += "  (no hub kinds are built into this program yet)\n";
  text +=
      "  --page HOST:PORT\n      the simulator page: each lamp as its hub holds it, live, and\n"
      "      buttons for the hubs' buttons, sensors and pairing; its JSON view at /hubs.json\n"
      "  --state DIR\n      keep the hubs' pairings (keys, tokens, identities) in DIR, so that\n"
      "      a later run with the same addresses knows the same clients\n"
      "  --demo\n      the demo's home: hubs wait for their link button or pairing mode on the\n"
      "      page, and the Nanoleaf controller has nine triangles and a hexagon\n"
      "  --help\n      this text\n";
  return text;
}

}  // namespace quorbel::sim
