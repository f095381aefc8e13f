#include "services/hue/area_stream.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/huestream/hue_stream.h"
#include "platform/dtls/dtls_client.h"

namespace quorbel::hue {

using platform::Clock;
using platform::Context;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopLimit = 5s;
// The time a step may take at least and at most for a glide: shorter ones are bursts, longer ones
// pauses of the effect.
constexpr auto kShortestStep = 20ms;
constexpr auto kLongestStep = 250ms;

// A colour as a frame carries it: x, y and brightness, each 0 to 1.
struct Shade {
  double x = 0.3127, y = 0.329, brightness = 0;

  bool operator==(const Shade&) const = default;
};

Shade shadeOf(const device::State& state, const Shade& before) {
  Shade shade = before;
  if (state.Color) {
    if (auto xy = state.Color->ToXY(); xy && xy->XY) {
      shade.x = xy->XY->X;
      shade.y = xy->XY->Y;
    }
  }
  shade.brightness = state.Power == false ? 0 : state.Intensity.value_or(1.0);
  return shade;
}

std::uint16_t sixteenBits(double value) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

// One light's way from the shade it showed to its newest one.
struct Glide {
  Shade from, to;
  Clock::time_point arrived{};
  Clock::duration step = kLongestStep;
  bool started = false;

  Shade At(Clock::time_point now) const {
    const double done = std::clamp(std::chrono::duration<double>(now - arrived).count() /
                                       std::chrono::duration<double>(step).count(),
                                   0.0, 1.0);
    return {from.x + (to.x - from.x) * done, from.y + (to.y - from.y) * done,
            from.brightness + (to.brightness - from.brightness) * done};
  }

  void Toward(const Shade& next, Clock::time_point now) {
    if (started && next == to) return;
    from = started ? At(now) : next;
    step = started ? std::clamp<Clock::duration>(now - arrived, kShortestStep, kLongestStep)
                   : kLongestStep;
    to = next;
    arrived = now;
    started = true;
  }
};

}  // namespace

AreaStream::AreaStream(std::shared_ptr<Client> client, StreamOptions options, StreamTargets targets)
    : client(std::move(client)), options(std::move(options)), targets(std::move(targets)) {}

AreaStream::~AreaStream() { stop(); }

void AreaStream::stop() {
  platform::CancelFunc ending;
  std::thread ended;
  {
    std::lock_guard lock(mu);
    ending = std::move(end);
    end = {};
    ended = std::move(thread);
    wanted.reset();
  }
  if (ending) ending();
  if (ended.joinable()) ended.join();
}

void AreaStream::Want(const Context& context, const std::optional<EntertainmentArea>& area) {
  {
    std::lock_guard lock(mu);
    if (area && wanted && area->ID == wanted->ID) return;
    if (!area && !wanted && !thread.joinable()) return;
  }
  stop();
  if (!area) return;
  const platform::ContextWithCancel own = platform::WithCancel(context);
  std::lock_guard lock(mu);
  wanted = area;
  end = own.cancel;
  thread = std::thread(
      [this, streamContext = own.context, chosen = *area] { run(streamContext, chosen); });
}

std::optional<AreaStream::Failure> AreaStream::TakeFailure() {
  std::lock_guard lock(mu);
  return std::exchange(failure, std::nullopt);
}

std::optional<std::string> AreaStream::Streaming() const {
  std::lock_guard lock(mu);
  if (!streaming) return std::nullopt;
  return streaming->ID;
}

std::vector<std::string> AreaStream::StreamedLights() const {
  std::lock_guard lock(mu);
  return streaming ? streaming->Lights : std::vector<std::string>{};
}

std::unordered_map<std::string, device::State> AreaStream::TakeLastShown() {
  std::lock_guard lock(mu);
  return std::exchange(lastShown, {});
}

void AreaStream::fail(const EntertainmentArea& area, std::string reason) {
  std::lock_guard lock(mu);
  failure = Failure{area.ID, area.Name.empty() ? area.ID : area.Name, std::move(reason)};
  streaming.reset();
}

void AreaStream::run(Context context, EntertainmentArea area) {
  auto started = client->StreamArea(context, area.ID, true);
  if (context.Done()) return;
  if (!started) return fail(area, started.error().Text());
  if (!started->Taken()) {
    return fail(area, started->description.empty()
                          ? fmt::format("the bridge answered {} to its start", started->status)
                          : started->description);
  }
  auto session = platform::dtls::Client::Connect(
      context, options.address, options.port,
      {options.applicationKey, options.clientKey, "PSK-AES128-GCM-SHA256"}, options.handshakeLimit);
  auto stopArea = [&] {
    const platform::ContextWithCancel limited =
        platform::WithTimeout(Context::Background(), kStopLimit);
    (void)client->StreamArea(limited.context, area.ID, false);
    limited.cancel();
  };
  if (!session) {
    stopArea();
    if (!context.Done()) fail(area, session.error().Text());
    return;
  }
  {
    std::lock_guard lock(mu);
    streaming = area;
  }

  std::unordered_map<std::string, Glide> glides;
  std::unordered_map<std::string, device::State> shown;
  std::uint8_t sequence = 0;
  auto next = Clock::now();
  std::optional<std::string> broken;
  while (!context.WaitUntil(next)) {
    const auto now = Clock::now();
    next = std::max(next + options.framePeriod, now);
    const auto wants = targets();
    huestream::Frame frame{sequence++, huestream::ColorSpace::XYBrightness, area.ID, {}};
    for (const auto& [channel, light] : area.Channels) {
      Glide& glide = glides[light];
      if (const auto want = wants.find(light); want != wants.end()) {
        glide.Toward(shadeOf(want->second, glide.started ? glide.to : Shade{}), now);
        shown[light] = want->second;
      }
      if (!glide.started) continue;
      const Shade shade = glide.At(now);
      frame.Channels.push_back(
          {channel, {sixteenBits(shade.x), sixteenBits(shade.y), sixteenBits(shade.brightness)}});
    }
    auto datagram = huestream::Encode(frame);
    if (!datagram) {
      broken = datagram.error().Text();
      break;
    }
    if (Status sent = (*session)->Send(*datagram); !sent) {
      broken = fmt::format("the bridge takes no more frames: {}", sent.error().Text());
      break;
    }
    ++frames;
  }
  session->reset();
  stopArea();
  std::lock_guard lock(mu);
  lastShown = std::move(shown);
  streaming.reset();
  if (broken)
    failure = Failure{area.ID, area.Name.empty() ? area.ID : area.Name, std::move(*broken)};
}

}  // namespace quorbel::hue
