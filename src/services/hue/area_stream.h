// The entertainment stream of one bridge: streams one of its areas at a time over DTLS-PSK
// (UDP 2100 of the bridge), at a steady rate, carrying each light's newest desired state.
//
// A stream starts the area (the bridge's start action), shakes hands with the application key as
// identity and the client key as the pre-shared key, then sends a frame every period: for each
// channel the colour of its light as xy and brightness. Desired states change with the effect's
// steps (every 50 ms); frames come at their own pace, so each light moves from the colour it
// showed towards its newest state over the time one step took, and reaches it as the next step is
// due: the lights glide instead of jumping, and lag their desired states by half a step on
// average. A stream that cannot start (the area is taken, the handshake fails) or whose frames
// stop being taken (the bridge ends the session) ends with a reason for its owner, who falls back
// to REST; ending a stream stops the area, and the lights keep what the last frame showed.
//
// Thread safety: `Want`, `TakeFailure`, `Streaming` and `StreamedLights` may be called from any
// thread; the frames go out on a thread of the stream's own. Lifetime: that thread ends with the
// stream (`Want` of none, or the destructor), which must go before the client it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device/state.h"
#include "platform/context.h"
#include "services/hue/client.h"
#include "services/hue/entertainment.h"

namespace quorbel::hue {

struct StreamOptions {
  std::string address;  // the bridge's IP literal
  std::uint16_t port = 2100;
  std::string applicationKey;
  std::string clientKey;  // the raw bytes
  std::chrono::milliseconds framePeriod = std::chrono::milliseconds(40);
  std::chrono::milliseconds handshakeLimit = std::chrono::seconds(1);
};

// What a light should show now, by light ID; fitted to the light.
using StreamTargets = std::function<std::unordered_map<std::string, device::State>()>;

class AreaStream {
 public:
  AreaStream(std::shared_ptr<Client> client, StreamOptions options, StreamTargets targets);
  AreaStream(const AreaStream&) = delete;
  AreaStream& operator=(const AreaStream&) = delete;
  ~AreaStream();

  // Streams `area` from now on, or nothing: a stream of another area ends first. `context` bounds
  // a stream that starts now.
  void Want(const platform::Context& context, const std::optional<EntertainmentArea>& area);
  // Why the last stream ended of itself, once; nothing when it did not.
  struct Failure {
    std::string area;  // its ID
    std::string name;
    std::string reason;
  };
  std::optional<Failure> TakeFailure();
  // The area whose frames go out, and its lights; empty while none does.
  std::optional<std::string> Streaming() const;
  std::vector<std::string> StreamedLights() const;
  // What the last frame of the ended stream showed, by light; taken once.
  std::unordered_map<std::string, device::State> TakeLastShown();
  // Frames sent since the start.
  std::uint64_t Frames() const { return frames; }

 private:
  void stop();
  void run(platform::Context context, EntertainmentArea area);
  void fail(const EntertainmentArea& area, std::string reason);

  // Constant after construction.
  const std::shared_ptr<Client> client;
  const StreamOptions options;
  const StreamTargets targets;

  mutable std::mutex mu;
  // Guarded by mu.
  std::optional<EntertainmentArea> wanted;
  std::optional<EntertainmentArea> streaming;
  std::optional<Failure> failure;
  std::unordered_map<std::string, device::State> lastShown;
  platform::CancelFunc end;
  std::thread thread;

  std::atomic<std::uint64_t> frames{0};
};

}  // namespace quorbel::hue
