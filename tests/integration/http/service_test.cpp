#include "services/httpapiv1/service.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "bus/trail.h"
#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/started.h"
#include "platform/metrics.h"
#include "services/httpapiv1/cache_control.h"
#include "services/httpapiv1/frontend_files.h"
#include "services/resolver.h"
#include "services/script/commands.h"
#include "services/script/variables.h"
#include "services/uistate/patch.h"
#include "support/bus_recorder.h"
#include "support/metric_text.h"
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
    options.resolver = resolver;
    options.quietLimit = kQuietLimit;
    auto created = New(std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    service = *created;
    port = service->Port();
    bus.JoinPrivileged(resolver);
    bus.Join(service);
    bus.Join(recorder);
  }

  static constexpr std::chrono::milliseconds kQuietLimit{300};

  void report(const std::string& id, const std::string& internalName) {
    auto state = std::make_shared<events::HardwareState>();
    state->ID = id;
    state->InternalName = internalName;
    bus.RunEvent(std::move(state));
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
  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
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

// What the database could not keep (or a client must not give) is refused before anything is sent,
// with the field and its limit.
TEST_F(ServiceTest, RefusesWhatCannotBeStored) {
  start();
  const std::string over = std::string(65536, 'x');
  auto animated = [](const std::string& kind, const std::string& milliseconds) {
    return R"({"assign": {"match": "*", "effect": {")" + kind + R"(": {"animationMs": )" +
           milliseconds + "}}}}";
  };
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {json{{"setVariable", {{"scope", "global"}, {"key", "k"}, {"value", over}}}}.dump(),
       "setVariable.value is longer than 65535 bytes"},
      // 65535 characters of two bytes each.
      {json{{"setVariable",
             {{"scope", "global"},
              {"key", "k"},
              {"value",
               [] {
                 std::string text;
                 for (int i = 0; i < 65535; ++i) text += "\u00e9";
                 return text;
               }()}}}}
           .dump(),
       "setVariable.value is longer than 65535 bytes"},
      {json{{"updateScript",
             {{"name", "s"},
              {"lines", {{{"set", {{"scope", "global"}, {"key", "k"}, {"value", over}}}}}}}}}
           .dump(),
       "updateScript.lines[0].set.value is longer than 65535 bytes"},
      {json{{"updateTrigger",
             {{"name", "t"},
              {"scriptPost",
               {{{"select",
                  {{"match", "*"},
                   {"then",
                    {{{"set", {{"scope", "global"}, {"key", std::string(256, 'k')}}}}}}}}}}}}}}
           .dump(),
       "updateTrigger.scriptPost[0].select.then[0].set.key is longer than 255 characters"},
      {animated("solid", "-1"), "assign.effect.solid.animationMs must be 0 or more, not -1"},
      {animated("gradient", "-5000"),
       "assign.effect.gradient.animationMs must be 0 or more, not -5000"},
      // Beyond 64 bits the number reads as the lowest one.
      {animated("pattern", "-9223372036854775809"),
       "assign.effect.pattern.animationMs must be 0 or more, not -9223372036854775808"},
      {animated("random", "9223372036854775808"),
       "assign: effect: random: animationMs: integer 9223372036854775808 out of range"},
      {json{{"updateScript",
             {{"name", "s"},
              {"lines",
               {{{"assign", {{"match", "*"}, {"effect", {{"solid", {{"animationMs", -1}}}}}}}}}}}}}
           .dump(),
       "updateScript.lines[0].assign.effect.solid.animationMs must be 0 or more, not -1"},
      {json{{"assign", {{"match", "*"}, {"effect", {{"adaptive", {{"minKelvin", 500}}}}}}}}.dump(),
       "assign.effect.adaptive.minKelvin must be 1000 to 10000, not 500"},
      {json{{"assign", {{"match", "*"}, {"effect", {{"adaptive", {{"maxIntensity", 1.5}}}}}}}}
           .dump(),
       "assign.effect.adaptive.maxIntensity must be 0 to 1, not 1.5"},
  };
  for (const Case& c : cases) {
    auto reply = postWhenStarted(c.body);
    EXPECT_EQ(reply.status, 400) << c.message;
    EXPECT_EQ(json::parse(reply.body).value("message", ""), c.message);
  }
  recorder->ExpectNone<Command>();
  EXPECT_EQ(postWhenStarted(animated("solid", "0")).status, 200);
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

// Stands for the database: keeps the work of each SetVariable's trails until the test ends it.
class HeldStore final : public ActiveService {
 public:
  bool Active() const override { return true; }
  void HandleEvent(EventBus*, const EventPtr&) override {}
  void HandleCommand(EventBus*, const CommandPtr& command) override {
    if (!As<script::SetVariable>(command)) return;
    std::lock_guard lock(mu);
    for (Trail::Hold& hold : TakeHolds(CurrentTrails(), "database: script_variable global k"))
      held.push_back(std::move(hold));
  }
  // The work kept so far, once there is some.
  std::vector<Trail::Hold> Take() {
    std::vector<Trail::Hold> taken;
    testsupport::WaitUntil([&] {
      std::lock_guard lock(mu);
      taken.swap(held);
      return !taken.empty();
    });
    return taken;
  }

 private:
  std::mutex mu;
  std::vector<Trail::Hold> held;  // guarded by mu
};

TEST_F(ServiceTest, AChangeThatMustBeStoredIsAnsweredOnceItsWritesAreDone) {
  auto store = std::make_shared<HeldStore>();
  bus.Join(store);
  start();
  const std::string change = R"({"setVariable": {"scope": "global", "key": "k", "value": "v"}})";
  auto postStored = [&](std::uint16_t at) {
    return Fetch(at, "POST", "/command?wait=stored", {{"Content-Type", "application/json"}},
                 change);
  };
  ASSERT_EQ(postWhenStarted(change).status, 200);  // started; the plain answer does not wait

  testsupport::HttpReply stored;
  std::thread waiting([&] { stored = postStored(port); });
  std::vector<Trail::Hold> writes = store->Take();
  for (Trail::Hold& write : writes) write.Done();
  waiting.join();
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(json::parse(stored.body)["setVariable"]["value"], "v");

  testsupport::HttpReply refused;
  std::thread failing([&] { refused = postStored(port); });
  for (Trail::Hold& write : store->Take()) write.Failed("refused by the database: too long");
  failing.join();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json::parse(refused.body), json::parse(R"({"message": "not stored", "failed":
                ["database: script_variable global k: refused by the database: too long"]})"));

  // Another interface on the same bus, with a short limit: the writes stay pending.
  Options impatient;
  impatient.listen = "127.0.0.1:0";
  impatient.storedWaitLimit = std::chrono::milliseconds(100);
  auto second = New(std::move(impatient));
  ASSERT_TRUE(second);
  bus.Join(*second);
  bus.RunEvent(std::make_shared<const events::Started>());
  testsupport::HttpReply late;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    late = postStored((*second)->Port());
    return late.status != 413;
  }));
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(json::parse(late.body), json::parse(R"({"message": "not stored within 0.1 s",
                            "pending": ["database: script_variable global k"]})"));
  store->Take();

  for (const char* refusedInput : {
           R"({"pairDevice": {"id": "hue:10.0.0.2"}})",
           R"({"searchDevices": {"id": "hue:10.0.0.2"}})",
       }) {
    auto reply = Fetch(port, "POST", "/command?wait=stored", {{"Content-Type", "application/json"}},
                       refusedInput);
    EXPECT_EQ(reply.status, 400) << refusedInput;
    EXPECT_THAT(json::parse(reply.body).value("message", ""),
                testing::HasSubstr("wait=stored is not offered for"));
  }
  auto unknown =
      Fetch(port, "POST", "/command?wait=soon", {{"Content-Type", "application/json"}}, change);
  EXPECT_EQ(unknown.status, 400);
}

TEST_F(ServiceTest, ServesTheSnapshotBuiltFromPatches) {
  EXPECT_EQ(state(), json::parse(R"({"devices": {}, "assignments": {}, "scripts": {},
                                     "triggers": {}, "hubs": {}, "variables": {},
                                     "settings": {}})"));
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

TEST_F(ServiceTest, SimpleSubscriptionSaysItIsAliveWhenNothingChanges) {
  // Taken before the connection: the server's quiet time starts when it sends the snapshot,
  // which is before the client has read it.
  const auto before = std::chrono::steady_clock::now();
  WebSocketClient client(port, "/subscribe-simple");
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(json::parse(client.Read().value_or("null")).contains("full"));
  auto quiet = json::parse(client.Read().value_or("null"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, kQuietLimit);
  EXPECT_EQ(quiet, json::parse(R"({"devices": {}, "assignments": {}, "scripts": {},
                                   "triggers": {}, "hubs": {}, "variables": {}, "settings": {}})"));
}

// The preview of a pattern is what an assignment of it would take, in the same order; the new
// routes answer only to the hosts every route answers to.
TEST_F(ServiceTest, ResolvesPatternsAsTheResolverDoes) {
  report("hue:b:2", "Desk");
  report("hue:b:1", "Arc");
  report("nanoleaf:c:7", "");
  bus.RunCommand(std::make_shared<commands::AddAlias>("hue:b:{1,2}", "quorbel:room:Living room"));
  auto resolved = [&](const std::string& query) {
    auto reply = Fetch(port, "GET", "/resolve" + query);
    EXPECT_EQ(reply.status, 200) << query << " " << reply.body;
    return json::parse(reply.body);
  };
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return resolved("?match=quorbel%3Aroom%3ALiving%20room")["devices"].size() == 2; }));
  struct Case {
    std::string query;
    bool valid;
    std::vector<std::string> devices;
  } cases[] = {
      {"?match=**", true, {"hue:b:1", "hue:b:2", "nanoleaf:c:7"}},  // named ones by name first
      {"?match=hue%3A*", true, {}},
      {"?match=quorbel%3Aroom%3ALiving+room", true, {"hue:b:1", "hue:b:2"}},
      {"?match=%7Bnanoleaf%3Ac%3A7%2Chue%3Ab%3A2%7D", true, {"hue:b:2", "nanoleaf:c:7"}},
      {"?match=%5B", false, {}},
      {"?match=", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved(c.query), json({{"valid", c.valid}, {"devices", c.devices}})) << c.query;
  }
  EXPECT_EQ(Fetch(port, "GET", "/resolve?match=%zz").status, 400);
  for (const char* path : {"/resolve?match=**", "/events"}) {
    EXPECT_EQ(Fetch(port, "GET", path, {{"Host", "evil.example"}}).status, 403) << path;
  }
}

TEST_F(ServiceTest, ListsTheNewestLogsAndFailures) {
  bus.RunEvent(std::make_shared<events::Log>("", "info", "assignment_matched_none", "first"));
  bus.RunEvent(std::make_shared<events::DeviceFailed>("hue:10.0.0.9", "invalid hub address"));
  auto events = [&](const std::string& query) {
    return json::parse(Fetch(port, "GET", "/events" + query).body)["events"];
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return events("").size() == 2; }));
  const json newest = events("?limit=1");
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["id"], "hue:10.0.0.9");
  EXPECT_EQ(newest[0]["level"], "error");
  EXPECT_EQ(newest[0]["code"], "device_failed");
  EXPECT_EQ(newest[0]["message"], "invalid hub address");
  EXPECT_TRUE(newest[0]["time"].is_string());
  EXPECT_EQ(events("")[1]["message"], "first");
  EXPECT_TRUE(events("?limit=0").empty());
  for (const char* query : {"?limit=x", "?limit=-1", "?limit="}) {
    EXPECT_EQ(Fetch(port, "GET", std::string("/events") + query).status, 400) << query;
  }
}

// Each embedded file with the type of its extension; the page itself checked again on every
// load, the hashed assets it names kept for good.
TEST_F(ServiceTest, ServesTheUiFilesWithTheirTypesAndCaching) {
  auto page = Fetch(port, "GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  for (const auto& file : FrontendFiles()) {
    const std::string path = "/" + std::string(file.path);
    auto reply = Fetch(port, "GET", path);
    ASSERT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.headers["content-type"], platform::httpserver::ContentTypeFor(file.path))
        << path;
    EXPECT_EQ(reply.headers["cache-control"], CacheControlFor(path)) << path;
  }
  EXPECT_EQ(Fetch(port, "GET", "/missing.js").headers.count("cache-control"), 0u);
}

TEST_F(ServiceTest, ConvertsColours) {
  auto kelvin = Fetch(port, "GET", "/color/k:2700");
  EXPECT_EQ(kelvin.status, 200);
  EXPECT_EQ(json::parse(kelvin.body)["k"], 2700);
  EXPECT_EQ(Fetch(port, "GET", "/color/nonsense").status, 400);
}

// GET "/metrics" exists only where it is switched on, asks for its token, and tells the
// connections, the subscribers and the commands answered as they come and go.
TEST_F(ServiceTest, ServesMetricsToTheHolderOfItsTokenOnly) {
  EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 404) << "off unless switched on";

  Options options;
  options.listen = "127.0.0.1:0";
  options.metricsText = [] { return platform::ProcessMetrics().Text(); };
  options.metricsToken = "a-token-of-some-length";
  auto created = New(std::move(options));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  std::shared_ptr<Service> metered = *created;
  const std::uint16_t meteredPort = metered->Port();
  EventBus meteredBus;
  meteredBus.Join(metered);
  auto scrape = [&](const std::string& authorization) {
    return Fetch(meteredPort, "GET", "/metrics", {{"Authorization", authorization}});
  };
  for (const std::string& refused :
       {std::string(), std::string("Bearer wrong-token-of-a-length"),
        std::string("Bearer a-token-of-some-lengt"), std::string("Basic a-token-of-some-length")}) {
    auto reply = scrape(refused);
    EXPECT_EQ(reply.status, 401) << refused;
    EXPECT_EQ(reply.headers["www-authenticate"], "Bearer") << refused;
    EXPECT_EQ(reply.body.find("quorbel4_"), std::string::npos) << refused;
  }
  auto series = [&](const std::string& name) {
    auto reply = scrape("Bearer a-token-of-some-length");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return testsupport::SeriesValue(reply.body, name).value_or(-1);
  };
  EXPECT_GE(series("quorbel4_http_connections{kind=\"http\"}"), 1) << "the scrape itself";
  {
    WebSocketClient simple(meteredPort, "/subscribe-simple");
    WebSocketClient list(meteredPort, "/subscribe");
    ASSERT_TRUE(simple.Connected() && list.Connected());
    EXPECT_EQ(series("quorbel4_http_subscribers{path=\"/subscribe-simple\"}"), 1);
    EXPECT_EQ(series("quorbel4_http_subscribers{path=\"/subscribe\"}"), 1);
    EXPECT_EQ(series("quorbel4_http_connections{kind=\"websocket\"}"), 2);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return series("quorbel4_http_connections{kind=\"websocket\"}") == 0 &&
           series("quorbel4_http_subscribers{path=\"/subscribe\"}") == 0;
  }));

  const auto answered = [&](const char* code) {
    return series(std::string("quorbel4_http_commands_total{code=\"") + code + "\"}");
  };
  const double waiting = std::max(0.0, answered("413"));
  const double accepted = std::max(0.0, answered("200"));
  const double unreadable = std::max(0.0, answered("400"));
  const std::string alias = R"({"addAlias": {"match": "a", "alias": "quorbel:x"}})";
  EXPECT_EQ(
      Fetch(meteredPort, "POST", "/command", {{"Content-Type", "application/json"}}, alias).status,
      413);
  meteredBus.RunEvent(std::make_shared<const events::Started>());
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Fetch(meteredPort, "POST", "/command", {{"Content-Type", "application/json"}}, alias)
               .status == 200;
  }));
  EXPECT_EQ(
      Fetch(meteredPort, "POST", "/command", {{"Content-Type", "application/json"}}, "{").status,
      400);
  EXPECT_GE(answered("413") - waiting, 1);
  EXPECT_EQ(answered("200") - accepted, 1);
  EXPECT_EQ(answered("400") - unreadable, 1);
}

}  // namespace
}  // namespace quorbel::httpapiv1
