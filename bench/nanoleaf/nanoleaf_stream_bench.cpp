// The server binary streaming to a simulated controller of 500 panels:
// - under a moving gradient (every panel a new colour 20 times a second) for 30 s: datagrams and
//   bytes per second at the controller, against the one datagram per 100 ms tick that is the
//   most the stream may send, and the server's CPU time per panel update against the wall time
//   one panel update has at that rate;
// - 50 single-panel assigns posted over HTTP, each timed from the post to the arrival of the
//   datagram that carries the new colour: median and 95th percentile against the 100 ms tick
//   (goals: median at most 150 ms, 95th percentile at most 250 ms);
// - an idle controller whose firmware names the streaming effect "*Dynamic*", "*ExtControl*", or
//   a name the driver does not take for external control (what a check for "*Dynamic*" alone
//   meets on current firmware): the switches to external control and the bytes streamed per
//   minute that each costs.
// With --short: a 2 s gradient, 5 assigns, and 6 s of the two idle controllers that make the
// ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bench_program.h"
#include "e2e/server_under_load.h"
#include "sim/nanoleaf/simulated_controller.h"
#include "support/loopback.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/test_database.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::nanoleaf::SimulatedController;

constexpr int kPanels = 500;
// The names a controller may give its streaming effect; the last two make the ratio.
constexpr const char* kEffectNames[] = {"*Dynamic*", "*ExtControl*", "*Unrecognised*"};

// How long the gradient runs after its warm-up, how many assigns are timed, and how long each
// idle controller runs (long enough for one of the driver's effect checks, 5 s apart).
struct Plan {
  Clock::duration warmUp;
  Clock::duration gradientRun;
  int assigns;
  std::span<const char* const> effectNames;
  Clock::duration keeperRun;
};
constexpr Plan kFull{2s, 30s, 50, kEffectNames, 15s};
constexpr Plan kShort{1s, 2s, 5, std::span(kEffectNames).last<2>(), 6s};
constexpr auto kGenerous = 60s;
constexpr double kTickNanoseconds = 100e6;
constexpr double kMedianGoalMilliseconds = 150;
constexpr double kP95GoalMilliseconds = 250;
constexpr double kDatagramsGoal = 10;
constexpr char kToken[] = "bench-token-0123456789abcdef";

constexpr char kGradient[] = R"({"gradient":{"states":[
  {"power":true,"temperature":null,"intensity":1,"color":"hs:0.00,1.000"},
  {"power":true,"temperature":null,"intensity":0.6,"color":"hs:120.00,1.000"},
  {"power":true,"temperature":null,"intensity":1,"color":"hs:240.00,1.000"},
  {"power":true,"temperature":null,"intensity":0.6,"color":"hs:0.00,1.000"}],
  "animationMs":50,"reverse":false,"interpolate":true}})";
constexpr char kStill[] = R"({"manual":
  {"power":true,"temperature":null,"intensity":0.8,"color":"hs:30.00,0.500"}})";

const char* verdict(bool met) { return met ? "goal met" : "goal missed"; }

template <typename Condition>
bool waitFor(Condition condition, Clock::duration limit = kGenerous) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// The recorded Shapes overview with 500 hexagons in its layout.
std::string overviewOf(int panels) {
  json overview = json::parse(sim::nanoleaf::DefaultOverview());
  json positions = json::array();
  for (int id = 1; id <= panels; ++id) {
    positions.push_back({{"panelId", id},
                         {"x", 67 * (id % 25)},
                         {"y", 58 * (id / 25)},
                         {"o", 0},
                         {"shapeType", 7}});
  }
  positions.push_back({{"panelId", 0}, {"x", 0}, {"y", 0}, {"o", 0}, {"shapeType", 12}});
  overview["panelLayout"]["layout"]["numPanels"] = positions.size();
  overview["panelLayout"]["layout"]["positionData"] = positions;
  return overview.dump();
}

std::string panelID(const std::string& host, int panel) {
  return fmt::format("nanoleaf:{}:{:04x}", host, panel);
}

Status post(std::uint16_t port, const json& body) {
  testsupport::HttpReply reply;
  waitFor([&] {
    reply = testsupport::Fetch(port, "POST", "/command", {{"Content-Type", "application/json"}},
                               body.dump());
    return reply.status != 413;
  });
  if (reply.status != 200)
    return Fail(fmt::format("POST /command: {} {}", reply.status, reply.body));
  return {};
}

std::size_t panelsInState(std::uint16_t port) {
  const auto reply = testsupport::Fetch(port, "GET", "/state");
  if (reply.status != 200) return 0;
  const auto state = json::parse(reply.body, nullptr, false);
  return state.is_object() && state.contains("devices") ? state["devices"].size() : 0;
}

// Until nothing has arrived for a second and a half: the sends and resends of the last change
// are over.
bool waitForQuiet(const SimulatedController& controller) {
  return waitFor([&] {
    const auto datagrams = controller.Datagrams();
    return datagrams.empty() || Clock::now() - datagrams.back().at > 1500ms;
  });
}

struct StreamFigures {
  double datagramsPerSecond = 0;
  double bytesPerSecond = 0;
  double panelUpdatesPerSecond = 0;
  double cpuNanosecondsPerPanelUpdate = 0;
};

Result<StreamFigures> measureGradient(ServerUnderLoad& server, SimulatedController& controller,
                                      const std::string& host, const Plan& plan) {
  if (auto posted = post(
          server.Port(),
          {{"assign", {{"match", "nanoleaf:" + host + ":*"}, {"effect", json::parse(kGradient)}}}});
      !posted) {
    return Fail(posted.error());
  }
  // Past the first steps, so that the window sees the steady stream.
  std::this_thread::sleep_for(plan.warmUp);
  const std::size_t first = controller.DatagramCount();
  const auto cpuBefore = ProcessCPUSeconds(server.Pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(plan.gradientRun);
  const auto cpuAfter = ProcessCPUSeconds(server.Pid());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!cpuBefore || !cpuAfter) return Fail("the server is gone");
  StreamFigures figures;
  double records = 0;
  double bytes = 0;
  const auto datagrams = controller.Datagrams(first);
  for (const auto& datagram : datagrams) {
    bytes += static_cast<double>(datagram.bytes);
    records += static_cast<double>(datagram.bytes - 2) / 8;
  }
  figures.datagramsPerSecond = static_cast<double>(datagrams.size()) / seconds;
  figures.bytesPerSecond = bytes / seconds;
  figures.panelUpdatesPerSecond = records / seconds;
  if (records > 0) figures.cpuNanosecondsPerPanelUpdate = (*cpuAfter - *cpuBefore) * 1e9 / records;
  return figures;
}

struct LatencyFigures {
  double medianMilliseconds = 0;
  double p95Milliseconds = 0;
};

Result<LatencyFigures> measureAssigns(ServerUnderLoad& server, SimulatedController& controller,
                                      const std::string& host, int assigns) {
  if (auto posted = post(
          server.Port(),
          {{"assign", {{"match", "nanoleaf:" + host + ":*"}, {"effect", json::parse(kStill)}}}});
      !posted) {
    return Fail(posted.error());
  }
  if (!waitForQuiet(controller)) return Fail("the gradient did not stop");
  std::vector<double> milliseconds;
  // Each assign at a random moment of the tick: posting right after the last arrival would
  // always meet the stream at the same point of its 100 ms cycle.
  std::mt19937 random(12);
  std::uniform_int_distribution<int> offset(0, 99);
  for (int i = 0; i < assigns; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(offset(random)));
    const int panel = 1 + (i * 37) % kPanels;  // 50 different panels
    const auto before = controller.Model().Panels()[static_cast<std::uint16_t>(panel)].rgbw;
    const json effect = {{"manual",
                          {{"power", true},
                           {"temperature", nullptr},
                           {"intensity", 1},
                           {"color", i % 2 == 0 ? "hs:0.00,1.000" : "hs:240.00,1.000"}}}};
    const auto posted = Clock::now();
    if (auto sent = post(server.Port(),
                         {{"assign", {{"match", panelID(host, panel)}, {"effect", effect}}}});
        !sent) {
      return Fail(sent.error());
    }
    std::optional<Clock::time_point> arrived;
    waitFor([&] {
      const auto shown = controller.Model().Panels()[static_cast<std::uint16_t>(panel)];
      if (shown.rgbw != before && shown.at > posted) arrived = shown.at;
      return arrived.has_value();
    });
    if (!arrived) return Fail(fmt::format("panel {} never took its colour", panel));
    milliseconds.push_back(std::chrono::duration<double, std::milli>(*arrived - posted).count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  return LatencyFigures{milliseconds[milliseconds.size() / 2],
                        milliseconds[(milliseconds.size() * 95) / 100]};
}

struct KeeperFigures {
  std::string name;
  double switchesPerMinute = 0;
  double bytesPerMinute = 0;
};

// Idle, with the controller reporting `name` as its selected effect after each switch.
KeeperFigures measureKeeper(SimulatedController& controller, const std::string& name,
                            Clock::duration run) {
  controller.Model().SetExternalControlName(name);
  controller.Model().SelectEffect(name);
  waitForQuiet(controller);
  const auto isSwitch = [](const sim::LoggedRequest& request) {
    return request.method == "PUT" && request.target.ends_with("/effects");
  };
  const std::size_t firstRequest = controller.Requests().Count();
  const std::size_t firstDatagram = controller.DatagramCount();
  std::this_thread::sleep_for(run);
  KeeperFigures figures{name};
  const double minutes = std::chrono::duration<double>(run).count() / 60;
  const auto requests = controller.Requests().Entries(firstRequest);
  figures.switchesPerMinute =
      static_cast<double>(std::count_if(requests.begin(), requests.end(), isSwitch)) / minutes;
  double bytes = 0;
  for (const auto& datagram : controller.Datagrams(firstDatagram))
    bytes += static_cast<double>(datagram.bytes);
  figures.bytesPerMinute = bytes / minutes;
  return figures;
}

Status run(const Plan& plan) {
  auto database = testsupport::TestDatabase::Create();
  if (!database) return Fail(database.error());
  auto address = testsupport::LoopbackAddress::Reserve(
      {{sim::nanoleaf::kApiPort, testsupport::Transport::TCP},
       {sim::nanoleaf::kDeviceInfoPort, testsupport::Transport::TCP},
       {sim::nanoleaf::kStreamPort, testsupport::Transport::UDP}});
  if (!address) return Fail(address.error());
  sim::nanoleaf::ControllerOptions options;
  options.address = address->Text();
  options.overview = overviewOf(kPanels);
  auto controller = SimulatedController::Start(options);
  if (!controller) return Fail(controller.error());
  (*controller)->Model().AddToken(kToken);

  auto server = ServerUnderLoad::Start(testsupport::ServerBinary(), (*database)->Settings());
  if (!server) return Fail(server.error());
  std::printf("server pid %d, controller %s\n", static_cast<int>((*server)->Pid()),
              address->Text().c_str());
  const std::string host = address->Text();
  if (auto posted = post((*server)->Port(),
                         {{"connectDevice", {{"id", "nanoleaf:" + host}, {"apiKey", kToken}}}});
      !posted) {
    return Fail(posted.error());
  }
  if (!waitFor([&] { return panelsInState((*server)->Port()) == kPanels; })) {
    return Fail("the panels did not reach GET /state");
  }
  waitForQuiet(**controller);

  auto stream = measureGradient(**server, **controller, host, plan);
  if (!stream) return Fail(stream.error());
  std::printf("gradient over %d panels: %.1f datagrams/s, %.0f bytes/s, %.0f panel updates/s\n",
              kPanels, stream->datagramsPerSecond, stream->bytesPerSecond,
              stream->panelUpdatesPerSecond);
  if (stream->datagramsPerSecond == 0) MeasuredNothing("no datagrams reached the controller");
  PrintRatioLine("stream datagram interval, 500 panels under a 20 Hz gradient",
                 1e9 / stream->datagramsPerSecond, kTickNanoseconds,
                 fmt::format("{:.1f} datagrams/s, {:.0f} bytes/s; reference the 100 ms tick; goal "
                             "at most 10/s, {}",
                             stream->datagramsPerSecond, stream->bytesPerSecond,
                             verdict(stream->datagramsPerSecond <= kDatagramsGoal + 0.05)));
  PrintRatioLine("server CPU per panel update, 500 panels under a 20 Hz gradient",
                 stream->cpuNanosecondsPerPanelUpdate, 1e9 / stream->panelUpdatesPerSecond,
                 "reference the wall time per panel update at this rate (one core's budget)");

  auto latency = measureAssigns(**server, **controller, host, plan.assigns);
  if (!latency) return Fail(latency.error());
  PrintRatioLine(fmt::format("assign to datagram, median of {} single-panel assigns", plan.assigns),
                 latency->medianMilliseconds * 1e6, kTickNanoseconds,
                 fmt::format("reference the 100 ms tick; goal at most 150 ms, {}",
                             verdict(latency->medianMilliseconds <= kMedianGoalMilliseconds)));
  PrintRatioLine(
      fmt::format("assign to datagram, 95th percentile of {} single-panel assigns", plan.assigns),
      latency->p95Milliseconds * 1e6, kTickNanoseconds,
      fmt::format("reference the 100 ms tick; goal at most 250 ms, {}",
                  verdict(latency->p95Milliseconds <= kP95GoalMilliseconds)));

  std::map<std::string, KeeperFigures> keeper;
  for (const char* name : plan.effectNames) {
    keeper[name] = measureKeeper(**controller, name, plan.keeperRun);
    std::printf(
        "idle, streaming effect reported as %s: %.1f switches to external control and %.0f "
        "bytes streamed per minute\n",
        name, keeper[name].switchesPerMinute, keeper[name].bytesPerMinute);
  }
  const double unrecognised = keeper["*Unrecognised*"].bytesPerMinute;
  const double extControl = keeper["*ExtControl*"].bytesPerMinute;
  // Taken for external control, an idle controller may cost no bytes at all: a byte a minute
  // stands for none.
  PrintRatio(
      "idle stream bytes per minute, \"*ExtControl*\" taken for external control against not "
      "taken",
      unrecognised / std::max(extControl, 1.0),
      fmt::format("{:.0f} bytes against {:.0f} bytes; {:.1f} against {:.1f} switches", extControl,
                  unrecognised, keeper["*ExtControl*"].switchesPerMinute,
                  keeper["*Unrecognised*"].switchesPerMinute));
  const int status = (*server)->Stop();
  if (status != 0) std::printf("the server ended with status %d\n", status);
  return {};
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Plan& plan = TakeLength(argc, argv) == Length::Short ? kShort : kFull;
  if (auto database = quorbel::testsupport::TestDatabase::Create(); !database)
    return Skipped("nanoleaf_stream_bench", "no test database: " + database.error().Text());
  if (auto ran = run(plan); !ran) {
    std::printf("nanoleaf_stream_bench: failed: %s\n", ran.error().Text().c_str());
    return 1;
  }
  return ExitStatus("nanoleaf_stream_bench");
}
