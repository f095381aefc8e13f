// The quorbel4-hubsim program as a process: its answers to the command line, and a run from start
// to a stop signal.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/server_process.h"
#include "support/wait_until.h"

namespace quorbel::sim {
namespace {

using testsupport::HubsimBinary;
using testsupport::ServerProcess;

ServerProcess hubsim(std::vector<std::string> arguments) {
  return ServerProcess(HubsimBinary(), {}, std::move(arguments));
}

TEST(HubsimProgramTest, HelpAnswersAndUsageErrorsSayWhatIsWrong) {
  auto help = hubsim({"--help"});
  EXPECT_EQ(help.WaitForExit(testsupport::kGenerous), 0);
  EXPECT_TRUE(help.Stdout().starts_with("usage: quorbel4-hubsim --KIND ADDR")) << help.Stdout();

  auto wrong = hubsim({"--no-such-hub", "127.0.0.2"});
  EXPECT_EQ(wrong.WaitForExit(testsupport::kGenerous), 2);
  EXPECT_TRUE(wrong.Stderr().starts_with("quorbel4-hubsim: unknown option \"--no-such-hub\""))
      << wrong.Stderr();
  EXPECT_EQ(wrong.Stdout(), "");
}

TEST(HubsimProgramTest, RunsItsHubsUntilAStopSignal) {
  // Any registered kind serves; the TRÅDFRI gateway needs only a UDP port.
  auto address = testsupport::LoopbackAddress::Reserve({{5684, testsupport::Transport::UDP}});
  ASSERT_TRUE(address) << address.error().Text();
  auto run = hubsim({"--tradfri", address->Text()});
  ASSERT_TRUE(run.WaitForStdout("quorbel4-hubsim: ready\n", testsupport::kGenerous))
      << run.Stdout() << run.Stderr();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitForExit(testsupport::kGenerous), 0) << run.Stderr();
  const auto lines = run.StdoutLines();
  ASSERT_EQ(lines.size(), 3U) << run.Stdout();
  EXPECT_NE(lines[0].find(address->Text()), std::string::npos) << "the hub says where it listens";
  EXPECT_EQ(lines[2], "quorbel4-hubsim: stopping on SIGTERM");
}

}  // namespace
}  // namespace quorbel::sim
