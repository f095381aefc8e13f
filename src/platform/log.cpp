#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace quorbel::platform {

namespace {

// One write(2) per line, so lines from several threads never interleave.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  writeAll(STDOUT_FILENO, text);
}

void LogPrint(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t prefixLength =
      std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(prefixLength + line.size() + 1);
  text.append(prefix, prefixLength);
  text.append(line);
  if (text.back() != '\n') text.push_back('\n');
  writeAll(STDERR_FILENO, text);
}

void LogFatal(std::string_view line) {
  LogPrint(line);
  // Other threads may still be running: skip static destructors, but keep what stdout holds.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace quorbel::platform
