// The server binary with a private database and a simulated Hue bridge over HTTPS, driven only
// through the HTTP interface, as a user drives it: pairing, the bridge's devices in GET "/state",
// colours reaching the lights, buttons firing triggers, sensors, a stream the bridge ends, a
// peer on the bridge's address that is no bridge, an answer without end, a wrong key, a changed
// certificate, hub addresses that are not hosts, a restart that reconnects from the database, and
// the sun's trigger and adaptive white with the server's clock moved by libfaketime. Each test
// walks through several steps on one server and bridge, to keep the number of server starts low.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/color/color.h"
#include "internal/color/gamut.h"
#include "platform/mysql/mysql_pool.h"
#include "services/hue/bridge_on_loopback.h"
#include "services/hue/recorded_home.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/sun/sky.h"
#include "services/sun/sun_time.h"
#include "support/local_time.h"
#include "support/server_on_database.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using namespace testsupport::recordedhome;

using namespace std::chrono_literals;
using nlohmann::json;

// How long a check for something that must not come listens.
constexpr auto kQuietWindow = std::chrono::milliseconds(1500);

const color::Gamut kGamutC{"C", {0.6915, 0.3083}, {0.17, 0.7}, {0.1532, 0.0475}};

// A colour text as a gamut-C lamp can show it.
color::XY fitted(std::string_view text) { return kGamutC.Conform(*color::Parse(text)->ToXY()->XY); }

std::string manual(std::string_view match, std::string_view color, double intensity) {
  return json{{"assign",
               {{"match", match},
                {"effect",
                 {{"manual",
                   {{"power", true},
                    {"color", color},
                    {"intensity", intensity},
                    {"temperature", nullptr}}}}}}}}
      .dump();
}

// An assign of a gradient of lit colours over `match`.
std::string gradient(std::string_view match, const std::vector<std::string>& colors,
                     std::int64_t animationMs, bool interpolate) {
  json states = json::array();
  for (const std::string& color : colors) {
    states.push_back(
        {{"power", true}, {"temperature", nullptr}, {"intensity", 1}, {"color", color}});
  }
  return json{{"assign",
               {{"match", match},
                {"effect",
                 {{"gradient",
                   {{"states", states},
                    {"animationMs", animationMs},
                    {"reverse", false},
                    {"interpolate", interpolate}}}}}}}}
      .dump();
}

bool isLightUpdate(const sim::LoggedRequest& request) {
  return request.method == "PUT" && request.target.find("/light/") != std::string::npos;
}

// What refusing an answer without end may cost the server at most: the 8 MiB it reads up to, and
// room. The sanitizers' allocator (redzones, shadow, quarantine) about doubles what a buffer costs.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostGrowthKiB = 2 * 16 * 1024;
#else
constexpr long kMostGrowthKiB = 16 * 1024;
#endif

// The process's resident memory, from /proc; 0 once it is gone.
long residentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

class HueServerTest : public testing::Test {
 protected:
  void SetUp() override {
    database = TestDatabase::Require();
    if (!database) return;
    const DatabaseSettings& settings = database->Settings();
    auto opened = OpenPool(settings);
    ASSERT_TRUE(opened) << opened.error().Text();
    pool = std::move(*opened);
    queries = std::make_unique<mysqlgen::Queries>(*pool);
    server = std::make_unique<ServerOnDatabase>(settings, serverSettings);
  }

  // Whether the server has stored the bridge's credentials with its pin and one assignment:
  // what a restart needs, and what a server stopped too early would lose.
  bool stored(const std::string& key) const {
    auto auths = queries->ListDeviceAuth(platform::Context::Background());
    auto assignments = queries->ListDeviceAssignments(platform::Context::Background());
    if (!auths || auths->size() != 1 || !assignments || assignments->size() != 1) return false;
    json extras = json::parse((*auths)[0].Extras, nullptr, false);
    return (*auths)[0].ApiKey == key && extras.is_object() &&
           extras.value("certificatePin", "") == bridge->CertificatePin();
  }

  std::string hub() const { return "hue:" + bridge.Address(); }
  std::string device(const char* id) const { return fmt::format("{}:{}", hub(), id); }
  json deviceState(const char* id) const {
    json state = server->State();
    if (!state.is_object() || !state["devices"].contains(device(id))) return nullptr;
    return state["devices"][device(id)];
  }
  json light(const char* id) const { return bridge->Home().Resource(id).value_or(json()); }
  bool lightShows(const char* id, const color::XY& xy) const {
    json shown = light(id);
    return shown.is_object() && shown["on"]["on"] == true &&
           color::XY{shown["color"]["xy"]["x"], shown["color"]["xy"]["y"]}.DistanceTo(xy) < 0.002;
  }
  void post(const std::string& command) const {
    HttpReply reply = server->Command(command);
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
  }
  // A trigger on one button of a device.
  std::string buttonTrigger(const char* id, const char* button) const {
    return json{{"updateTrigger",
                 {{"id", nullptr},
                  {"name", button},
                  {"event", "Button"},
                  {"deviceMatch", device(id)},
                  {"parameter", button},
                  {"scriptTarget", device(kWhiteLamp)},
                  {"scriptName", "none"},
                  {"scriptPre", json::array()},
                  {"scriptPost", json::array()}}}}
        .dump();
  }
  void connect(const std::string& key) const {
    post(json{{"connectDevice", {{"id", hub()}, {"apiKey", key}}}}.dump());
  }
  // Reads the server's output until `text` stands on `count` lines of it (or more).
  bool waitForLines(const std::string& text, long count) {
    return waitForLinesWithin(text, count, kGenerous);
  }
  bool waitForLinesWithin(const std::string& text, long count,
                          std::chrono::steady_clock::duration limit) {
    server->Process().ReadUntil(
        [&](const std::string&, const std::string&) {
          return server->CountStdoutLines(text) >= count;
        },
        limit);
    return server->CountStdoutLines(text) >= count;
  }
  // Reads the server's output for a moment, and whether `text` came meanwhile.
  bool quietUnless(const std::string& text) {
    const long before = server->CountStdoutLines(text);
    return waitForLinesWithin(text, before + 1, kQuietWindow);
  }
  void stopServer() {
    server->Process().Signal(SIGTERM);
    server->Process().WaitForExit(kGenerous);
  }
  void startServer() {
    server = std::make_unique<ServerOnDatabase>(database->Settings(), serverSettings);
  }
  // Connects to the bridge with a key it knows, and waits for the lamps.
  void connectLamps() {
    connect(bridge->AddKey());
    EXPECT_TRUE(server->WaitForDevice(device(kWhiteLamp)));
    EXPECT_TRUE(server->WaitForDevice(device(kColorLamp)));
  }
  // The key must show nowhere in what the server wrote.
  void expectKeyHidden(const std::string& key) {
    std::string output = server->Output();
    EXPECT_EQ(output.find(key), std::string::npos) << "the key appears in the server's output";
  }

  // Added to the environment of every server the test starts.
  std::vector<std::string> serverSettings;
  BridgeOnLoopback bridge;
  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<platform::mysql::Pool> pool;
  std::unique_ptr<mysqlgen::Queries> queries;
  std::unique_ptr<ServerOnDatabase> server;
};

TEST_F(HueServerTest, APairedBridgeShowsItsDevicesTakesColoursAndReportsItsSensors) {
  if (!server || !server->Started()) return;
  // Pairing: nothing until the link button is pressed.
  post(json{{"pairDevice", {{"id", hub()}, {"apiKey", ""}}}}.dump());
  ASSERT_TRUE(WaitUntil([&] { return bridge->Requests().Count() >= 2; }));
  EXPECT_FALSE(quietUnless("DeviceAccepted"));
  bridge->PressLinkButton();
  ASSERT_TRUE(server->WaitForStdout(fmt::format("[EVENT] DeviceAccepted(id:{}, apiKey:", hub())));
  ASSERT_EQ(bridge->Keys().size(), 1u);
  const std::string key = bridge->Keys().front();

  // The bridge connects at once: its devices, names, flags and gamuts.
  ASSERT_TRUE(server->WaitForDevice(device(kDimmer)));
  json lamp = deviceState(kColorLamp);
  EXPECT_EQ(lamp["hwState"]["internalName"], "Hue light with color and color temperature 1");
  EXPECT_EQ(lamp["hwState"]["supportFlags"], 7);
  EXPECT_EQ(lamp["hwState"]["colorFlags"], 17);
  EXPECT_EQ(lamp["hwState"]["colorGamut"]["label"], "C");
  EXPECT_EQ(deviceState(kWhiteLamp)["hwState"]["colorKelvinRange"], json::array({2202, 6535}));
  EXPECT_EQ(deviceState(kDimmer)["hwState"]["buttons"],
            json::array({"On", "DimUp", "DimDown", "Off"}));

  // A colour, a gradient over two lamps, and a white.
  post(manual(device(kColorLamp), "rgb:1.000,0.000,0.000", 0.5));
  EXPECT_TRUE(WaitUntil([&] {
    return lightShows(kColorLampLight, fitted("rgb:1,0,0")) &&
           light(kColorLampLight)["dimming"]["brightness"] == 50;
  })) << light(kColorLampLight).dump();
  post(gradient(fmt::format("{}:{{{},{}}}", hub(), kColorLamp, kLightstrip),
                {"rgb:0.000,1.000,0.000", "rgb:0.000,0.000,1.000"}, 3600000, false));
  const color::XY green = fitted("rgb:0,1,0");
  const color::XY blue = fitted("rgb:0,0,1");
  EXPECT_TRUE(WaitUntil([&] {
    return (lightShows(kColorLampLight, green) && lightShows(kLightstripLight, blue)) ||
           (lightShows(kColorLampLight, blue) && lightShows(kLightstripLight, green));
  })) << light(kColorLampLight).dump()
      << light(kLightstripLight).dump();
  post(manual(device(kWhiteLamp), "k:2700", 1));
  EXPECT_TRUE(WaitUntil([&] {
    json white = light(kWhiteLampLight);
    return white["on"]["on"] == true && white["color_temperature"]["mirek"] == 370;
  })) << light(kWhiteLampLight).dump();

  // A button press fires a trigger; motion and temperature reach the sensors.
  post(buttonTrigger(kDimmer, "DimDown"));
  ASSERT_TRUE(WaitUntil([&] { return server->State()["triggers"].size() == 1; }));
  ASSERT_TRUE(bridge->Home().PressButton(kDimmerButtons[2], "initial_press"));
  EXPECT_TRUE(
      server->WaitForStdout(fmt::format("ButtonPressed(name=DimDown, id={})", device(kDimmer))));
  EXPECT_TRUE(server->WaitForStdout("[TRIGGER] Running"));
  ASSERT_TRUE(bridge->Home().SetMotion(kMotion, true));
  ASSERT_TRUE(bridge->Home().SetTemperature(kTemperature, 24.5));
  EXPECT_TRUE(WaitUntil([&] {
    json sensors = deviceState(kMotionSensor)["sensors"];
    return sensors["lastMotion"] == 0 && sensors["temperature"] == 24.5;
  })) << deviceState(kMotionSensor)["sensors"].dump();

  // The bridge ends its stream while an effect runs: the stream is opened again in the same run,
  // the updates go on, nothing fails and nothing is introduced again.
  post(gradient(fmt::format("{}:{{{},{}}}", hub(), kColorLamp, kLightstrip),
                {"rgb:1.000,0.000,0.000", "rgb:0.000,0.000,1.000"}, 100, true));
  const long readyBefore = server->CountStdoutLines("[EVENT] DeviceReady(");
  ASSERT_TRUE(bridge->Requests().WaitFor(isLightUpdate, kGenerous, bridge->Requests().Count()));
  bridge->DropStreams();
  const std::size_t requestsAfter = bridge->Requests().Count();
  EXPECT_TRUE(server->WaitForStdout("code:hue_stream_reopened"));
  EXPECT_TRUE(WaitUntil([&] { return bridge->Count().streams == 2; }));
  EXPECT_TRUE(bridge->Requests().WaitFor(isLightUpdate, kGenerous, requestsAfter));
  EXPECT_FALSE(quietUnless("DeviceFailed("));
  EXPECT_EQ(server->CountStdoutLines("code:hue_bridge_starting"), 1);
  EXPECT_EQ(server->CountStdoutLines("[EVENT] DeviceReady("), readyBefore);
  expectKeyHidden(key);
}

// Something else on the bridge's address answering nonsense is not taken for the bridge, and an
// answer without end costs no more memory than its limit.
// Pairing keeps the entertainment stream's key out of sight; an effect on the lamps of an area
// streams to it, ends with the effect, and falls back to REST when another application holds it.
TEST_F(HueServerTest, APairedBridgeStreamsAnEffectToItsEntertainmentArea) {
  if (!server || !server->Started()) return;
  post(json{{"pairDevice", {{"id", hub()}, {"apiKey", ""}}}}.dump());
  ASSERT_TRUE(WaitUntil([&] { return bridge->Requests().Count() >= 1; }));
  bridge->PressLinkButton();
  ASSERT_TRUE(server->WaitForStdout(fmt::format("[EVENT] DeviceAccepted(id:{}, apiKey:", hub())));
  ASSERT_TRUE(server->WaitForDevice(device(kGradientStrip)));
  const std::string key = bridge->Keys().back();
  const std::string clientKey = bridge->ClientKeys().at(key);
  ASSERT_TRUE(WaitUntil([&] {
    auto auths = queries->ListDeviceAuth(platform::Context::Background());
    if (!auths || auths->size() != 1) return false;
    json extras = json::parse((*auths)[0].Extras, nullptr, false);
    return extras.is_object() && extras.value("clientKey", "") == clientKey;
  }));

  // The area in the snapshot, and a pattern that names its lamps.
  const std::vector<std::string> lamps = {device(kColorLamp), device(kLightstrip),
                                          device(kGradientStrip)};
  auto area = [&] {
    json hubs = server->State()["hubs"];
    if (!hubs.contains(hub()) || !hubs[hub()].contains("areas")) return json();
    for (const json& each : hubs[hub()]["areas"]) {
      if (each["id"] == kArea) return each;
    }
    return json();
  };
  ASSERT_TRUE(WaitUntil([&] { return area().is_object(); })) << server->State()["hubs"].dump();
  EXPECT_EQ(server->State()["hubs"][hub()]["streaming"], "ready");
  EXPECT_EQ(area()["name"], "Entertainmentroom 1");
  EXPECT_EQ(area()["channels"], 10);
  const json lights = area()["lights"];
  EXPECT_EQ(std::set<std::string>(lights.begin(), lights.end()),
            std::set<std::string>(lamps.begin(), lamps.end()));
  const std::string pattern = fmt::format("{}:area:Entertainmentroom 1", hub());
  const std::vector<std::string> colors = {"rgb:1.000,0.000,0.000", "rgb:0.000,1.000,0.000",
                                           "rgb:0.000,0.000,1.000"};
  auto lampPuts = [&](std::size_t from) {
    std::size_t puts = 0;
    for (const auto& request : bridge->Requests().Entries(from)) {
      for (const char* light : {kColorLampLight, kLightstripLight, kGradientStripLight}) {
        if (request.method == "PUT" && request.target.ends_with(light)) ++puts;
      }
    }
    return puts;
  };

  post(gradient(pattern, colors, 50, true));
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().frames > 25; }));
  EXPECT_TRUE(WaitUntil([&] { return area()["state"] == "streaming"; })) << area().dump();
  const std::size_t streaming = bridge->Requests().Count();
  const std::size_t frames = bridge->Count().frames;
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return bridge->Count().frames > frames + 50; }));
  for (const char* light : {kColorLampLight, kLightstripLight, kGradientStripLight}) {
    EXPECT_GT(bridge->Home().LastTaken(light).value_or(since), since) << light;
  }
  EXPECT_EQ(lampPuts(streaming), 0u) << "no light PUT while the area streams";

  post(json{{"unassign", {{"match", pattern}}}}.dump());
  EXPECT_TRUE(WaitUntil(
      [&] { return bridge->Home().Resource(kArea).value().value("status", "") == "inactive"; }));
  EXPECT_FALSE(quietUnless("code:hue_streaming_fallback"));

  // Another application takes the area: the effect goes by REST.
  ASSERT_TRUE(bridge->Home().HoldArea(kArea, true));
  const std::size_t held = bridge->Requests().Count();
  post(gradient(pattern, colors, 50, true));
  EXPECT_TRUE(waitForLines("code:hue_streaming_fallback", 1));
  EXPECT_TRUE(WaitUntil([&] { return lampPuts(held) >= 3; }));
  EXPECT_TRUE(WaitUntil([&] { return area()["state"] == "taken by another application"; }));

  // The stream's key is nowhere in what the server says.
  expectKeyHidden(key);
  expectKeyHidden(clientKey);
  EXPECT_EQ(server->State().dump().find(clientKey), std::string::npos);
}

TEST_F(HueServerTest, APeerThatIsNoBridgeIsNotPinnedAndAnAnswerWithoutEndIsRefused) {
  if (!server || !server->Started()) return;
  const auto identity = bridge->Identity();
  bridge.Impersonate("{\"not\": json");
  post(json{{"pairDevice", {{"id", hub()}, {"apiKey", ""}}}}.dump());
  ASSERT_TRUE(WaitUntil([&] { return bridge.ImpostorRequests() >= 2; }));
  bridge.Restart(identity);
  bridge->PressLinkButton();
  ASSERT_TRUE(server->WaitForStdout(fmt::format("[EVENT] DeviceAccepted(id:{}, apiKey:", hub())));
  ASSERT_TRUE(server->WaitForDevice(device(kColorLamp)));
  const std::string key = bridge->Keys().back();
  ASSERT_TRUE(WaitUntil([&] {
    auto auths = queries->ListDeviceAuth(platform::Context::Background());
    if (!auths || auths->size() != 1) return false;
    json extras = json::parse((*auths)[0].Extras, nullptr, false);
    return extras.is_object() && extras.value("certificatePin", "") == bridge->CertificatePin();
  }));

  // Connected anew, the bridge answers its resource read with a list that never ends.
  bridge->SetOversizedReads(std::size_t{100} << 20);
  const pid_t pid = server->Process().Pid();
  const long before = residentKiB(pid);
  std::atomic<long> most{before};
  std::atomic<bool> looking{true};
  std::thread looker([&] {
    while (looking) {
      most = std::max(most.load(), residentKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  connect(key);
  const bool refused = server->Process().ReadUntil(
      [](const std::string&, const std::string& err) {
        return err.find("answer over the size limit of 8 MiB") != std::string::npos;
      },
      kGenerous);
  looking = false;
  looker.join();
  ASSERT_TRUE(refused) << server->Output();
  EXPECT_LT(most - before, kMostGrowthKiB) << "KiB resident before: " << before;
  EXPECT_TRUE(server->WaitForStdout(
      fmt::format("DeviceFailed(id:{}, err:Run failed: failed to connect to bridge)", hub())));
  // Once it answers as it should, the next run connects.
  bridge->SetOversizedReads(std::nullopt);
  EXPECT_TRUE(waitForLines("code:hue_bridge_starting", 2));
  expectKeyHidden(key);
}

TEST_F(HueServerTest, APressIsOnePressByItsListedNameRoomsAreNoDevicesAndDarkIsOff) {
  if (!server || !server->Started()) return;
  connect(bridge->AddKey());
  ASSERT_TRUE(server->WaitForDevice(device(kWallSwitch)));

  // A trigger on the button the device lists, fired by one short press whose release the
  // bridge stamps a whole second after the press.
  EXPECT_EQ(deviceState(kWallSwitch)["hwState"]["buttons"], json::array({"Button1", "Button2"}));
  post(buttonTrigger(kWallSwitch, "Button2"));
  ASSERT_TRUE(WaitUntil([&] { return server->State()["triggers"].size() == 1; }));
  using std::chrono::floor;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  ASSERT_TRUE(bridge->Home().PressButton(kWallSwitchButtons[1], "initial_press"));
  const auto pressedIn = floor<seconds>(system_clock::now());
  ASSERT_TRUE(WaitUntil([&] { return floor<seconds>(system_clock::now()) > pressedIn; }));
  ASSERT_TRUE(bridge->Home().PressButton(kWallSwitchButtons[1], "short_release"));
  const std::string press = fmt::format("ButtonPressed(name=Button2, id={})", device(kWallSwitch));
  EXPECT_TRUE(waitForLines(press, 1));
  EXPECT_TRUE(server->WaitForStdout("[TRIGGER] Running"));
  EXPECT_FALSE(quietUnless(press));
  EXPECT_EQ(server->CountStdoutLines("[TRIGGER] Running"), 1);

  // Motion of a room, an area and a camera: none of them is a device, nothing is sensed.
  for (const char* motion : {kRoomMotion, kAreaMotion, kCameraMotion}) {
    ASSERT_TRUE(bridge->Home().SetMotion(motion, true));
  }
  const std::string aggregates[] = {device(kRoomMotion), device(kAreaMotion), device(kCamera)};
  server->Process().ReadUntil([](const std::string&, const std::string&) { return false; },
                              kQuietWindow);
  for (const std::string& id : aggregates) {
    EXPECT_EQ(server->CountStdoutLines(fmt::format("MotionSensed(id={},", id)), 0) << id;
  }
  const json state = server->State();
  for (const auto& [id, shown] : state["devices"].items()) {
    if (!id.starts_with(hub() + ":")) continue;
    EXPECT_TRUE(shown["hwState"].is_object() && !shown["hwState"]["internalName"].empty()) << id;
  }

  // Intensity 0 is dark, not the lamp's lowest brightness; the next intensity lights it again.
  auto assign = [&](const json& power, double intensity) {
    post(json{{"assign",
               {{"match", device(kColorLamp)},
                {"effect",
                 {{"manual",
                   {{"power", power},
                    {"color", nullptr},
                    {"intensity", intensity},
                    {"temperature", nullptr}}}}}}}}
             .dump());
  };
  assign(true, 0);
  EXPECT_TRUE(WaitUntil([&] { return light(kColorLampLight)["on"]["on"] == false; }))
      << light(kColorLampLight).dump();
  assign(nullptr, 0.5);
  EXPECT_TRUE(WaitUntil([&] {
    json lamp = light(kColorLampLight);
    return lamp["on"]["on"] == true && lamp["dimming"]["brightness"] == 50;
  })) << light(kColorLampLight).dump();
}

TEST_F(HueServerTest, AWrongKeyFailsEveryRetryAndAddressesThatAreNotHostsFailAtOnce) {
  if (!server || !server->Started()) return;
  connect("a-key-this-bridge-never-issued");
  const std::string failed =
      fmt::format("DeviceFailed(id:{}, err:Run failed: failed to connect to bridge)", hub());
  EXPECT_TRUE(waitForLines(failed, 2)) << server->Output();
  EXPECT_TRUE(waitForLines("code:connect_failed", 2));

  const std::size_t requests = bridge->Requests().Count();
  for (const char* host : {"a/b", "host?x=1", "h#1", "user@host", "10.0.0.1 x"}) {
    const std::string id = fmt::format("hue:{}", host);
    post(json{{"pairDevice", {{"id", id}, {"apiKey", ""}}}}.dump());
    post(json{{"connectDevice", {{"id", id}, {"apiKey", "k"}}}}.dump());
    EXPECT_TRUE(waitForLines(fmt::format("DeviceFailed(id:{}, err:invalid hub address", id), 2))
        << host;
  }
  // Only the wrong key's retries went on reaching the bridge.
  for (const auto& request : bridge->Requests().Entries(requests)) {
    EXPECT_EQ(request.target, "/clip/v2/resource");
  }
  expectKeyHidden("a-key-this-bridge-never-issued");
}

TEST_F(HueServerTest, ARestartReconnectsFromTheDatabaseAndABridgeWithAnotherCertificateIsRefused) {
  if (!server || !server->Started()) return;
  const std::string key = bridge->AddKey();
  connect(key);
  // Connected without a pin: the bridge's key is recorded with the credentials.
  ASSERT_TRUE(server->WaitForStdout(fmt::format("[EVENT] DeviceAccepted(id:{}, apiKey:", hub())));
  ASSERT_TRUE(server->WaitForDevice(device(kColorLamp)));
  post(manual(device(kColorLamp), "rgb:1.000,0.000,0.000", 0.8));
  ASSERT_TRUE(WaitUntil([&] { return lightShows(kColorLampLight, fitted("rgb:1,0,0")); }));
  ASSERT_TRUE(WaitUntil([&] { return stored(key); }));

  // Changed by hand while the server is down; the assignment puts it back after the restart.
  stopServer();
  ASSERT_EQ(bridge->Home()
                .UpdateLight(kColorLampLight, {{"color", {{"xy", {{"x", 0.2}, {"y", 0.2}}}}}})
                .status,
            200);
  startServer();
  ASSERT_TRUE(server->Started());
  EXPECT_TRUE(server->WaitForStdout("code:hue_bridge_starting"));
  EXPECT_TRUE(WaitUntil([&] { return lightShows(kColorLampLight, fitted("rgb:1,0,0")); }))
      << light(kColorLampLight).dump();
  expectKeyHidden(key);

  // Another bridge at the address, with another key pair: refused before the key is sent.
  auto impostor = platform::httpserver::GenerateSelfSigned(bridge.Address());
  ASSERT_TRUE(impostor);
  stopServer();
  bridge.Restart(*impostor);
  startServer();
  ASSERT_TRUE(server->Started());
  EXPECT_TRUE(server->WaitForStdout(
      fmt::format("DeviceFailed(id:{}, err:Run failed: the bridge's certificate changed", hub())));
  EXPECT_EQ(bridge->Requests().Count(), 0u);
  expectKeyHidden(key);
}

// Forgetting a connected bridge ends it: its devices leave the state and the database and do not
// come back, its buttons run nothing, and a restart does not bring it back.
TEST_F(HueServerTest, AForgottenBridgeStaysGone) {
  if (!server || !server->Started()) return;
  connect(bridge->AddKey());
  ASSERT_TRUE(server->WaitForDevice(device(kDimmer)));
  post(buttonTrigger(kDimmer, "DimDown"));
  const auto devicesOfTheBridge = [&] {
    json state = server->State();
    std::size_t count = 0;
    if (state.is_object() && state["devices"].is_object()) {
      for (const auto& [id, entry] : state["devices"].items()) count += id.starts_with(hub() + ":");
    }
    return count;
  };
  const auto rowsOfTheBridge = [&] {
    std::size_t count = 0;
    if (auto rows = queries->ListDeviceInfos(platform::Context::Background())) {
      for (const auto& row : *rows) count += row.ID.starts_with(hub());
    }
    if (auto auths = queries->ListDeviceAuth(platform::Context::Background())) {
      count += auths->size();
    }
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return rowsOfTheBridge() > 1; }));

  post(json{{"forgetDevice", {{"id", hub()}}}}.dump());
  ASSERT_TRUE(WaitUntil([&] { return devicesOfTheBridge() == 0 && rowsOfTheBridge() == 0; }));
  // The bridge goes on reporting; nothing of it comes back.
  ASSERT_TRUE(bridge->Home().SetMotion(kMotion, true));
  ASSERT_TRUE(bridge->Home().PressButton(kDimmerButtons[2], "initial_press"));
  EXPECT_FALSE(waitForLinesWithin("[TRIGGER] Running", 1, std::chrono::seconds(10)));
  EXPECT_EQ(devicesOfTheBridge(), 0u);
  EXPECT_EQ(rowsOfTheBridge(), 0u);

  stopServer();
  startServer();
  ASSERT_TRUE(server->Started());
  EXPECT_FALSE(quietUnless("hue_bridge_starting"));
  EXPECT_EQ(devicesOfTheBridge(), 0u);
}

// The IDs of the process's threads, as /proc lists them now.
std::set<std::string> threadIDs(pid_t pid) {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Light updates run on each bridge's few workers: a gradient that keeps every pass busy starts
// no thread of its own, however many requests it makes.
TEST(HueServerThreads, AGradientOnTwentyLightsStartsNoThreadPerRequest) {
  auto database = TestDatabase::Require();
  if (!database) return;
  sim::hue::BridgeOptions options;
  options.home.extraColorLights = 20;
  BridgeOnLoopback bridge(options);
  ServerOnDatabase server(database->Settings());
  ASSERT_TRUE(server.Started());
  const std::string hub = "hue:" + bridge.Address();
  HttpReply reply =
      server.Command(json{{"connectDevice", {{"id", hub}, {"apiKey", bridge->AddKey()}}}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto last = bridge->Home().Named("device", "Extra light 20");
  ASSERT_TRUE(last);
  ASSERT_TRUE(server.WaitForDevice(fmt::format("{}:{}", hub, (*last)["id"].get<std::string>())));

  const std::size_t atRest = threadIDs(server.Process().Pid()).size();
  const std::size_t updatesBefore = bridge->Count().lightUpdates;
  reply = server.Command(
      gradient(hub + ":**", {"rgb:1.000,0.000,0.000", "rgb:0.000,0.000,1.000"}, 1000, true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Looked at every millisecond, so that even a thread of one request is seen.
  std::set<std::string> seen;
  std::atomic<bool> looking{true};
  const pid_t pid = server.Process().Pid();
  std::thread looker([&] {
    while (looking) {
      const std::set<std::string> now = threadIDs(pid);
      seen.insert(now.begin(), now.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  server.Process().ReadUntil([](const std::string&, const std::string&) { return false; },
                             std::chrono::seconds(10));
  looking = false;
  looker.join();
  EXPECT_GT(bridge->Count().lightUpdates, updatesBefore + 20);
  EXPECT_LE(seen.size(), atRest + 10) << "at rest: " << atRest;
}

// A home in Berlin whose server's clock libfaketime sets from a file, re-read every second: on
// 2024-06-21 solar noon is at 13:13 and sunset at 21:33, so "sunset-20" fires at 21:13.
class SunServerTest : public HueServerTest {
 protected:
  SunServerTest() {
    clockFile = std::filesystem::temp_directory_path() /
                fmt::format("quorbel4-sun-clock-{}-{}", getpid(), ++clocks);
    setClock("13:12:40");
    serverSettings = {"TZ=Europe/Berlin", "QUORBEL4_LATITUDE=52.52", "QUORBEL4_LONGITUDE=13.405",
                      "LD_PRELOAD=" + std::string(kFakeTime),
                      "FAKETIME_TIMESTAMP_FILE=" + clockFile.string(), "FAKETIME_CACHE_DURATION=1",
                      // Timers and waits keep the real monotonic clock; only the wall clock moves.
                      "FAKETIME_DONT_FAKE_MONOTONIC=1",
                      // libfaketime is preloaded ahead of the sanitizer's runtime.
                      "ASAN_OPTIONS=verify_asan_link_order=0"};
  }
  ~SunServerTest() override { std::filesystem::remove(clockFile); }

  // The server's local clock, on the test's day, from now on.
  void setClock(const char* time) { std::ofstream(clockFile) << "@2024-06-21 " << time << "\n"; }

  // The ticker sees a moved clock when it wakes for the minute it was waiting for: up to a minute
  // later, and one more when the clock lands just before a minute.
  static constexpr auto kClockMoved = std::chrono::minutes(3);
  static constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  static inline int clocks = 0;
  std::filesystem::path clockFile;
};

TEST_F(SunServerTest, ASunsetTriggerFiresOnceAtItsMinuteAndTheAdaptiveWhiteFollowsTheDay) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
  if (!server || !server->Started()) return;
  connectLamps();
  const std::string lamps = fmt::format("{}:{{{},{}}}", hub(), kWhiteLamp, kColorLamp);
  const json adaptive = {{"adaptive", json::object()}};
  post(json{{"assign", {{"match", lamps}, {"effect", adaptive}}}}.dump());
  post(json{{"updateTrigger",
             {{"id", nullptr},
              {"name", "Evening"},
              {"event", "Sun"},
              {"deviceMatch", ""},
              {"parameter", "sunset-20"},
              {"scriptTarget", lamps},
              {"scriptName", ""},
              {"scriptPre", json::array({{{"assign", {{"match", "*"}, {"effect", adaptive}}}}})},
              {"scriptPost", json::array()}}}}
           .dump());
  ASSERT_TRUE(WaitUntil([&] { return server->State()["triggers"].size() == 1; }));
  const std::string id = server->State()["triggers"].begin().key();

  // The minute the sun's own calculation gives, here in the test.
  TimeZone berlin("Europe/Berlin");
  const sun::Sky sky({52.52, 13.405, 0});
  const auto firing =
      sun::NextFiring(sky, {sun::SunEvent::Sunset, -20}, LocalTime(2024, 6, 21, "12:00"));
  ASSERT_EQ(firing, LocalTime(2024, 6, 21, "21:13"));
  // Sunset comes later each day until the 25th.
  const auto tomorrow = sun::NextFiring(sky, {sun::SunEvent::Sunset, -20}, *firing + 1min);
  ASSERT_TRUE(tomorrow);
  auto shows = [&](std::chrono::system_clock::time_point next) {
    const std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                                         fmt::gmtime(std::chrono::system_clock::to_time_t(next)));
    return WaitUntil([&] { return server->State()["triggers"][id]["nextRun"] == text; },
                     kClockMoved);
  };
  EXPECT_TRUE(shows(*firing)) << server->State()["triggers"].dump();

  // Around solar noon: the cool, bright end on both lamps, which take it as Kelvin.
  auto showWhite = [&](int mirek, double brightness) {
    return WaitUntil(
        [&] {
          for (const char* id : {kWhiteLampLight, kColorLampLight}) {
            const json shown = light(id);
            if (shown["color_temperature"]["mirek"] != mirek || shown["on"]["on"] != true ||
                !shown["dimming"]["brightness"].is_number() ||
                std::abs(shown["dimming"]["brightness"].get<double>() - brightness) > 0.1) {
              return false;
            }
          }
          return true;
        },
        kClockMoved);
  };
  EXPECT_TRUE(showWhite(1'000'000 / 5500, 100))
      << light(kWhiteLampLight).dump() << light(kColorLampLight).dump();

  // The evening: the trigger runs at its minute, once.
  setClock("21:12:30");
  const std::string ran = fmt::format("[TRIGGER] Running {} for 2 devices: Time(21:13)", id);
  EXPECT_TRUE(server->Process().WaitForStdout(ran, kClockMoved)) << server->Output();
  EXPECT_TRUE(shows(*tomorrow)) << server->State()["triggers"].dump();

  // After sunset: the warm, dim end, 2200 K, which the white lamp shows at the end of its range.
  setClock("21:45:00");
  EXPECT_TRUE(showWhite(454, 40)) << light(kWhiteLampLight).dump() << light(kColorLampLight).dump();

  // A restart later that evening keeps the trigger and its next time, and does not fire it.
  stopServer();
  setClock("21:50:00");
  startServer();
  ASSERT_TRUE(server->Started());
  EXPECT_TRUE(shows(*tomorrow)) << server->State()["triggers"].dump();
  EXPECT_EQ(server->State()["triggers"][id]["parameter"], "sunset-20");
  EXPECT_EQ(server->CountStdoutLines("[TRIGGER] Running"), 0);
}

}  // namespace
}  // namespace quorbel::testsupport
