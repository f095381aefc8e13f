// The quorbel4-hubsim program as a process: what it answers before any hub starts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorbel::sim
