// The standard logger: standard error, each line prefixed with the local date and time
// ("2026/12/20 05:50:21 ") and a space. Whole lines are written atomically; any thread.
// `PrintLine` is its plain sibling on standard output (the bus's message lines).
#pragma once

#include <string_view>

namespace quorbel::platform {

void LogPrint(std::string_view line);

// Standard output, no prefix, the whole line in one write.
void PrintLine(std::string_view line);

// Logs the line and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view line);

}  // namespace quorbel::platform
