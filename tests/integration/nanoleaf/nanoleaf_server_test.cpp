// The server binary on a private database with a simulated Nanoleaf controller, driven over HTTP
// as a user would: pairing, the panels in the state, effects streamed to the panels, an effect
// chosen by hand put back, touches firing triggers, searches, restarts and refused addresses.
#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "services/nanoleaf/controller_on_loopback.h"
#include "support/bus_recorder.h"
#include "support/server_on_database.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::nanoleaf {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;

constexpr char kToken[] = "integration-token-0123456789abcdef";
constexpr std::size_t kPanels = 7;  // of the recorded overview, the controller's entry left out
// The id of one hexagon in the recorded layout, passed to PanelID for the state's device ids and
// put as it is into a touch record.
constexpr std::uint16_t kHexagon = 0x801d;

using RGBW = std::array<std::uint8_t, 4>;
// These values are compared byte for byte in controllerShows, with no tolerance, so a test must
// assign colours that come out as exactly these four bytes.
constexpr RGBW kRed{255, 0, 0, 255};
constexpr RGBW kBlue{0, 0, 255, 255};
constexpr RGBW kGreen{0, 255, 0, 255};

// Doubled braces are fmt's escape for a single one; only the last pair inside the quotes takes the
// colour. The result is JSON text, so callers pass it through json::parse before nesting it in an
// effect.
std::string lit(const char* colour) {
  return fmt::format(R"({{"power":true,"temperature":null,"intensity":1,"color":"{}"}})", colour);
}

class NanoleafServerTest : public testing::Test {
 protected:
  // The database comes first because startServer reads its settings. A fatal failure here, also
  // one inside startServer, keeps gtest from running the test body.
  void SetUp() override {
    database = testsupport::TestDatabase::Require();
    if (!database) return;
    hub = ControllerOnLoopback::Start();
    ASSERT_TRUE(hub);
    startServer();
  }

  void startServer() {
    // The new object is built before the assignment destroys the old one, so a test that restarts
    // must first have waited for the old process to exit.
    server = std::make_unique<testsupport::ServerOnDatabase>(database->Settings());
    ASSERT_TRUE(server->Started());
  }

  sim::nanoleaf::ControllerModel& model() { return hub->controller->Model(); }

  // Wraps the body under the command's name, as in {"searchDevices": {...}}. Only the HTTP status
  // is checked here; callers wait for the effect in the state, the output or the controller model.
  void command(const std::string& name, const json& body) {
    const auto reply = server->Command(json{{name, body}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Connects with a token the controller knows and waits for every panel in the state.
  void connect() {
    model().AddToken(kToken);
    command("connectDevice", {{"id", hub->ID()}, {"apiKey", kToken}});
    ASSERT_TRUE(showsPanels(kPanels)) << server->Output();
  }

  // The panel devices of the state (the controller's own device is not one).
  json panels() {
    // Starts as an empty object, so a state that could not be read counts as zero panels and a
    // polling caller simply tries again.
    json found = json::object();
    const json state = server->State();
    if (!state.is_object()) return found;
    for (const auto& [id, device] : state["devices"].items()) {
      // The colon matters: the controller's own id is the bare hub id and does not start with the
      // hub id plus a colon.
      if (id.starts_with(hub->ID() + ":")) found[id] = device;
    }
    return found;
  }

  bool showsPanels(std::size_t count) {
    // The count must match exactly, so a surplus device fails the wait just as a missing one does.
    return WaitUntil([&] { return panels().size() == count; });
  }

  // Every panel of the layout shows one of `colours`, and each colour shows somewhere.
  bool controllerShows(const std::set<RGBW>& colours) {
    return WaitUntil([&] {
      const auto shown = model().Panels();
      std::set<RGBW> seen;
      for (const auto& panel : model().Layout()) {
        const auto found = shown.find(panel.id);
        // A panel that has no recorded colour yet, or still shows another one, fails this round
        // and the next poll looks again.
        if (found == shown.end() || !colours.contains(found->second.rgbw)) return false;
        seen.insert(found->second.rgbw);
      }
      // Equality catches a colour that never arrived: with red and blue expected, a layout all in
      // red gives a set of one and does not pass.
      return seen == colours;
    });
  }

  // The effect is an object keyed by its kind, here "gradient" or "manual".
  void assign(const json& effect) {
    command("assign", {{"match", hub->ID() + ":*"}, {"effect", effect}});
  }

  bool stdoutHolds(const std::string& text) { return server->WaitForStdout(text); }

  // Members are destroyed in reverse order, so the server goes before the controller and the
  // database it uses.
  std::unique_ptr<testsupport::TestDatabase> database;
  std::unique_ptr<ControllerOnLoopback> hub;
  std::unique_ptr<testsupport::ServerOnDatabase> server;
};

TEST_F(NanoleafServerTest, PairingRefusedThenAcceptedShowsThePanels) {
  command("pairDevice", {{"id", hub->ID()}, {"apiKey", ""}});
  EXPECT_TRUE(stdoutHolds(
      fmt::format("[EVENT] DeviceFailed(id:{}, err:Pairing failed: 403 Forbidden)", hub->ID())));

  model().SetPairingMode(true);
  // The refused attempt is over, so pairing has to be asked for again once the controller accepts
  // it.
  command("pairDevice", {{"id", hub->ID()}, {"apiKey", ""}});
  EXPECT_TRUE(stdoutHolds(
      fmt::format("[EVENT] DeviceAccepted(id:{}, apiKey:****************...)", hub->ID())));
  ASSERT_TRUE(showsPanels(kPanels)) << server->Output();

  // One snapshot, so that the checks below all look at the same state.
  const json shown = panels();
  EXPECT_FALSE(shown.contains(hub->PanelID(0))) << "the controller's own layout entry";
  const json& hexagon = shown[hub->PanelID(kHexagon)];
  EXPECT_EQ(hexagon["hwMetadata"]["shapeType"], "Hexagon");
  EXPECT_EQ(hexagon["hwMetadata"]["x"], 126);
  EXPECT_EQ(hexagon["hwMetadata"]["y"], 250);
  EXPECT_EQ(hexagon["hwState"]["internalName"], "Hexagon 007");
  std::set<std::string> shapes;
  for (const auto& [id, device] : shown.items()) shapes.insert(device["hwMetadata"]["shapeType"]);
  EXPECT_EQ(shapes, (std::set<std::string>{"Hexagon", "Mini Triangle", "Triangle"}));
  // The token went to the database, never to the output.
  for (const auto& request : hub->controller->Requests().Entries()) {
    const std::string& target = request.target;
    if (!target.starts_with("/api/v1/") || target.starts_with("/api/v1/new")) continue;
    // The prefix "/api/v1/" is 8 characters long. For "/api/v1/abc/state" the next slash is at 11,
    // so 3 characters from 8 give "abc"; without a further slash the length is huge and substr
    // stops at the end.
    const std::string issued = target.substr(8, target.find('/', 8) - 8);
    EXPECT_EQ(server->Output().find(issued), std::string::npos) << "the token shows in the output";
  }
}

TEST_F(NanoleafServerTest, AGradientReachesThePanelsAndAnEffectChosenByHandIsPutBack) {
  connect();
  // The panels' first sends and resends end, then nothing goes out while nothing changes.
  ASSERT_TRUE(WaitUntil([&] {
    const auto datagrams = hub->controller->Datagrams();
    // The emptiness test must come first, as back() needs an element. The newest datagram has to
    // be over 1.5 seconds old, which places the baseline count below after the resends.
    return !datagrams.empty() && platform::Clock::now() - datagrams.back().at > 1500ms;
  }));
  const std::size_t idle = hub->controller->DatagramCount();
  // A fixed sleep, because polling cannot show that nothing arrives.
  std::this_thread::sleep_for(testsupport::kQuietWindow);
  EXPECT_EQ(hub->controller->DatagramCount(), idle) << "an idle home sends nothing";

  // Without interpolation the panels take only the two given states, hue 0 as red and hue 240 as
  // blue, so the exact comparison can hold.
  assign({{"gradient",
           {{"states",
             json::array({json::parse(lit("hs:0.00,1.000")), json::parse(lit("hs:240.00,1.000"))})},
            {"animationMs", 0},
            {"reverse", false},
            {"interpolate", false}}}});
  ASSERT_TRUE(controllerShows({kRed, kBlue})) << server->Output();

  model().SelectEffect("Forest");
  EXPECT_TRUE(WaitUntil([&] { return model().InExternalControl(); }));
  // No new assignment was sent, so the colours must come from the server sending the earlier one
  // again.
  EXPECT_TRUE(controllerShows({kRed, kBlue})) << "every panel resent";
}

TEST_F(NanoleafServerTest, ATouchFiresAButtonTrigger) {
  connect();
  // The touch can only be sent once the model knows a port to send it to.
  ASSERT_TRUE(WaitUntil([&] { return model().TouchPort().has_value(); }));
  command("updateTrigger", {{"name", "touch the hexagon"},
                            {"event", "Button"},
                            {"deviceMatch", hub->PanelID(kHexagon)},
                            {"parameter", "Touch"},
                            {"scriptTarget", hub->ID() + ":*"},
                            {"scriptName", "none"},
                            {"scriptPre", json::array()},
                            {"scriptPost", json::array()}});
  const sim::nanoleaf::TouchRecord touch[] = {{kHexagon, 0}};
  ASSERT_TRUE(hub->controller->SendTouch(touch));
  EXPECT_TRUE(
      stdoutHolds(fmt::format("devices: ButtonPressed(name=Touch, id={})", hub->PanelID(kHexagon))))
      << server->Output();
  EXPECT_EQ(server->CountStdoutLines("[TRIGGER] Running"), 1);
}

TEST_F(NanoleafServerTest, ASearchAnnouncesAnAddedPanel) {
  connect();
  model().AddPanel({0x0abc, 300, 300, 0, 7});
  command("searchDevices", {{"id", hub->ID()}, {"hint", ""}});
  // Seven recorded panels plus the added one make eight.
  ASSERT_TRUE(showsPanels(kPanels + 1));
  EXPECT_EQ(panels()[hub->PanelID(0x0abc)]["hwMetadata"]["shapeType"], "Hexagon");
}

TEST_F(NanoleafServerTest, AfterARestartThePairedControllerReconnectsAndThePanelsTakeTheirColours) {
  model().SetPairingMode(true);
  command("pairDevice", {{"id", hub->ID()}, {"apiKey", ""}});
  ASSERT_TRUE(showsPanels(kPanels)) << server->Output();
  assign({{"manual", json::parse(lit("hs:120.00,1.000"))}});
  ASSERT_TRUE(controllerShows({kGreen})) << server->Output();
  // Stored before the server stops, so that the restart has it to replay.
  auto pool = testsupport::OpenPool(database->Settings());
  ASSERT_TRUE(pool) << pool.error().Text();
  mysqlgen::Queries queries(**pool);
  ASSERT_TRUE(WaitUntil([&] {
    // A failed query counts as not stored yet and is tried again; exactly one row is expected
    // because one assignment was sent.
    const auto stored = queries.ListDeviceAssignments(platform::Context::Background());
    return stored && stored->size() == 1;
  }));

  server->Process().Signal(SIGTERM);
  // Waits for the process to end before another starts on the same database, and requires exit
  // code 0 after SIGTERM.
  ASSERT_EQ(server->Process().WaitForExit(testsupport::kGenerous), 0);
  model().SelectEffect("Forest");  // what the panels showed is gone
  startServer();
  // Nothing was paired or assigned after the restart, so green shows that both were read back from
  // the database.
  EXPECT_TRUE(controllerShows({kGreen})) << server->Output();
}

TEST_F(NanoleafServerTest, ABadHostFailsWithoutARequest) {
  const std::string bad = hub->ID() + "/x";
  command("pairDevice", {{"id", bad}, {"apiKey", ""}});
  // substr(9) drops the 9 characters of "nanoleaf:", since the message quotes only the host. The
  // expected text stops after the quoted host and leaves the reason open.
  EXPECT_TRUE(stdoutHolds(
      fmt::format("[EVENT] DeviceFailed(id:{}, err:Pairing failed: invalid hub address \"{}\"", bad,
                  bad.substr(9))));
  command("connectDevice", {{"id", "nanoleaf:shapes.local"}, {"apiKey", kToken}});
  EXPECT_TRUE(
      stdoutHolds("err:Run failed: invalid hub address \"shapes.local\": not an IP address"));
  // Counted after both failures were reported, so zero covers the pairing and the connection.
  EXPECT_EQ(hub->controller->Requests().Count(), 0u);
}

}  // namespace
}  // namespace quorbel::nanoleaf
