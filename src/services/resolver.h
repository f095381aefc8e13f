// The device resolver: the one registry of known devices (a `Pointer` per device ID seen in a
// `HardwareState`), the owner of their aliases, and the turning of match patterns into device
// lists and reusable matchers.
//
// It is the bus's privileged service: `HandleEvent` and `HandleCommand` run in the sender's
// thread under the bus lock. The `AliasAdded` / `AliasRemoved` events that alias commands cause
// are handed to the resolver's own emitter thread, which sends them on the bus, batch after batch
// in the order the commands were handled, with no lock of the resolver held.
//
// Thread safety: every public operation may be called from any thread; `Resolve`,
// `CompileMatcher` and `GetByID` are called from other services' workers. Lock order: the bus
// lock, then `mu`, then the emitter's queue lock. Lifetime: the destructor stops the emitter
// (alias events not yet sent are dropped); the bus that handed over a command must outlive the
// sending of its events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/contracts.h"
#include "bus/trail.h"
#include "device/pointer.h"
#include "platform/text.h"

namespace quorbel::events {
struct DeviceForgotten;
struct HubMoved;
}  // namespace quorbel::events

namespace quorbel::services {

// The pattern cache holds at most this many compiled patterns plus one; a miss on a full cache
// first drops kPatternCacheEviction of them.
inline constexpr std::size_t kPatternCacheLimit = 128;
inline constexpr std::size_t kPatternCacheEviction = 64;

// A matcher for the glob pattern with ":" as the only separator, without the resolver's cache.
[[nodiscard]] Result<device::PointerMatcherPtr> CompileGlobMatcher(std::string_view pattern);

class Resolver final : public ActiveService, public device::Resolver {
 public:
  Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver() override;

  bool Active() const override { return true; }
  // Learns devices and their hardware name from `HardwareState`, drops the devices that a
  // `DeviceForgotten` covers, with their names and aliases (a device reported again later is a
  // new one), and gives a moved hub's devices their new IDs (`HubMoved`), aliases and all;
  // ignores everything else.
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  // Applies `AddAlias` and `RemoveAlias`; ignores everything else. Without a bus (a direct call,
  // as when a tool loads a home) the alias events are not sent.
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;

  std::vector<device::Pointer> Resolve(std::string_view pattern) override;
  Result<device::PointerMatcherPtr> CompileMatcher(std::string_view pattern) override;

  // A copy of the device with exactly this ID.
  std::optional<device::Pointer> GetByID(std::string_view id);

  // How many compiled patterns are cached.
  std::size_t CachedPatterns();

 private:
  // With mu held.
  device::Pointer& ensure(std::string_view id);
  std::vector<device::Pointer*> resolve(std::string_view pattern);
  Result<device::PointerMatcherPtr> patternToGlob(std::string_view pattern);
  void sortPointers();
  // The order after one pointer got its first name: the same result as sortPointers, in time
  // linear in the list (start-up names thousands of devices one by one).
  void placeRenamed(std::size_t index);

  // Takes mu, then the emitter's queue lock: the devices go, and so do their alias events that
  // were not sent yet.
  void forget(const events::DeviceForgotten& forgotten);
  void move(const events::HubMoved& moved);

  // Queues one batch of alias events for the emitter thread, which sends it as work of the trails
  // of the command that made it.
  void emitLater(EventBus* bus, std::vector<EventPtr> events);
  void runEmitter(std::stop_token stop);

  std::mutex mu;
  // Guarded by mu. The pointers, each where its record stays for as long as it is known.
  std::vector<std::unique_ptr<device::Pointer>> pointers;
  // pointers[0, sortedCount) are in order; the rest were appended since the last sort.
  std::size_t sortedCount = 0;
  // Every pointer by its ID (a view of the pointer's own), so that a hub's report, which comes
  // under the bus lock, finds its device without a walk through the home.
  std::unordered_map<std::string_view, device::Pointer*, platform::TextHash, std::equal_to<>> byID;
  std::unordered_map<std::string, device::PointerMatcherPtr, platform::TextHash, std::equal_to<>>
      patternCache;

  std::mutex emitterMu;
  std::condition_variable_any emitterWake;
  // Guarded by emitterMu.
  struct emission {
    EventBus* bus = nullptr;
    std::vector<EventPtr> events;
    CarriedTrails trails;
  };
  std::deque<emission> emitterQueue;

  // Declared last: started once the members above exist, and stopped and joined (by its own
  // destructor) before they go.
  std::jthread emitter;
};

}  // namespace quorbel::services
