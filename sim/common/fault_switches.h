// Faults that a test switches on in a simulated hub: refused connections, stalled requests, error
// answers, slow answers and event streams cut short. Whatever the protocol (HTTP over TCP, CoAP
// over DTLS), the simulator consults the switches as each connection or request comes in and acts
// on them in its own terms.
//
// Thread safety: every operation may be called from any thread; a change applies to the requests
// that consult the switches after it, and releases the requests held by a stall at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/context.h"

namespace quorbel::sim {

struct Faults {
  using Duration = std::chrono::steady_clock::duration;

  // New connections (TCP) or handshakes (DTLS) are closed or ignored at once, unanswered.
  bool refuseConnections = false;
  // Requests are held unanswered until the switch goes off or the hub stops.
  bool stall = false;
  // Requests are answered with this status and nothing else: an HTTP status, or a CoAP response
  // code written as class * 100 + detail (404 for 4.04).
  std::optional<int> errorStatus;
  // Every answer waits this long before it goes out.
  Duration latency{};
  // A long-running answer (an event stream) ends this long after it began.
  std::optional<Duration> dropStreamAfter;
  // The requests the request faults apply to (stall, errorStatus, latency, dropStreamAfter);
  // empty for all of them. Connection refusal knows no request and ignores it. Called with the
  // switches locked: it must not use them.
  std::function<bool(std::string_view method, std::string_view target)> appliesTo;
};

class FaultSwitches {
 public:
  // All switches as they are now.
  Faults Current() const;
  // Changes the switches: Update([](Faults& faults) { faults.stall = true; }). `change` runs with
  // the switches locked and must not use them.
  void Update(const std::function<void(Faults&)>& change);
  // Turns every switch off.
  void Reset();

  bool RefusesConnections() const;
  // The faults for one request: those of Current() when it is in their scope, none otherwise.
  Faults For(std::string_view method, std::string_view target) const;

  // What a simulator calls before it answers a request: holds it while a stall applies to it,
  // then waits the latency that applies. False when `stop` ends first: the hub is stopping and
  // the request goes unanswered.
  bool WaitBeforeAnswer(std::string_view method, std::string_view target,
                        const platform::Context& stop) const;

 private:
  static bool inScope(const Faults& faults, std::string_view method, std::string_view target);

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Guarded by mu.
  Faults faults;
};

}  // namespace quorbel::sim
