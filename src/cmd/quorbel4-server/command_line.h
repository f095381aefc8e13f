// The server's command line. It takes no settings (they all come from the environment); it
// answers `--version` and `--help` at once, without reading the environment or touching the
// database, and `--check-config` (check_config.h). Main thread, before start-up.
#pragma once

#include <optional>
#include <ostream>
#include <span>

namespace quorbel::server {

// The exit status when the command line was answered (0) or refused (2, with the usage on `err`);
// nothing when the server is to start.
std::optional<int> AnswerCommandLine(std::span<char* const> arguments, std::ostream& out,
                                     std::ostream& err);

}  // namespace quorbel::server
