// The Hue driver under load, against a simulated bridge that answers each request after about
// 50 ms and takes 10 light updates and 1 group update a second (429 beyond), as real bridges do.
// The reference, in the same run, is today's pass policy copied here and driven at the bridge
// directly: a pass at most every 1/15 s, each after a read of every resource, sending every
// lamp that differs, two at a time, whatever the bridge answers. The server binary, on a private
// database, is then measured on a bridge of its own:
// - 20 colour lamps of one room under a 20 Hz moving gradient, 30 s after 5 s of warming up (3 s
//   and 3 s with --short): the light PUTs a second the bridge took and was sent, its 429 answers,
//   its whole resource reads while the event stream was open, the most requests in flight
//   (goals: at most 10 PUTs a second, no 429, at most one whole read per 30 s, at most 2); the
//   age of each lamp's state at the bridge, sampled every 20 ms (the time since the bridge last
//   took a state for it, the state the lamp was meant to show when it was sent; goal: at most
//   2 s); the bridge ending its stream two thirds into
//   the run, and the longest pause in the PUTs around it (goal: under 1 s, no DeviceFailed);
// - the effect stopped by one colour for all 20: the time until every lamp shows it (goal: within
//   2 s);
// - 50 single-lamp assigns (5 with --short) posted over HTTP one at a time, the lamps still: the
//   time from the post to the PUT carrying the new colour at the bridge, against one round trip
//   of the same bridge (goal: the median within 1.2x);
// - a 20 Hz gradient on the 10 lamps of one entertainment area for 15 s after 3 s (2 s and 2 s
//   with --short), streamed, against the same by REST on a bridge paired without the stream's
//   key: frames a second, the age of each lamp's colour (median and 95th percentile), light PUTs
//   a second, and the server's CPU (goals: at least 25 frames a second, a median age under 80 ms,
//   no light PUT, the stream's CPU under 2% of a core).
// Needs the test database (QUORBEL4_TEST_DB_*, e.g. eval "$(./dev db test-env)") and root (the
// bridge listens on port 443 of a loopback address of its own); skips with a message without
// them. All traffic stays on loopback; every wait is bounded.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
constexpr int kGroupUpdatesPerSecond = 1;
constexpr auto kGenerous = 60s;
constexpr std::size_t kMostInFlight = 2;
constexpr double kLatencyGoal = 1.2;  // times one round trip
constexpr double kStalenessGoal = 2;  // seconds
constexpr double kFinalGoal = 2;      // seconds
constexpr double kGapGoal = 1;        // seconds
constexpr auto kSample = 20ms;
const color::Gamut kGamutC{"C", {0.6915, 0.3083}, {0.17, 0.7}, {0.1532, 0.0475}};

// How long the gradient runs, and how many assigns and reference round trips are timed.
struct Plan {
  Clock::duration warmUp;  // of the gradient, before it is measured: every light had its first
  Clock::duration gradientRun;
  int singleAssigns;
  int referenceTrips;
  Clock::duration streamWarmUp;  // of the gradient on an area, before it is measured
  Clock::duration streamRun;
};
constexpr Plan kFull{5s, 30s, 50, 50, 3s, 15s};
constexpr Plan kShort{3s, 3s, 5, 10, 2s, 2s};
// The lamps of the entertainment area, streamed to or not.
constexpr int kAreaLamps = 10;

const char* const kFinalColor = "hs:30.00,0.300";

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

// The simulated bridge of one measurement, with its extra lamps in a room of their own.
class LoadedBridge {
 public:
  // `areaLights`: how many of the lamps form an entertainment area.
  static Result<std::unique_ptr<LoadedBridge>> Start(int lights = kLights, int areaLights = 0) {
    std::unique_ptr<LoadedBridge> loaded(new LoadedBridge);
    auto address = testsupport::LoopbackAddress::Reserve({{443, testsupport::Transport::TCP},
                                                          {80, testsupport::Transport::TCP},
                                                          {2100, testsupport::Transport::UDP}});
    if (!address) return Fail(address.error());
    loaded->address = std::make_unique<testsupport::LoopbackAddress>(std::move(*address));
    sim::hue::BridgeOptions options;
    options.address = loaded->address->Text();
    options.home.extraColorLights = lights;
    options.home.areaLights = areaLights;
    options.lightUpdatesPerSecond = kUpdatesPerSecond;
    options.groupUpdatesPerSecond = kGroupUpdatesPerSecond;
    auto bridge = sim::hue::SimulatedBridge::Start(options);
    if (!bridge) return Fail(bridge.error());
    loaded->bridge = std::move(*bridge);
    loaded->bridge->Faults().Update([](sim::Faults& faults) { faults.latency = kLatency; });
    loaded->key = loaded->bridge->AddKey();
    for (int n = 1; n <= lights; ++n) {
      auto device = loaded->bridge->Home().Named("device", fmt::format("Extra light {}", n));
      if (!device) return Fail("the simulated home has no extra lights");
      loaded->lamps.push_back(
          {fmt::format("hue:{}:{}", options.address, (*device)["id"].get<std::string>()),
           (*device)["services"][0]["rid"].get<std::string>()});
    }
    return loaded;
  }

  // A client as bridges are talked to: their certificates are their own.
  static platform::http::Client Client() {
    platform::http::ClientOptions insecure;
    insecure.certificates = platform::http::CertificateCheck::Off;
    insecure.proxy = platform::http::ProxySource::None;
    return platform::http::Client(insecure);
  }

  platform::http::Request Request(std::string method, const std::string& path) const {
    platform::http::Request request(std::move(method),
                                    fmt::format("https://{}{}", address->Text(), path));
    request.headers.push_back({"hue-application-key", key});
    return request;
  }

  // One round trip of the bridge itself: a GET of one light, answered after its latency.
  Result<double> RoundTripMilliseconds(int trips) const {
    platform::http::Client client = Client();
    const platform::http::Request request =
        Request("GET", "/clip/v2/resource/light/" + lamps[0].light);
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

  // What each lamp shows at the bridge now: its xy.
  std::vector<color::XY> Shown() const {
    std::vector<color::XY> shown;
    for (const Lamp& lamp : lamps) {
      const json light = bridge->Home().Resource(lamp.light).value_or(json::object());
      const json xy = light.value("color", json::object()).value("xy", json::object());
      shown.push_back({xy.value("x", 0.0), xy.value("y", 0.0)});
    }
    return shown;
  }

  bool AllShow(const color::XY& xy) const {
    return std::ranges::all_of(
        Shown(), [&](const color::XY& shown) { return shown.DistanceTo(xy) < 0.002; });
  }

  std::unique_ptr<testsupport::LoopbackAddress> address;
  std::unique_ptr<sim::hue::SimulatedBridge> bridge;
  std::string key;
  std::vector<Lamp> lamps;

 private:
  LoadedBridge() = default;
};

// The server binary on a private database, connected to a loaded bridge.
class HueLoad {
 public:
  static Result<std::unique_ptr<HueLoad>> Start(const testsupport::DatabaseSettings& database,
                                                LoadedBridge& loaded) {
    std::unique_ptr<HueLoad> load(new HueLoad(loaded));
    load->port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    load->server = std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerBinary(), testsupport::ServerEnvironment(database, load->port));
    if (!load->server->WaitForStdout("[EVENT] Started()", kGenerous)) {
      return Fail("the server did not start: " + load->server->Stderr());
    }
    return load;
  }

  ~HueLoad() {
    if (server) {
      server->Signal(SIGTERM);
      server->WaitForExit(kGenerous);
    }
  }

  // With `clientKey`, the entertainment stream's key of a pairing that asked for one.
  Status Connect(const std::string& key, const std::string& clientKey = {}) {
    json connect = {{"id", "hue:" + loaded.address->Text()}, {"apiKey", key}};
    if (!clientKey.empty()) connect["extras"] = {{"clientKey", clientKey}};
    if (auto status = command(json{{"connectDevice", connect}}.dump()); !status) return status;
    const bool shown = testsupport::WaitUntil(
        [&] {
          auto reply = testsupport::Fetch(port, "GET", "/state");
          json state = json::parse(reply.body, nullptr, false);
          return state.is_object() && state["devices"].contains(loaded.lamps.back().device);
        },
        kGenerous);
    if (!shown) return Fail("the bridge's lights did not appear in /state");
    return testsupport::WaitUntil([&] { return loaded.bridge->Count().streams > 0; }, kGenerous)
               ? Status{}
               : Fail("the server opened no event stream");
  }

  Status command(const std::string& body) {
    auto reply =
        testsupport::Fetch(port, "POST", "/command", {{"Content-Type", "application/json"}}, body);
    if (reply.status != 200)
      return Fail(fmt::format("POST /command: {} {}", reply.status, reply.body));
    return {};
  }

  // Reads the server's output for a while, so that it never waits on a full pipe.
  void Pause(Clock::duration length) {
    server->ReadUntil([](const std::string&, const std::string&) { return false; }, length);
  }

  std::string allLamps() const {
    std::vector<std::string> ids;
    for (const Lamp& lamp : loaded.lamps) ids.push_back(lamp.device);
    return formattools::CompactMatch(ids);
  }

  LoadedBridge& loaded;
  std::uint16_t port = 0;
  std::unique_ptr<testsupport::ServerProcess> server;

 private:
  explicit HueLoad(LoadedBridge& loaded) : loaded(loaded) {}
};

// Whether a logged PUT to `light` carries `xy`.
bool carries(const sim::LoggedRequest& request, const std::string& light, const color::XY& xy) {
  if (request.method != "PUT" || !request.target.ends_with(light)) return false;
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("color")) return false;
  color::XY sent{body["color"]["xy"]["x"], body["color"]["xy"]["y"]};
  return sent.DistanceTo(xy) < 0.002;
}

// The age of every lamp's state at the bridge, sampled while it runs: how long since the bridge
// last took a state for that lamp (counted from the start for a lamp that took none yet).
class AgeSampler {
 public:
  explicit AgeSampler(const LoadedBridge& loaded) : loaded(loaded) {
    thread = std::jthread([this](std::stop_token stop) {
      const auto start = Clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(kSample);
        const auto now = Clock::now();
        for (const Lamp& lamp : this->loaded.lamps) {
          const auto taken = this->loaded.bridge->Home().LastTaken(lamp.light);
          ages.push_back(
              std::chrono::duration<double>(now - std::max(start, taken.value_or(start))).count());
        }
      }
    });
  }
  std::vector<double> Stop() {
    thread.request_stop();
    thread.join();
    return ages;
  }

 private:
  const LoadedBridge& loaded;
  std::vector<double> ages;  // written by the thread until Stop
  std::jthread thread;
};

// The longest pause between two PUTs the bridge received within [from, until].
double longestPause(const std::vector<sim::LoggedRequest>& requests, Clock::time_point from,
                    Clock::time_point until) {
  double longest = 0;
  std::optional<Clock::time_point> previous;
  for (const auto& request : requests) {
    if (request.method != "PUT" || request.at < from || request.at > until) continue;
    if (previous) {
      longest = std::max(longest, std::chrono::duration<double>(request.at - *previous).count());
    }
    previous = request.at;
  }
  return longest;
}

struct Figures {
  double putsTaken = 0;  // a second
  double putsSent = 0;   // a second, taken or not
  double refused = 0;    // 429 answers, in all
  double readsPer30s = 0;
  std::size_t mostInFlight = 0;
  double ageMedian = 0, ageP95 = 0, ageMost = 0;  // seconds
  double finalAfter = 0;                          // seconds
};

// The gradient's counters and ages over `run`, measured on `loaded` while `during` runs it.
Figures gradientFigures(const LoadedBridge& loaded,
                        const sim::hue::SimulatedBridge::Counters& before, Clock::time_point start,
                        const std::vector<double>& ages, std::size_t reads) {
  const auto after = loaded.bridge->Count();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures figures;
  figures.putsTaken = (after.lightUpdates - before.lightUpdates) / seconds;
  figures.refused = static_cast<double>(after.tooManyRequests - before.tooManyRequests);
  figures.putsSent = figures.putsTaken + figures.refused / seconds;
  figures.readsPer30s = static_cast<double>(reads) * 30 / seconds;
  figures.mostInFlight = after.maxInFlight;
  figures.ageMedian = percentile(ages, 0.5);
  figures.ageP95 = percentile(ages, 0.95);
  figures.ageMost = ages.empty() ? 0 : *std::ranges::max_element(ages);
  return figures;
}

void print(const char* name, double seconds, const Figures& figures) {
  std::printf(
      "%s: %d lights, 20 Hz gradient, %.0f s: %.1f light PUTs/s taken of %.1f/s sent, %.0f "
      "answered 429, %.1f whole reads per 30 s, at most %zu requests in flight; age of a lamp's "
      "state at the bridge: median %.2f s, 95th percentile %.2f s, most %.2f s; every lamp at the "
      "final colour %.2f s after the effect stopped\n",
      name, kLights, seconds, figures.putsTaken, figures.putsSent, figures.refused,
      figures.readsPer30s, figures.mostInFlight, figures.ageMedian, figures.ageP95, figures.ageMost,
      figures.finalAfter);
}

// The gradient's colour of lamp `index` at `time`: a hue wheel over the lamps that moves one
// lamp's width every 50 ms, as the server's gradient does.
color::XY wheelColour(std::size_t index, Clock::time_point time) {
  const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) /
                    std::chrono::milliseconds(50);
  const double hue = std::fmod(
      static_cast<double>(index + static_cast<std::size_t>(step)) * (360.0 / kLights), 360.0);
  return kGamutC.Conform(*color::Parse(fmt::format("hs:{:.2f},1.000", hue))->ToXY()->XY);
}

// Today's pass policy, copied as the reference: a pass at most every 1/15 s, each beginning with
// a read of every resource, then a PUT for every lamp that differs, two at a time, whatever the
// bridge answers; until `done` or `until`.
void oldPolicyPasses(const LoadedBridge& loaded, platform::http::Client& client,
                     const std::function<color::XY(std::size_t, Clock::time_point)>& target,
                     Clock::time_point until, const std::function<bool()>& done,
                     std::size_t& reads) {
  constexpr auto kPass = std::chrono::nanoseconds(66'666'666);
  while (Clock::now() < until && !done()) {
    const auto passEnd = Clock::now() + kPass;
    auto all =
        client.Send(platform::Context::Background(), loaded.Request("GET", "/clip/v2/resource"));
    ++reads;
    std::map<std::string, color::XY> shown;
    if (all) {
      const json list = json::parse(all->body, nullptr, false);
      for (const json& resource : list.value("data", json::array())) {
        if (resource.value("type", "") != "light") continue;
        const json xy = resource.value("color", json::object()).value("xy", json::object());
        shown[resource.value("id", "")] = {xy.value("x", 0.0), xy.value("y", 0.0)};
      }
    }
    std::vector<std::pair<std::string, color::XY>> differing;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < loaded.lamps.size(); ++i) {
      const color::XY wanted = target(i, now);
      const auto found = shown.find(loaded.lamps[i].light);
      if (found == shown.end() || found->second.DistanceTo(wanted) > 0.0002) {
        differing.emplace_back(loaded.lamps[i].light, wanted);
      }
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < differing.size(); i = next++) {
        platform::http::Request put =
            loaded.Request("PUT", "//clip/v2/resource/light/" + differing[i].first);
        put.body = fmt::format(
            R"({{"color":{{"xy":{{"x":{:.6f},"y":{:.6f}}}}},"dynamics":{{"duration":100}}}})",
            differing[i].second.X, differing[i].second.Y);
        (void)client.Send(platform::Context::Background(), put);
      }
    };
    { std::jthread first(worker), second(worker); }
    std::this_thread::sleep_until(passEnd);
  }
}

Result<Figures> measureOldPolicy(const Plan& plan) {
  auto loaded = LoadedBridge::Start();
  if (!loaded) return Fail(loaded.error());
  platform::http::Client client = LoadedBridge::Client();
  std::size_t reads = 0;
  oldPolicyPasses(
      **loaded, client, wheelColour, Clock::now() + plan.warmUp, [] { return false; }, reads);
  const auto before = (*loaded)->bridge->Count();
  const auto start = Clock::now();
  reads = 0;
  AgeSampler ages(**loaded);
  oldPolicyPasses(
      **loaded, client, wheelColour, start + plan.gradientRun, [] { return false; }, reads);
  Figures figures = gradientFigures(**loaded, before, start, ages.Stop(), reads);

  const color::XY still = kGamutC.Conform(*color::Parse(kFinalColor)->ToXY()->XY);
  const auto stopped = Clock::now();
  oldPolicyPasses(
      **loaded, client, [&](std::size_t, Clock::time_point) { return still; }, stopped + kGenerous,
      [&] { return (*loaded)->AllShow(still); }, reads);
  if (!(*loaded)->AllShow(still))
    return Fail("the reference's final colour reached not every lamp");
  figures.finalAfter = std::chrono::duration<double>(Clock::now() - stopped).count();
  print("today's pass policy (reference)", std::chrono::duration<double>(plan.gradientRun).count(),
        figures);
  return figures;
}

struct ServerFigures {
  Figures figures;
  double streamPause = 0;  // seconds
  bool streamFailed = false;
  double assignMedian = 0, assignP95 = 0, roundTrip = 0;  // milliseconds
};

Result<ServerFigures> measureServer(const Plan& plan) {
  auto database = testsupport::TestDatabase::Create();
  if (!database) return Fail(database.error());
  auto loaded = LoadedBridge::Start();
  if (!loaded) return Fail(loaded.error());
  auto started = HueLoad::Start((*database)->Settings(), **loaded);
  if (!started) return Fail(started.error());
  HueLoad& load = **started;
  ServerFigures result;
  auto roundTrip = (*loaded)->RoundTripMilliseconds(plan.referenceTrips);
  if (!roundTrip) return Fail(roundTrip.error());
  result.roundTrip = *roundTrip;
  if (auto status = load.Connect((*loaded)->key); !status) return Fail(status.error());

  // The moving gradient; the bridge ends its stream two thirds into it.
  if (auto status = load.command(gradient(load.allLamps())); !status) return Fail(status.error());
  load.Pause(plan.warmUp);
  const auto before = (*loaded)->bridge->Count();
  const auto start = Clock::now();
  AgeSampler ages(**loaded);
  load.Pause(plan.gradientRun * 2 / 3);
  const std::size_t reads = (*loaded)->bridge->Count().resourceReads - before.resourceReads;
  const auto dropped = Clock::now();
  (*loaded)->bridge->DropStreams();
  load.Pause(plan.gradientRun / 3);
  const std::vector<double> sampled = ages.Stop();
  result.figures = gradientFigures(**loaded, before, start, sampled, 0);
  // Whole reads while the stream was open: the read after the bridge ended it is the catch-up.
  result.figures.readsPer30s =
      static_cast<double>(reads) * 30 / std::chrono::duration<double>(dropped - start).count();
  result.streamPause =
      longestPause((*loaded)->bridge->Requests().Entries(), dropped - 1s, dropped + 2s);
  result.streamFailed = load.server->Stdout().find("DeviceFailed(") != std::string::npos;
  if (result.figures.putsTaken == 0) MeasuredNothing("the bridge took no light PUTs");
  if (sampled.empty()) MeasuredNothing("no age of a lamp was sampled");

  // The effect stops: one colour for all, until every lamp shows it.
  const color::XY still = kGamutC.Conform(*color::Parse(kFinalColor)->ToXY()->XY);
  const auto stopped = Clock::now();
  if (auto status = load.command(manual(load.allLamps(), kFinalColor)); !status)
    return Fail(status.error());
  if (!testsupport::WaitUntil([&] { return (*loaded)->AllShow(still); }, kGenerous))
    return Fail("the final colour did not reach every lamp");
  result.figures.finalAfter = std::chrono::duration<double>(Clock::now() - stopped).count();

  // One lamp at a time.
  load.Pause(1s);
  std::vector<double> latencies;
  for (int i = 0; i < plan.singleAssigns; ++i) {
    const Lamp& lamp = (*loaded)->lamps[i % kLights];
    const std::string color = fmt::format("hs:{}.00,0.500", (i * 37) % 360);
    const color::XY wanted = kGamutC.Conform(*color::Parse(color)->ToXY()->XY);
    const std::size_t from = (*loaded)->bridge->Requests().Count();
    const auto posted = Clock::now();
    if (auto status = load.command(manual(lamp.device, color)); !status)
      return Fail(status.error());
    auto put = (*loaded)->bridge->Requests().WaitFor(
        [&](const sim::LoggedRequest& request) { return carries(request, lamp.light, wanted); },
        kGenerous, from);
    if (!put) return Fail("a single assign never reached its lamp");
    latencies.push_back(std::chrono::duration<double, std::milli>(put->at - posted).count());
    // Let the pass that sent the colour end before the next command.
    load.Pause(200ms);
  }
  result.assignMedian = percentile(latencies, 0.5);
  result.assignP95 = percentile(latencies, 0.95);
  result.figures.mostInFlight = (*loaded)->bridge->Count().maxInFlight;
  print("the server", std::chrono::duration<double>(plan.gradientRun).count(), result.figures);
  std::printf(
      "the server: the bridge ending its stream: longest pause in the PUTs %.2f s, %s; assign to "
      "PUT median %.1f ms, 95th percentile %.1f ms, bridge round trip %.1f ms\n",
      result.streamPause, result.streamFailed ? "a DeviceFailed" : "no DeviceFailed",
      result.assignMedian, result.assignP95, result.roundTrip);
  return result;
}

const char* goal(bool met) { return met ? "goal met" : "goal missed"; }

// The CPU time the process used so far, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the command's name in parentheses: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct StreamFigures {
  double framesPerSecond = 0;
  double ageMedian = 0, ageP95 = 0;  // seconds
  double putsPerSecond = 0;
  double cpuShare = 0;  // of one core, while the gradient runs
  // Streamed: from another application taking the area to the first light PUT of its lamps.
  double fallbackAfter = 0;  // seconds
};

// A 20 Hz gradient on the lamps of one area, streamed when `streaming`, by REST otherwise.
Result<StreamFigures> measureArea(const Plan& plan, bool streaming) {
  auto database = testsupport::TestDatabase::Create();
  if (!database) return Fail(database.error());
  auto loaded = LoadedBridge::Start(kAreaLamps, kAreaLamps);
  if (!loaded) return Fail(loaded.error());
  auto started = HueLoad::Start((*database)->Settings(), **loaded);
  if (!started) return Fail(started.error());
  HueLoad& load = **started;
  const auto keys = (*loaded)->bridge->AddStreamingKey();
  if (auto status = load.Connect(keys.applicationKey, streaming ? keys.clientKey : ""); !status) {
    return Fail(status.error());
  }
  if (auto status = load.command(gradient(load.allLamps())); !status) return Fail(status.error());
  load.Pause(plan.streamWarmUp);
  const auto before = (*loaded)->bridge->Count();
  const double cpuBefore = cpuSeconds(load.server->Pid());
  const auto start = Clock::now();
  AgeSampler ages(**loaded);
  load.Pause(plan.streamRun);
  const std::vector<double> sampled = ages.Stop();
  const auto after = (*loaded)->bridge->Count();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  StreamFigures figures;
  figures.framesPerSecond = (after.frames - before.frames) / seconds;
  figures.putsPerSecond = (after.lightUpdates - before.lightUpdates) / seconds;
  figures.ageMedian = percentile(sampled, 0.5);
  figures.ageP95 = percentile(sampled, 0.95);
  figures.cpuShare = (cpuSeconds(load.server->Pid()) - cpuBefore) / seconds;
  if (streaming) {
    const std::size_t from = (*loaded)->bridge->Requests().Count();
    const auto taken = Clock::now();
    const std::string areaID = (*loaded)->bridge->Home().IDs("entertainment_configuration").back();
    if (auto held = (*loaded)->bridge->Home().HoldArea(areaID, true); !held)
      return Fail(held.error());
    auto put = (*loaded)->bridge->Requests().WaitFor(
        [&](const sim::LoggedRequest& request) {
          return request.method == "PUT" && request.target.find("/light/") != std::string::npos;
        },
        kGenerous, from);
    if (!put) return Fail("the lamps of a taken area got no light PUT");
    figures.fallbackAfter = std::chrono::duration<double>(put->at - taken).count();
  }
  std::printf(
      "%s: %d lamps of one area, 20 Hz gradient, %.0f s: %.1f frames/s, %.1f light PUTs/s, age of "
      "a lamp's colour median %.0f ms, 95th percentile %.0f ms, the server's CPU %.1f%% of a "
      "core\n",
      streaming ? "streamed" : "by REST (the pairing gave no stream key)", kAreaLamps, seconds,
      figures.framesPerSecond, figures.putsPerSecond, figures.ageMedian * 1000,
      figures.ageP95 * 1000, figures.cpuShare * 100);
  return figures;
}

Status run(const Plan& plan) {
  auto reference = measureOldPolicy(plan);
  if (!reference) return Fail(reference.error());
  auto measured = measureServer(plan);
  if (!measured) return Fail(measured.error());
  const Figures& r = *reference;
  const Figures& m = measured->figures;
  const ServerFigures& s = *measured;

  std::printf(
      "goals: at most %d light PUTs/s sent: %.1f, %s; no 429: %.0f, %s; at most one whole read "
      "per 30 s while the stream is open: %.1f, %s; at most %zu requests in flight: %zu, %s; the "
      "bridge ending its stream: no pause in the PUTs of %.0f s and no DeviceFailed: %.2f s, %s, "
      "%s\n",
      kUpdatesPerSecond, m.putsSent, goal(m.putsSent <= kUpdatesPerSecond), m.refused,
      goal(m.refused == 0), m.readsPer30s, goal(m.readsPer30s <= 1), kMostInFlight, m.mostInFlight,
      goal(m.mostInFlight <= kMostInFlight), kGapGoal, s.streamPause,
      s.streamFailed ? "a DeviceFailed" : "no DeviceFailed",
      goal(s.streamPause < kGapGoal && !s.streamFailed));
  PrintRatio("hue light PUTs sent a second under a 20 Hz gradient", r.putsSent / m.putsSent,
             fmt::format("{:.1f}/s against {:.1f}/s by today's pass policy, {:.0f} and {:.0f} "
                         "answered 429; fewer is better",
                         m.putsSent, r.putsSent, m.refused, r.refused));
  PrintRatio("hue whole reads under a 20 Hz gradient", r.readsPer30s / std::max(m.readsPer30s, 1.0),
             fmt::format("{:.1f} against {:.1f} per 30 s (at least one counted)", m.readsPer30s,
                         r.readsPer30s));
  PrintRatioLine(
      "hue age of a lamp's state at the bridge, 95th percentile", m.ageP95 * 1e9, r.ageP95 * 1e9,
      fmt::format("most {:.2f} s against {:.2f} s; goal: at most {:.0f} s, {}", m.ageMost,
                  r.ageMost, kStalenessGoal, goal(m.ageMost <= kStalenessGoal)));
  PrintRatioLine(
      "hue every lamp at the final colour after the effect stops", m.finalAfter * 1e9,
      r.finalAfter * 1e9,
      fmt::format("goal: within {:.0f} s, {}", kFinalGoal, goal(m.finalAfter <= kFinalGoal)));
  PrintRatioLine("hue assign to PUT, median", s.assignMedian * 1e6, s.roundTrip * 1e6,
                 fmt::format("against one bridge round trip; goal: within {:.1f}x, {}",
                             kLatencyGoal, goal(s.assignMedian <= kLatencyGoal * s.roundTrip)));
  PrintRatioLine("hue assign to PUT, 95th percentile", s.assignP95 * 1e6, s.roundTrip * 1e6,
                 "against one bridge round trip");

  auto byRest = measureArea(plan, false);
  if (!byRest) return Fail(byRest.error());
  auto streamed = measureArea(plan, true);
  if (!streamed) return Fail(streamed.error());
  if (streamed->framesPerSecond == 0) MeasuredNothing("the bridge took no frames");
  std::printf(
      "goals (streamed): at least 25 frames/s: %.1f, %s; 0 light PUTs: %.1f/s, %s; median age "
      "under 80 ms: %.0f ms, %s; the stream's CPU under 2%% of a core: %.1f%% more than by REST, "
      "%s\n",
      streamed->framesPerSecond, goal(streamed->framesPerSecond >= 25), streamed->putsPerSecond,
      goal(streamed->putsPerSecond == 0), streamed->ageMedian * 1000,
      goal(streamed->ageMedian < 0.080), (streamed->cpuShare - byRest->cpuShare) * 100,
      goal(streamed->cpuShare - byRest->cpuShare < 0.02));
  std::printf(
      "streamed: another application took the area; the first light PUT came %.0f ms later "
      "(goal: within 2 s, %s)\n",
      streamed->fallbackAfter * 1000, goal(streamed->fallbackAfter <= 2));
  PrintRatioLine("hue age of a lamp's colour, streamed, median", streamed->ageMedian * 1e9,
                 byRest->ageMedian * 1e9, "against REST within its budget");
  PrintRatioLine("hue age of a lamp's colour, streamed, 95th percentile", streamed->ageP95 * 1e9,
                 byRest->ageP95 * 1e9, "against REST within its budget");
  return {};
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Plan& plan = TakeLength(argc, argv) == Length::Short ? kShort : kFull;
  if (auto database = quorbel::testsupport::TestDatabase::Create(); !database) {
    return Skipped("hue_load_bench", "no test database: " + database.error().Text());
  }
  if (auto status = run(plan); !status) {
    std::printf("hue_load_bench: failed: %s\n", status.error().Text().c_str());
    return 1;
  }
  return ExitStatus("hue_load_bench");
}
