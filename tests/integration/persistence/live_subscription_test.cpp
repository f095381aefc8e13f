// The server binary under a moving gradient on 500 lamps: a "/subscribe" client stays connected,
// and the patches it is sent, applied in order, give it the picture of GET "/state".
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/persistence/on_test_database.h"
#include "services/uistate/data.h"
#include "services/uistate/patch.h"
#include "support/server_on_database.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;

constexpr int kManyLamps = 500;

// Every lamp moves one stop per 50 ms step.
constexpr char kGradient[] = R"({"assign":{"match":"**","effect":{"gradient":{"states":[
  {"power":true,"temperature":null,"intensity":1,"color":"hs:0.00,1.000"},
  {"power":true,"temperature":null,"intensity":0.6,"color":"hs:120.00,1.000"},
  {"power":true,"temperature":null,"intensity":1,"color":"hs:240.00,1.000"}],
  "animationMs":50,"reverse":false,"interpolate":true}}}})";
constexpr char kStill[] = R"({"assign":{"match":"**","effect":{"manual":
  {"power":true,"temperature":null,"intensity":0.8,"color":"hs:30.00,0.500"}}}})";

// A client's picture, from GET "/state" once and the patch lists of "/subscribe" after it.
class Picture {
 public:
  explicit Picture(const nlohmann::json& state) { EXPECT_TRUE(uistate::FromJson(state, data)); }

  // One message: a JSON array of patches.
  void Apply(const std::string& message) {
    for (const nlohmann::json& item : nlohmann::json::parse(message)) {
      uistate::Patch patch;
      ASSERT_TRUE(uistate::FromJson(item, patch)) << item.dump();
      data.ApplyInPlace(patch);
      ++patches;
    }
  }
  bool Shows(const nlohmann::json& state) const { return uistate::ToJson(data) == state; }

  long patches = 0;

 private:
  uistate::Data data;
};

using LiveSubscription = OnTestDatabase;

TEST_F(LiveSubscription, StaysConnectedUnderAGradientAndEndsWithThePictureOfState) {
  if (!queries) return;
  // The lamps' reports in one statement: one commit instead of hundreds.
  std::string rows;
  std::vector<platform::mysql::Value> values;
  for (int lamp = 0; lamp < kManyLamps; ++lamp) {
    const std::string id = fmt::format("hue:b1:{:03d}", lamp);
    rows += lamp == 0 ? "(?, 'hardware_state', ?)" : ", (?, 'hardware_state', ?)";
    values.insert(values.end(), {id, StoredHardwareState(id, "Lamp")});
  }
  ASSERT_TRUE(pool->Exec(Context::Background(),
                         "INSERT INTO device_info (id, kind, data) VALUES " + rows, values));
  ServerOnDatabase server(Settings());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitUntil([&] {
    const nlohmann::json state = server.State();
    return state.is_object() && state["devices"].size() == kManyLamps;
  }));

  WebSocketClient client(server.Port(), "/subscribe");
  ASSERT_TRUE(client.Connected());
  Picture picture(server.State());
  ASSERT_EQ(server.Command(kGradient).status, 200);
  // The gradient's steps for a few seconds: each message holds what changed since the last.
  int messages = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       std::chrono::steady_clock::now() < until; ++messages) {
    auto message = client.Read();
    ASSERT_TRUE(message) << "the subscription ended after " << messages << " messages";
    picture.Apply(*message);
  }
  EXPECT_GE(messages, 2);
  EXPECT_GT(picture.patches, kManyLamps) << "the lamps moved";

  ASSERT_EQ(server.Command(kStill).status, 200);
  nlohmann::json state;
  for (;;) {
    state = server.State();
    if (picture.Shows(state)) break;
    auto message = client.Read();
    ASSERT_TRUE(message) << "the subscription ended before its picture caught up";
    picture.Apply(*message);
  }
  EXPECT_TRUE(picture.Shows(state));
}

}  // namespace
}  // namespace quorbel::testsupport
