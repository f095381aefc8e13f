#include "sim/hubsim/command_line.h"

#include <gtest/gtest.h>

namespace quorbel::sim {
namespace {

const std::vector<HubKind> kKinds = {
    {"hue", "a bridge", platform::PortRule::Allowed, {}},
    {"nanoleaf", "a controller", platform::PortRule::Refused, {}},
};

std::vector<std::string> started(const CommandLine& line) {
  std::vector<std::string> hubs;
  for (const HubToStart& hub : line.hubs)
    hubs.push_back(hub.kind->name + " " + hub.address.Authority());
  return hubs;
}

TEST(HubsimCommandLineTest, NamesOneHubPerKindAndAddressInOrder) {
  auto line = ParseCommandLine({"--hue", "127.0.0.2", "--nanoleaf=127.0.0.3", "--hue",
                                "127.0.0.4:8443", "--hue", "[::1]:8443", "--nanoleaf", "::1"},
                               kKinds);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_FALSE(line->help);
  EXPECT_EQ(started(*line),
            (std::vector<std::string>{"hue 127.0.0.2", "nanoleaf 127.0.0.3", "hue 127.0.0.4:8443",
                                      "hue [::1]:8443", "nanoleaf [::1]"}));
  EXPECT_FALSE(line->page);
  EXPECT_FALSE(line->state);
  EXPECT_FALSE(line->demo);
  auto help = ParseCommandLine({"--help"}, kKinds);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

TEST(HubsimCommandLineTest, TakesThePageTheStateFolderAndTheDemoHome) {
  auto line = ParseCommandLine(
      {"--demo", "--page", "127.0.0.1:0", "--hue", "127.0.0.2", "--state=/var/tmp/hubs"}, kKinds);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_TRUE(line->demo);
  EXPECT_EQ(line->page, "127.0.0.1:0");
  EXPECT_EQ(line->state, std::filesystem::path("/var/tmp/hubs"));
  EXPECT_EQ(started(*line), (std::vector<std::string>{"hue 127.0.0.2"}));
}

TEST(HubsimCommandLineTest, RefusesWhatItCannotStart) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string error;
  } cases[] = {
      {{}, "nothing to simulate: give at least one --KIND ADDR (kinds: hue, nanoleaf)"},
      {{"--tradfri", "127.0.0.2"},
       "unknown option \"--tradfri\" (hub kinds in this build: hue, nanoleaf)"},
      {{"--hue"}, "--hue needs an address"},
      {{"127.0.0.2"}, "unexpected argument \"127.0.0.2\""},
      {{"--hue", "bridge.local"}, "--hue: \"bridge.local\" is not an IP address"},
      {{"--nanoleaf", "127.0.0.2:16021"}, "--nanoleaf: invalid hub address \"127.0.0.2:16021\""},
      {{"--hue", "127.0.0.2/x"}, "--hue: invalid hub address \"127.0.0.2/x\""},
      {{"--hue", "127.0.0.2", "--page"}, "--page needs HOST:PORT"},
      {{"--hue", "127.0.0.2", "--page", "8081"}, "--page: \"8081\" is not HOST:PORT"},
      {{"--hue", "127.0.0.2", "--state"}, "--state needs a folder"},
      {{"--hue", "127.0.0.2", "--demo=yes"}, "--demo takes no value"},
      {{"--demo"}, "nothing to simulate"},
  };
  for (const Case& c : cases) {
    auto line = ParseCommandLine(c.arguments, kKinds);
    ASSERT_FALSE(line) << c.error;
    EXPECT_TRUE(line.error().Text().starts_with(c.error)) << line.error().Text();
  }
  auto none = ParseCommandLine({"--hue", "127.0.0.2"}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unknown option \"--hue\" (hub kinds in this build: none yet)");
}

TEST(HubsimCommandLineTest, UsageListsEachKindWithItsAddressForm) {
  const std::string usage = Usage(kKinds);
  EXPECT_NE(usage.find("  --hue ADDR[:PORT]\n      a bridge\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  --nanoleaf ADDR\n      a controller\n"), std::string::npos) << usage;
}

}  // namespace
}  // namespace quorbel::sim
