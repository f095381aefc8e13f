// The quorbel4-hubsim program as a process: its answers to the command line, a run from start to a
// stop signal, its page and what it keeps in its state folder.
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback.h"
#include "support/server_process.h"
#include "support/test_client.h"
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

TEST(HubsimProgramTest, ServesItsPageAndKeepsThePairingsInItsStateFolder) {
  auto address = testsupport::LoopbackAddress::Reserve({{5684, testsupport::Transport::UDP}});
  ASSERT_TRUE(address) << address.error().Text();
  const std::filesystem::path state =
      std::filesystem::temp_directory_path() / ("hubsim-state-" + std::to_string(getpid()));
  std::filesystem::remove_all(state);
  auto run = hubsim({"--tradfri", address->Text(), "--page", "127.0.0.1:0", "--state", state});
  ASSERT_TRUE(run.WaitForStdout("quorbel4-hubsim: ready\n", testsupport::kGenerous))
      << run.Stdout() << run.Stderr();
  std::smatch found;
  const std::string out = run.Stdout();
  ASSERT_TRUE(std::regex_search(out, found,
                                std::regex("simulator page on http://127\\.0\\.0\\.1:([0-9]+)/")))
      << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(found[1]));

  const auto page = testsupport::Fetch(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Quorbel 4 simulated home</title>"), std::string::npos);

  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};
  auto lamps = [&] {
    return nlohmann::json::parse(
        testsupport::Fetch(port, "GET", "/hubs.json").body)["hubs"][0]["lamps"];
  };
  EXPECT_EQ(lamps().size(), 5u);
  const std::string off = R"({"lamp": "65544", "on": false})";
  EXPECT_EQ(testsupport::Fetch(port, "POST", "/hubs/0/act", json, off).status, 200);
  EXPECT_EQ(lamps()[3]["on"], false);
  struct Refused {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } refused[] = {
      {"/hubs/0/act", {{"Content-Type", "text/plain"}}, off, 415},
      {"/hubs/1/act", json, off, 404},
      {"/hubs/0/act", json, R"({"lamp": "1"})", 400},
      {"/hubs/0/act", json, "[1]", 400},
      {"/hubs/0/act",
       {{"Host", "rebinding.example"}, {"Content-Type", "application/json"}},
       off,
       403},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(testsupport::Fetch(port, "POST", r.target, r.headers, r.body).status, r.status)
        << r.target << " " << r.body;
  }

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitForExit(testsupport::kGenerous), 0) << run.Stderr();
  const std::filesystem::path kept = state / "hubs.json";
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "it holds secrets";
  std::ifstream in(kept);
  const auto saved = nlohmann::json::parse(in);
  EXPECT_EQ(
      saved,
      (nlohmann::json{{"tradfri " + address->Text(), {{"identities", nlohmann::json::object()}}}}));
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace quorbel::sim
