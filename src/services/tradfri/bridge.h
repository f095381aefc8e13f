// One connected TRÅDFRI gateway: its session, its lights, and the one thread that talks to it.
//
// The thread polls the gateway every 10 seconds once `Listen` was called (announcing new lights
// and putting every light back to its desired state), and between polls sends the lights whose
// desired state changed: for each only the newest state, when the thread is free. Desired
// states therefore never queue up behind a slow gateway, the gateway sees one request at a time,
// and a light whose desired state stays as it is costs nothing between polls.
//
// Thread safety: `Listen` and `Desire` may be called from any thread; they take `mx` only for
// a moment, never across a request. Lifetime: the bridge owns its thread; `Stop` (or the
// destructor, or the end of the options' context) ends it, cancelling the request under way.
// The bus must outlive the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "bus/event_bus.h"
#include "device/state.h"
#include "platform/context.h"
#include "services/tradfri/bridge_id.h"
#include "services/tradfri/client.h"

namespace quorbel::tradfri {

inline constexpr std::string_view kPairingInstructions =
    "Please follow instructions in IKEA app; they will appear here after pairing.";
inline constexpr std::string_view kListFailedText = "Unable to fetch IKEA devices: ";
inline constexpr std::string_view kReadFailedText = "Unable to fetch IKEA device";

struct BridgeOptions {
  // Ends every bridge's thread.
  platform::Context context = platform::Context::Background();
  GatewayTimeouts timeouts;
  std::chrono::milliseconds pollInterval{10000};
};

class Bridge {
 public:
  // Opens the gateway at `address` with `credentials`: a security code alone, which is traded
  // for a new identity and key ("Quorbel4_<n>:<key>", then used for the session), or an
  // identity and a key joined by ":" (further parts ignored). The thread starts idle.
  [[nodiscard]] static Result<std::shared_ptr<Bridge>> Connect(const GatewayAddress& address,
                                                               std::string_view credentials,
                                                               EventBus& bus,
                                                               BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "tradfri:<host>:<port>"
  const std::string& ID() const { return id; }
  // The identity and key to store: "<identity>:<key>".
  const std::string& NewCredentials() const { return newCredentials; }

  // Forgets the lights and their desired states and polls from now on, starting at once; the
  // lights are announced again at that first pass. Polling stops when listing the devices fails,
  // until the next Listen.
  void Listen();

  // The newest desired state of a light; sent when the thread is free, unless it is the state
  // already desired.
  void Desire(const std::string& lightID, const device::State& state);

  // Ends the thread and waits for it; idempotent.
  void Stop();

 private:
  Bridge(std::string id, std::string newCredentials, std::unique_ptr<Gateway> client, EventBus& bus,
         BridgeOptions options);
  void run();
  template <typename Work>
  void guarded(Work&& work);
  void poll();
  void send(const std::string& lightID);
  void update(const std::string& lightID, std::int64_t number, const DeviceRecord& record,
              const device::State& desired);
  // With mx held: the light leaves the queue of lights to send.
  void dequeue(const std::string& lightID);

  // Constant after construction.
  const std::string id;
  const std::string newCredentials;
  const BridgeOptions options;
  EventBus& bus;
  const platform::ContextWithCancel life;
  // Used by the bridge's thread only.
  const std::unique_ptr<Gateway> client;

  std::mutex mx;
  std::condition_variable wake;
  // Guarded by mx.
  std::map<std::string, std::int64_t> internalMap;
  std::map<std::string, std::string> nameMap;
  std::map<std::string, device::State> stateMap;
  // The lights whose desired state changed since it was last sent, in the order they changed.
  std::deque<std::string> toSend;
  std::set<std::string> queued;
  bool polling = false;
  bool pollNow = false;
  platform::Clock::time_point nextPoll;
  bool stopping = false;

  std::jthread thread;
};

}  // namespace quorbel::tradfri
