#include "services/httpapiv1/service.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "events/started.h"
#include "services/script/commands.h"
#include "services/uistate/patch.h"
#include "support/bus_recorder.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::httpapiv1 {
namespace {

using nlohmann::json;
using testsupport::Fetch;
using testsupport::WebSocketClient;

EventPtr devicePatch(std::string id, std::string alias = "", bool remove = false) {
  uistate::DevicePatch patch;
  patch.ID = std::move(id);
  if (!alias.empty()) patch.AddAlias = std::move(alias);
  patch.Delete = remove;
  return std::make_shared<const uistate::Patch>(std::move(patch));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.listen = "127.0.0.1:0";
    auto created = New(std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    service = *created;
    port = service->Port();
    bus.Join(service);
    bus.Join(recorder);
  }

  void start() { bus.RunEvent(std::make_shared<const events::Started>()); }

  json state() { return json::parse(Fetch(port, "GET", "/state").body); }

  // Waits until GET "/state" shows `ready`.
  bool stateShows(const std::function<bool(const json&)>& ready) {
    return testsupport::WaitUntil([&] { return ready(state()); });
  }

  testsupport::HttpReply post(const std::string& body,
                              const std::string& type = "application/json") {
    return Fetch(port, "POST", "/command", {{"Content-Type", type}}, body);
  }

  // Posts until the service has seen Started (the bus delivers it on the service's worker).
  testsupport::HttpReply postWhenStarted(const std::string& body) {
    testsupport::HttpReply reply;
    testsupport::WaitUntil([&] {
      reply = post(body);
      return reply.status != 413;
    });
    return reply;
  }

  EventBus bus;
  std::shared_ptr<testsupport::BusRecorder> recorder = std::make_shared<testsupport::BusRecorder>();
  std::shared_ptr<Service> service;
  std::uint16_t port = 0;
};

TEST_F(ServiceTest, RefusesCommandsItCannotReadOrSendYet) {
  struct Case {
    std::string body, type;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"addAlias": {"match": "a", "alias": "quorbel:x"}})", "application/json", 413,
       "Waiting for bus"},
      {"{", "application/json", 400, ""},
      {std::string(100, '[') + std::string(100, ']'), "application/json", 400, ""},
      {"{\"addAlias\": {\"match\": \"\xff\", \"alias\": \"x\"}}", "application/json", 400, ""},
      {R"({"addAlias": {"match": 1}})", "application/json", 400, ""},
      {R"({"addAlias": {}})", "text/plain", 415, R"({"message":"Unsupported Media Type"})"},
      {"addAlias=x", "application/x-www-form-urlencoded", 415,
       R"({"message":"Unsupported Media Type"})"},
      {std::string(kMaxBodyBytes + 1, ' '), "application/json", 413,
       R"({"message":"Request Entity Too Large"})"},
  };
  for (const Case& c : cases) {
    auto reply = post(c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 40);
    } else {
      EXPECT_TRUE(json::parse(reply.body).contains("message")) << reply.body;
    }
  }
  recorder->ExpectNone<Command>();
}

TEST_F(ServiceTest, SendsTheFirstCommandAndAnswersTheWholeInput) {
  start();
  auto reply = postWhenStarted(
      R"({"addAlias": {"match": "hue:*", "alias": "quorbel:room:Hall"},
          "assign": {"match": "hue:*", "effect": {"solid": {"animationMs": 0, "interleave": 0, "states": null}}}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer["addAlias"]["alias"], "quorbel:room:Hall");
  EXPECT_EQ(answer["assign"]["match"], "hue:*");

  auto trigger = json::parse(post(R"({"updateTrigger": {"id": null, "name": "t"}})").body);
  EXPECT_EQ(trigger["updateTrigger"]["scriptPre"], json::array());
  EXPECT_EQ(trigger["updateTrigger"]["scriptPost"], json::array());

  auto empty = post("{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "No supported command found in input");
  EXPECT_EQ(Fetch(port, "POST", "/command").body, "No supported command found in input");

  auto sent = recorder->AwaitCount<Command>(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(As<commands::Assign>(sent[0]), nullptr);
  const auto* updated = As<script::UpdateTrigger>(sent[1]);
  ASSERT_NE(updated, nullptr);
  EXPECT_FALSE(updated->ID.IsNil());
  EXPECT_EQ(trigger["updateTrigger"]["id"], updated->ID.String());
}

TEST_F(ServiceTest, ServesTheSnapshotBuiltFromPatches) {
  EXPECT_EQ(state(), json::parse(R"({"devices": {}, "assignments": {}, "scripts": {},
                                     "triggers": {}, "hubs": {}, "variables": {}})"));
  bus.RunEvent(devicePatch("hue:b:1", "quorbel:name:Desk"));
  bus.RunEvent(devicePatch("hue:b:2"));
  bus.RunEvent(devicePatch("hue:b:2", "", true));
  EXPECT_TRUE(stateShows([](const json& s) {
    return s["devices"].contains("hue:b:1") && !s["devices"].contains("hue:b:2") &&
           s["devices"]["hue:b:1"]["name"] == "Desk";
  })) << state().dump();
}

TEST_F(ServiceTest, SimpleSubscriptionSendsTheSnapshotThenChangedRecords) {
  bus.RunEvent(devicePatch("hue:b:1", "quorbel:name:Desk"));
  ASSERT_TRUE(stateShows([](const json& s) { return s["devices"].contains("hue:b:1"); }));

  WebSocketClient client(port, "/subscribe-simple");
  ASSERT_TRUE(client.Connected());
  auto first = json::parse(client.Read().value_or("null"));
  for (const char* key : {"devices", "assignments", "scripts", "triggers", "hubs", "variables"}) {
    EXPECT_TRUE(first[key].is_null()) << key;
  }
  EXPECT_EQ(first["full"]["devices"]["hue:b:1"]["name"], "Desk");

  // Created, changed and deleted within about one window.
  bus.RunEvent(devicePatch("hue:b:2"));
  bus.RunEvent(devicePatch("hue:b:1", "quorbel:name:Lamp"));
  bus.RunEvent(devicePatch("hue:b:2", "", true));
  // The window may close between the patches; what the client holds in the end is the same.
  json devices = json::object();
  while (devices.size() < 2 || devices["hue:b:2"] != nullptr) {
    auto message = json::parse(client.Read().value_or("null"));
    ASSERT_TRUE(message.is_object());
    EXPECT_FALSE(message.contains("full"));
    EXPECT_EQ(message["scripts"], json::object());
    for (auto& [id, record] : message["devices"].items()) devices[id] = record;
  }
  EXPECT_EQ(devices["hue:b:1"]["name"], "Lamp");
}

TEST_F(ServiceTest, PatchSubscriptionSendsPatchLists) {
  WebSocketClient client(port, "/subscribe");
  ASSERT_TRUE(client.Connected());
  // The subscription exists once the handshake is answered; the patches come after it.
  bus.RunEvent(devicePatch("hue:b:1", "quorbel:name:Desk"));
  bus.RunEvent(devicePatch("hue:b:2"));
  std::vector<json> patches;
  while (patches.size() < 2) {
    auto message = client.Read();
    ASSERT_TRUE(message.has_value());
    for (auto& patch : json::parse(*message)) patches.push_back(patch);
  }
  EXPECT_EQ(patches[0],
            json::parse(R"({"device": {"id": "hue:b:1", "addAlias": "quorbel:name:Desk"}})"));
  EXPECT_EQ(patches[1], json::parse(R"({"device": {"id": "hue:b:2"}})"));
}

TEST_F(ServiceTest, AcceptsUpgradesFromItsOwnOriginOnlyByDefault) {
  WebSocketClient own(port, "/subscribe-simple", "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(own.Connected());
  WebSocketClient foreign(port, "/subscribe", "http://evil.example");
  EXPECT_FALSE(foreign.Connected());
  EXPECT_EQ(foreign.RefusedStatus(), 403);
}

TEST_F(ServiceTest, ConvertsColours) {
  auto kelvin = Fetch(port, "GET", "/color/k:2700");
  EXPECT_EQ(kelvin.status, 200);
  EXPECT_EQ(json::parse(kelvin.body)["k"], 2700);
  EXPECT_EQ(Fetch(port, "GET", "/color/nonsense").status, 400);
}

}  // namespace
}  // namespace quorbel::httpapiv1
