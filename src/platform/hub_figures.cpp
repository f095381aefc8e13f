#include "platform/hub_figures.h"

#include <chrono>

namespace quorbel::platform {
namespace {

MetricFamily& answers() {
  static MetricFamily& family = ProcessMetrics().Counters(
      "quorbel4_hub_requests_total",
      "Requests to a hub by the status of its answer (an HTTP status, a CoAP code, or none when "
      "no answer came).",
      {"hub", "status"});
  return family;
}

}  // namespace

void CountHubAnswer(std::string_view hub, std::string_view status) {
  if (hub.empty()) return;
  answers().CounterWith({hub, status}).Add();
}

Counter HubFrames(std::string_view hub) {
  static MetricFamily& frames = ProcessMetrics().Counters("quorbel4_hub_stream_frames_total",
                                                          "Frames streamed to a hub.", {"hub"});
  return frames.CounterWith({hub});
}

void CountHubWait(std::string_view hub, Clock::duration waited) {
  static MetricFamily& waits =
      ProcessMetrics().Counters("quorbel4_hub_rate_limit_waits_total",
                                "Requests that waited for a hub's send budget.", {"hub"});
  static MetricFamily& seconds = ProcessMetrics().Counters(
      "quorbel4_hub_rate_limit_wait_seconds_total",
      "How long a hub's pauses and the waits for its send budget lasted, in seconds.", {"hub"});
  if (hub.empty()) return;
  waits.CounterWith({hub}).Add();
  seconds.CounterWith({hub}).Add(std::chrono::duration<double>(waited).count());
}

}  // namespace quorbel::platform
