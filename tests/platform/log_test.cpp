#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::platform {
namespace {

// Sends standard error to a temporary file while alive.
class CapturedStderr {
 public:
  CapturedStderr() : file(std::tmpfile()), saved(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file), STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file);
  }

  std::vector<std::string> Lines() {
    restore();
    std::rewind(file);
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(file)) != EOF;) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    EXPECT_EQ(line, "") << "last line has no newline";
    return lines;
  }

 private:
  void restore() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }

  std::FILE* file;
  int saved;
};

TEST(LogTest, PrefixesLocalTimeAndEndsTheLine) {
  CapturedStderr captured;
  LogPrint("Received signal terminated");
  LogPrint("already ended\n");
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
  EXPECT_THAT(lines[0], testing::EndsWith(" Received signal terminated"));
  EXPECT_THAT(lines[1], testing::EndsWith(" already ended"));
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  CapturedStderr captured;
  const std::string body(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) LogPrint(std::to_string(t) + body);
    });
  }
  for (auto& writer : writers) writer.join();
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \dx{300}$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  // Other tests of this program leave threads behind (the deadline timer): re-run, don't fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogFatal("Expected env: QUORBEL4_DB_HOST"), testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Expected env: QUORBEL4_DB_HOST)");
}

}  // namespace
}  // namespace quorbel::platform
