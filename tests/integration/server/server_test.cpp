// The server binary as a process: start-up failures, the one Started line, and stop signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "support/server_process.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Environment = std::map<std::string, std::string>;

// A complete configuration: the test database of the run when there is one.
Environment fullEnvironment() {
  Environment environment{{"QUORBEL4_HTTP_LISTEN", "127.0.0.1:0"}};
  const std::map<std::string, std::string> placeholders{{"HOST", "127.0.0.1"},
                                                        {"PORT", "3306"},
                                                        {"USER", "quorbel4"},
                                                        {"PASSWORD", "secret"},
                                                        {"SCHEMA", "quorbel4_test"}};
  for (const auto& [field, placeholder] : placeholders) {
    const char* fromRun = std::getenv(("QUORBEL4_TEST_DB_" + field).c_str());
    environment["QUORBEL4_DB_" + field] = fromRun != nullptr ? fromRun : placeholder;
  }
  return environment;
}

std::vector<std::string> entries(const Environment& environment) {
  std::vector<std::string> list;
  for (const auto& [name, value] : environment) list.push_back(name + "=" + value);
  return list;
}

ServerProcess startServer(const Environment& environment) {
  return ServerProcess(ServerBinary(), entries(environment));
}

// One standard-logger line: local time stamp, a space, the text.
::testing::Matcher<std::string> loggedLine(const std::string& text) {
  return ::testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )" +
                                 text);
}

struct FatalCase {
  std::string name;
  Environment environment;
  std::string message;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FatalCase& fatal, std::ostream* out) { *out << fatal.name; }

class StartupFailureTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFailureTest, LogsTheFirstMissingSettingAndExitsWithOne) {
  ServerProcess server = startServer(GetParam().environment);
  EXPECT_EQ(server.WaitForExit(kGenerous), 1);
  EXPECT_THAT(server.StderrLines(), ElementsAre(loggedLine(GetParam().message)));
  EXPECT_THAT(server.Stdout(), IsEmpty());
}

Environment withPort(const std::string& port) {
  return {{"QUORBEL4_DB_HOST", "db.example"}, {"QUORBEL4_DB_PORT", port}};
}

Environment without(const std::string& name) {
  Environment environment = fullEnvironment();
  environment.erase(name);
  return environment;
}

Environment with(const std::string& name, const std::string& value) {
  Environment environment = fullEnvironment();
  environment[name] = value;
  return environment;
}

Environment withEmpty(const std::string& name) { return with(name, ""); }

// A loopback address whose port has a listener for the rest of the run.
std::string occupiedListenAddress() {
  static const std::string address = [] {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      return std::string("no listener");
    }
    return "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  }();
  return address;
}

Environment withListenInUse() {
  Environment environment = fullEnvironment();
  environment["QUORBEL4_HTTP_LISTEN"] = occupiedListenAddress();
  return environment;
}

INSTANTIATE_TEST_SUITE_P(
    Environment, StartupFailureTest,
    ::testing::Values(
        FatalCase{"NoEnvironment", {}, "Expected env: QUORBEL4_DB_HOST"},
        FatalCase{"EmptyHost", withEmpty("QUORBEL4_DB_HOST"), "Expected env: QUORBEL4_DB_HOST"},
        FatalCase{"PortMissing",
                  {{"QUORBEL4_DB_HOST", "db.example"}},
                  "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortEmpty", withPort(""), "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortWord", withPort("abc"), "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortTrailingLetter", withPort("3306a"),
                  "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortLeadingSpace", withPort(" 3306"), "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortHex", withPort("0x10"), "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortSignOnly", withPort("-"), "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortTwoSigns", withPort("+-1"), "Expected numeric env: QUORBEL4_DB_PORT"},
        FatalCase{"PortBeyond64Bits", withPort("9223372036854775808"),
                  "Expected numeric env: QUORBEL4_DB_PORT"},
        // A well-formed number passes; the next setting is the one missing.
        FatalCase{"PortWithPlus", withPort("+3306"), "Expected env: QUORBEL4_DB_USER"},
        FatalCase{"PortNegative", withPort("-9223372036854775808"),
                  "Expected env: QUORBEL4_DB_USER"},
        FatalCase{"DatabaseBacklogZero", with("QUORBEL4_DB_BACKLOG_LIMIT", "0"),
                  "QUORBEL4_DB_BACKLOG_LIMIT must be at least 1, not 0"},
        FatalCase{"CommandBacklogZero", with("QUORBEL4_COMMAND_BACKLOG_LIMIT", "0"),
                  "QUORBEL4_COMMAND_BACKLOG_LIMIT must be at least 1, not 0"},
        FatalCase{"CommandBacklogWord", with("QUORBEL4_COMMAND_BACKLOG_LIMIT", "many"),
                  "Expected numeric env: QUORBEL4_COMMAND_BACKLOG_LIMIT"},
        FatalCase{"EmptyPassword", withEmpty("QUORBEL4_DB_PASSWORD"),
                  "Expected env: QUORBEL4_DB_PASSWORD"},
        FatalCase{"NoSchema", without("QUORBEL4_DB_SCHEMA"), "Expected env: QUORBEL4_DB_SCHEMA"},
        FatalCase{"NoListenAddress", without("QUORBEL4_HTTP_LISTEN"),
                  "Expected env: QUORBEL4_HTTP_LISTEN"},
        FatalCase{"ListenAddressInUse", withListenInUse(),
                  "HTTP Listen failed .+: Address already in use"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

struct StopCase {
  int signal;
  std::string name;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class ServerStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServerStopTest, StartsOnceAndStopsOnTheSignal) {
  ServerProcess server = startServer(fullEnvironment());
  ASSERT_TRUE(server.WaitForStdout("[EVENT] Started()\n", kGenerous)) << server.Stderr();
  server.Signal(GetParam().signal);
  EXPECT_EQ(server.WaitForExit(kGenerous), 0);
  const std::vector<std::string> lines = server.StdoutLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[EVENT] Started()"), 1) << server.Stdout();
  EXPECT_THAT(server.StderrLines(),
              ::testing::Contains(loggedLine("Received signal " + GetParam().name)));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerStopTest,
                         ::testing::Values(StopCase{SIGTERM, "terminated"},
                                           StopCase{SIGINT, "interrupt"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return info.param.name;
                         });

// The variables of the README's configuration table, in its order.
std::vector<std::string> readmeVariables() {
  std::ifstream readme(QUORBEL_README);
  const std::regex row(R"(^\| `(QUORBEL4_[A-Z0-9_]+)` \|)");
  std::vector<std::string> names;
  for (std::string line; std::getline(readme, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) names.push_back(match[1]);
  }
  return names;
}

TEST(ServerCommandLine, AnswersVersionAndHelpWithoutAnySetting) {
  ServerProcess version(ServerBinary(), {}, {"--version"});
  EXPECT_EQ(version.WaitForExit(kGenerous), 0);
  EXPECT_THAT(version.Stdout(),
              ::testing::MatchesRegex("quorbel4-server [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_THAT(version.Stderr(), IsEmpty());

  ServerProcess help(ServerBinary(), {}, {"--help"});
  EXPECT_EQ(help.WaitForExit(kGenerous), 0);
  EXPECT_THAT(help.Stderr(), IsEmpty()) << "no setting is read, so none is missing";
  const std::vector<std::string> variables = readmeVariables();
  EXPECT_GE(variables.size(), 6u);
  for (const std::string& variable : variables) {
    EXPECT_THAT(help.Stdout(), ::testing::HasSubstr(variable + " ")) << "--help misses it";
  }

  ServerProcess unknown(ServerBinary(), {}, {"--listen=:80"});
  EXPECT_EQ(unknown.WaitForExit(kGenerous), 2);
  EXPECT_THAT(unknown.Stderr(), ::testing::HasSubstr("usage: quorbel4-server"));
  EXPECT_THAT(unknown.Stdout(), IsEmpty());
}

}  // namespace
}  // namespace quorbel::testsupport
