#include "cmd/quorbel4-server/command_line.h"

#include <string_view>

namespace quorbel::server {
namespace {

constexpr std::string_view kUsage = "usage: quorbel4-server [--version | --help]\n";

// The settings, as the README's configuration table lists them.
constexpr std::string_view kHelp = R"(
The lighting control server. Every setting comes from an environment variable:

required
  QUORBEL4_DB_HOST                database host name or address
  QUORBEL4_DB_PORT                database port (decimal)
  QUORBEL4_DB_USER                database user
  QUORBEL4_DB_PASSWORD            database password
  QUORBEL4_DB_SCHEMA              database (schema) name
  QUORBEL4_HTTP_LISTEN            HTTP listen address, host:port (empty host: all interfaces)

optional
  QUORBEL4_VERBOSE                "true" prints the high-volume events and commands instead of
                                  counting them
  QUORBEL4_HTTP_ALLOWED_ORIGINS   comma-separated origins whose pages may use the HTTP interface
                                  across origins (the server's own origin is always allowed)
  QUORBEL4_HTTP_ALLOWED_HOSTS     comma-separated extra host names the HTTP interface answers
                                  to (IP addresses, localhost and the machine's names always)
  QUORBEL4_DB_BACKLOG_LIMIT       writes that may wait while the database is unavailable
                                  (default 100000)
  QUORBEL4_HTTP_MAX_CONNECTIONS   HTTP and WebSocket connections served at once (default 1024,
                                  or half the open-file limit when that is lower)
  QUORBEL4_COMMAND_BACKLOG_LIMIT  messages that may wait for the services that take commands
                                  before POST /command answers 429 (default 10000)
  QUORBEL4_STOP_TIMEOUT_SECONDS   on SIGTERM or SIGINT, how long the server may take to finish
                                  and store what waits (default 10)

It stops on SIGINT or SIGTERM; a second signal stops it at once.
)";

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
    out << kUsage << kHelp;
    return 0;
  }
  err << "quorbel4-server: unknown arguments; the settings come from the environment\n" << kUsage;
  return 2;
}

}  // namespace quorbel::server
