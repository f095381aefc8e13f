// The server binary refuses texts longer than the database keeps, before they reach the bus, so
// that no change is answered 200 and then lost; texts up to the limit are stored, however many
// bytes their characters take.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/persistence/on_test_database.h"
#include "support/server_on_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;
using ::testing::ElementsAre;

// `count` times a character of four UTF-8 bytes.
std::string wide(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xF0\x9F\x92\xA1";
  return text;
}

using StoredLimits = OnTestDatabase;

TEST_F(StoredLimits, LongerTextsAreRefusedAndTheLongestAreStored) {
  if (!queries) return;
  ASSERT_TRUE(queries->ReplaceDeviceInfo(Context::Background(), "hue:b1:1", "hardware_state",
                                         StoredHardwareState("hue:b1:1", "Lamp")));
  ServerOnDatabase server(Settings());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitForDevice("hue:b1:1"));
  auto alias = [](const std::string& text) {
    return nlohmann::json{{"addAlias", {{"match", "hue:b1:1"}, {"alias", text}}}}.dump();
  };
  auto script = [](const std::string& name) {
    return nlohmann::json{
        {"updateScript",
         {{"name", name},
          {"lines", {{{"set", {{"scope", "global"}, {"key", "k"}, {"value", "v"}}}}}}}}}
        .dump();
  };
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {alias("quorbel:tag:" + std::string(256 - 12, 'x')),
       "addAlias.alias is longer than 255 characters"},
      {script(wide(256)), "updateScript.name is longer than 255 characters"},
      {nlohmann::json{{"updateTrigger", {{"name", std::string(256, 't')}, {"event", "Button"}}}}
           .dump(),
       "updateTrigger.name is longer than 255 characters"},
  };
  for (const auto& r : refused) {
    const auto reply = server.Command(r.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["message"], r.message);
  }

  const std::string longestAlias = "quorbel:tag:" + wide(255 - 12);
  const std::string longestName = wide(255);
  ASSERT_EQ(server.Command(alias(longestAlias)).status, 200);
  ASSERT_EQ(server.Command(script(longestName)).status, 200);
  // The database and the state each take the command in their own time.
  EXPECT_TRUE(WaitUntil([&] {
    auto scripts = queries->ListScripts(Context::Background());
    const nlohmann::json state = server.State();
    return scripts && scripts->size() == 1 && state.is_object() && state["scripts"].size() == 1;
  }));
  auto scripts = queries->ListScripts(Context::Background());
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ(scripts->front().Name, longestName);
  EXPECT_THAT(*queries->ListDeviceAliases(Context::Background()),
              ElementsAre(mysqlgen::DeviceAlias{"hue:b1:1", longestAlias}));
  EXPECT_TRUE(queries->ListScriptTriggers(Context::Background())->empty());
  const nlohmann::json state = server.State();
  EXPECT_EQ(state["scripts"].size(), 1u);
  EXPECT_EQ(state["triggers"].size(), 0u);
  EXPECT_EQ(server.CountStdoutLines("level:error"), 0) << server.Output();
}

}  // namespace
}  // namespace quorbel::testsupport
