#include "cmd/quorbel4-server/command_line.h"

#include <string>
#include <string_view>

#include "cmd/quorbel4-server/check_config.h"
#include "cmd/quorbel4-server/settings.h"

namespace quorbel::server {
namespace {

constexpr std::string_view kUsage =
    "usage: quorbel4-server [--check-config | --version | --help]\n";

constexpr std::size_t kNameWidth = 32;
constexpr std::size_t kLineWidth = 96;

// `text` in lines that fit beside the names, the first after `name`, the rest indented.
void describe(std::ostream& out, std::string_view name, std::string_view text) {
  std::string line = "  " + std::string(name);
  line.resize(std::max(line.size() + 1, kNameWidth), ' ');
  std::size_t written = 0;
  while (!text.empty()) {
    const std::size_t room = kLineWidth - line.size();
    std::size_t cut = text.size() <= room ? text.size() : text.rfind(' ', room);
    if (cut == std::string_view::npos || cut == 0) cut = std::min(text.size(), room);
    line += text.substr(0, cut);
    out << line << "\n";
    text.remove_prefix(std::min(text.size(), cut + 1));
    line.assign(kNameWidth, ' ');
    ++written;
  }
  if (written == 0) out << line << "\n";
}

void help(std::ostream& out) {
  out << kUsage << "\n"
      << "The lighting control server. Every setting comes from an environment variable:\n";
  for (const Need need : {Need::Required, Need::Optional}) {
    out << "\n" << (need == Need::Required ? "required" : "optional") << "\n";
    for (const Setting& setting : ServerSettings()) {
      if (setting.need == need) describe(out, setting.name, setting.meaning);
    }
  }
  out << "\n"
      << "  --check-config  checks these settings, the listen address, the database and every\n"
      << "                  table and column it needs; says how to put right what is wrong and\n"
      << "                  exits 1 when anything is\n"
      << "It stops on SIGINT or SIGTERM; a second signal stops it at once.\n";
}

}  // namespace

std::optional<int> AnswerCommandLine(std::span<char* const> arguments, std::ostream& out,
                                     std::ostream& err) {
  if (arguments.size() <= 1) return std::nullopt;
  const std::string_view option = arguments[1];
  if (arguments.size() == 2 && option == "--version") {
    out << "quorbel4-server " << QUORBEL4_VERSION << "\n";
    return 0;
  }
  if (arguments.size() == 2 && (option == "--help" || option == "-h")) {
    help(out);
    return 0;
  }
  if (arguments.size() == 2 && option == "--check-config") return CheckConfig(out);
  err << "quorbel4-server: unknown arguments; the settings come from the environment\n" << kUsage;
  return 2;
}

}  // namespace quorbel::server
