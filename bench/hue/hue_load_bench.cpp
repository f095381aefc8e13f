// The Hue driver under load: the server binary on a private database, connected over HTTPS to a
// simulated bridge that answers each request after about 50 ms and holds 10 light updates a
// second (429 beyond), as real bridges do. Measures:
// - 20 colour lights under a 20 Hz moving gradient for 30 s (3 s with --short, which also takes 5
//   assigns and 10 round trips): the light PUTs and resource GETs a
//   second that the bridge received, the most requests it had in flight at once (goal: never
//   more than 2), and its 429 answers;
// - 50 single-light assigns posted over HTTP, one at a time with the gradient stopped: the time
//   from the post to the first PUT carrying the new colour at the bridge (median and 95th
//   percentile), against one round trip of the same bridge measured in the same run (goal: the
//   median within 2x).
// Needs the test database (QUORBEL4_TEST_DB_*, e.g. eval "$(./dev db test-env)") and root (the
// bridge listens on port 443 of a loopback address of its own); skips with a message without
// them. All traffic stays on loopback; every wait is bounded.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bench_program.h"
#include "internal/color/color.h"
#include "internal/color/gamut.h"
#include "internal/formattools/formattools.h"
#include "platform/http/http_client.h"
#include "sim/hue/simulated_bridge.h"
#include "support/loopback.h"
#include "support/server_on_database.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kLights = 20;
constexpr auto kLatency = 50ms;
constexpr int kUpdatesPerSecond = 10;
constexpr auto kGenerous = 60s;
constexpr std::size_t kMostInFlight = 2;
constexpr double kLatencyGoal = 2;  // times one round trip

// How long the gradient runs, and how many assigns and reference round trips are timed.
struct Plan {
  Clock::duration gradientRun;
  int singleAssigns;
  int referenceTrips;
};
constexpr Plan kFull{30s, 50, 50};
constexpr Plan kShort{3s, 5, 10};

// The light of an extra colour lamp, and the lamp's device ID at the server.
struct Lamp {
  std::string device;
  std::string light;
};

std::string gradient(const std::string& match) {
  json states = json::array();
  for (int hue : {0, 90, 180, 270}) {
    states.push_back({{"power", true},
                      {"temperature", nullptr},
                      {"intensity", 1},
                      {"color", fmt::format("hs:{}.00,1.000", hue)}});
  }
  return json{{"assign",
               {{"match", match},
                {"effect",
                 {{"gradient",
                   {{"states", states},
                    {"animationMs", 50},
                    {"reverse", false},
                    {"interpolate", true}}}}}}}}
      .dump();
}

std::string manual(const std::string& match, const std::string& color) {
  return json{
      {"assign",
       {{"match", match},
        {"effect",
         {{"manual",
           {{"power", true}, {"color", color}, {"intensity", 0.5}, {"temperature", nullptr}}}}}}}}
      .dump();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5)];
}

class HueLoad {
 public:
  static Result<std::unique_ptr<HueLoad>> Start(const testsupport::DatabaseSettings& database) {
    std::unique_ptr<HueLoad> load(new HueLoad);
    auto address = testsupport::LoopbackAddress::Reserve(
        {{443, testsupport::Transport::TCP}, {80, testsupport::Transport::TCP}});
    if (!address) return Fail(address.error());
    load->address = std::make_unique<testsupport::LoopbackAddress>(std::move(*address));
    sim::hue::BridgeOptions options;
    options.address = load->address->Text();
    options.home.extraColorLights = kLights;
    options.lightUpdatesPerSecond = kUpdatesPerSecond;
    auto bridge = sim::hue::SimulatedBridge::Start(options);
    if (!bridge) return Fail(bridge.error());
    load->bridge = std::move(*bridge);
    load->bridge->Faults().Update([](sim::Faults& faults) { faults.latency = kLatency; });
    load->key = load->bridge->AddKey();

    load->port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    load->server = std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerBinary(), testsupport::ServerEnvironment(database, load->port));
    if (!load->server->WaitForStdout("[EVENT] Started()", kGenerous)) {
      return Fail("the server did not start: " + load->server->Stderr());
    }
    for (int n = 1; n <= kLights; ++n) {
      auto device = load->bridge->Home().Named("device", fmt::format("Extra light {}", n));
      if (!device) return Fail("the simulated home has no extra lights");
      load->lamps.push_back(
          {fmt::format("hue:{}:{}", options.address, (*device)["id"].get<std::string>()),
           (*device)["services"][0]["rid"].get<std::string>()});
    }
    return load;
  }

  ~HueLoad() {
    if (server) {
      server->Signal(SIGTERM);
      server->WaitForExit(kGenerous);
    }
  }

  // One round trip of the bridge itself: a GET of one light, answered after its latency.
  Result<double> RoundTripMilliseconds(int trips) {
    platform::http::ClientOptions insecure;
    insecure.certificates = platform::http::CertificateCheck::Off;
    insecure.proxy = platform::http::ProxySource::None;
    platform::http::Client client(insecure);
    platform::http::Request request;
    request.url =
        fmt::format("https://{}/clip/v2/resource/light/{}", address->Text(), lamps[0].light);
    request.headers.push_back({"hue-application-key", key});
    std::vector<double> milliseconds;
    for (int i = 0; i < trips; ++i) {
      const auto start = Clock::now();
      auto response = client.Send(platform::Context::Background(), request);
      if (!response) return Fail(response.error());
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return percentile(milliseconds, 0.5);
  }

  Status Connect() {
    if (auto status = command(
            json{{"connectDevice", {{"id", "hue:" + address->Text()}, {"apiKey", key}}}}.dump());
        !status) {
      return status;
    }
    const bool shown = testsupport::WaitUntil(
        [&] {
          auto reply = testsupport::Fetch(port, "GET", "/state");
          json state = json::parse(reply.body, nullptr, false);
          return state.is_object() && state["devices"].contains(lamps.back().device);
        },
        kGenerous);
    return shown ? Status{} : Fail("the bridge's lights did not appear in /state");
  }

  Status command(const std::string& body) {
    auto reply =
        testsupport::Fetch(port, "POST", "/command", {{"Content-Type", "application/json"}}, body);
    if (reply.status != 200)
      return Fail(fmt::format("POST /command: {} {}", reply.status, reply.body));
    return {};
  }

  std::string allLamps() const {
    std::vector<std::string> ids;
    for (const Lamp& lamp : lamps) ids.push_back(lamp.device);
    return formattools::CompactMatch(ids);
  }

  std::unique_ptr<testsupport::LoopbackAddress> address;
  std::unique_ptr<sim::hue::SimulatedBridge> bridge;
  std::string key;
  std::uint16_t port = 0;
  std::unique_ptr<testsupport::ServerProcess> server;
  std::vector<Lamp> lamps;

 private:
  HueLoad() = default;
};

// Whether a logged PUT to `light` carries `xy`.
bool carries(const sim::LoggedRequest& request, const std::string& light, const color::XY& xy) {
  if (request.method != "PUT" || !request.target.ends_with(light)) return false;
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("color")) return false;
  color::XY sent{body["color"]["xy"]["x"], body["color"]["xy"]["y"]};
  return sent.DistanceTo(xy) < 0.002;
}

Status run(const testsupport::DatabaseSettings& database, const Plan& plan) {
  auto started = HueLoad::Start(database);
  if (!started) return Fail(started.error());
  HueLoad& load = **started;
  auto roundTrip = load.RoundTripMilliseconds(plan.referenceTrips);
  if (!roundTrip) return Fail(roundTrip.error());
  std::printf("bridge round trip (reference): %.1f ms median over %d GETs\n", *roundTrip,
              plan.referenceTrips);
  if (auto status = load.Connect(); !status) return status;

  // The moving gradient.
  const auto before = load.bridge->Count();
  if (auto status = load.command(gradient(load.allLamps())); !status) return status;
  const auto gradientStart = Clock::now();
  // Reading the server's output all along, so that it never waits on a full pipe.
  load.server->ReadUntil([](const std::string&, const std::string&) { return false; },
                         plan.gradientRun);
  const auto after = load.bridge->Count();
  const double seconds = std::chrono::duration<double>(Clock::now() - gradientStart).count();
  const double puts = (after.lightUpdates - before.lightUpdates) / seconds;
  const double refused = static_cast<double>(after.tooManyRequests - before.tooManyRequests);
  const double gets = (after.resourceReads - before.resourceReads) / seconds;
  std::printf(
      "%d lights, 20 Hz gradient, %.0f s: %.1f light PUTs/s taken, %.1f resource GETs/s, %.0f "
      "answered 429 (%.1f/s), at most %zu requests in flight (goal: at most %zu, %s)\n",
      kLights, seconds, puts, gets, refused, refused / seconds, after.maxInFlight, kMostInFlight,
      after.maxInFlight <= kMostInFlight ? "goal met" : "goal missed");
  if (puts == 0) MeasuredNothing("the bridge took no light PUTs under the gradient");

  // Still lights, then one light at a time.
  if (auto status = load.command(manual(load.allLamps(), "hs:30.00,0.300")); !status) return status;
  const color::Gamut gamutC{"C", {0.6915, 0.3083}, {0.17, 0.7}, {0.1532, 0.0475}};
  const color::XY still = gamutC.Conform(*color::Parse("hs:30.00,0.300")->ToXY()->XY);
  for (const Lamp& lamp : load.lamps) {
    if (!load.bridge->Requests().WaitFor(
            [&](const sim::LoggedRequest& request) { return carries(request, lamp.light, still); },
            kGenerous)) {
      return Fail("the still colour did not reach every light");
    }
  }
  std::vector<double> latencies;
  for (int i = 0; i < plan.singleAssigns; ++i) {
    const Lamp& lamp = load.lamps[i % kLights];
    const std::string color = fmt::format("hs:{}.00,0.500", (i * 37) % 360);
    const color::XY wanted = gamutC.Conform(*color::Parse(color)->ToXY()->XY);
    const std::size_t from = load.bridge->Requests().Count();
    const auto posted = Clock::now();
    if (auto status = load.command(manual(lamp.device, color)); !status) return status;
    auto put = load.bridge->Requests().WaitFor(
        [&](const sim::LoggedRequest& request) { return carries(request, lamp.light, wanted); },
        kGenerous, from);
    if (!put) return Fail("a single assign never reached its light");
    latencies.push_back(std::chrono::duration<double, std::milli>(put->at - posted).count());
    // Let the pass that sent the colour end before the next command.
    load.server->ReadUntil([](const std::string&, const std::string&) { return false; }, 200ms);
  }
  const double median = percentile(latencies, 0.5);
  const double p95 = percentile(latencies, 0.95);
  std::printf(
      "assign to PUT over %d single-light assigns: median %.1f ms, 95th percentile %.1f ms\n",
      plan.singleAssigns, median, p95);
  std::printf("at most %zu requests in flight over the whole run\n",
              load.bridge->Count().maxInFlight);
  PrintRatioLine(
      "hue assign to PUT, median", median * 1e6, *roundTrip * 1e6,
      fmt::format("against one bridge round trip; goal: within {:.0f}x, {}", kLatencyGoal,
                  median <= kLatencyGoal * *roundTrip ? "goal met" : "goal missed"));
  PrintRatioLine("hue assign to PUT, 95th percentile", p95 * 1e6, *roundTrip * 1e6,
                 "against one bridge round trip");
  return {};
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Plan& plan = TakeLength(argc, argv) == Length::Short ? kShort : kFull;
  auto database = quorbel::testsupport::TestDatabase::Create();
  if (!database) return Skipped("hue_load_bench", "no test database: " + database.error().Text());
  if (auto status = run((*database)->Settings(), plan); !status) {
    std::printf("hue_load_bench: failed: %s\n", status.error().Text().c_str());
    return 1;
  }
  return ExitStatus("hue_load_bench");
}
