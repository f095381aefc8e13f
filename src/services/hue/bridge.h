// `Bridge`: the live connection to one Philips Hue bridge. It mirrors the bridge's resources,
// turns them and the event stream into hardware events, keeps the desired state of each of the
// bridge's devices, and runs the congruence loop that sends the bridge only what differs between
// what each light shows and what it should show, within the bridge's budgets (send_schedule.h).
// While the event stream is open it is the truth: the loop reads the whole resource list only
// while the stream is down or when the last whole read is 30 s old. A stream that the bridge ends
// in good order is opened again at once, the loop sending meanwhile. With the entertainment
// stream's key, an effect that drives most lights of an entertainment area streams to it instead
// (area_stream.h): those lights leave the REST loop until the stream ends or fails.
//
// Every device behind the bridge is "hue:<host>:<device resource ID>"; a service resource (light,
// button, motion, temperature) stands for the device that owns it.
//
// It is the Hue driver's hub connection (services/hub/driver.h).
//
// Thread safety: `Run` runs on the connection task's thread (one run at a time); `SetStates`,
// `Desire` and the searches may be called from any thread meanwhile, `ApplyPatches` and
// `MotionReminders` too. The maps are replaced whole under `mu`, never changed in place, and `mu`
// is never held across a network or bus call; two writers that overlap do not merge (the one that
// installs last wins until the next refresh). Lifetime: `Run` owns the threads it starts (the
// event stream reader and the congruence loop) and ends them before it returns; the light updates
// of a pass run on the bridge's own two workers, which live as long as the bridge; the bridge must
// outlive its runs and searches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/contracts.h"
#include "device/flags.h"
#include "device/state.h"
#include "events/device_events.h"
#include "platform/context.h"
#include "platform/result.h"
#include "platform/worker_pool.h"
#include "services/hub/darkness.h"
#include "services/hub/driver.h"
#include "services/hub/forgotten_devices.h"
#include "services/hue/area_stream.h"
#include "services/hue/button_presses.h"
#include "services/hue/client.h"
#include "services/hue/entertainment.h"
#include "services/hue/resource.h"
#include "services/hue/send_schedule.h"

namespace quorbel {
class EventBus;
}

namespace quorbel::hue {

struct BridgeOptions {
  // How long a search for new sensors takes.
  std::chrono::nanoseconds searchTimeout = std::chrono::seconds(30);
  // The bridge's budgets: light requests and grouped_light requests a second; no grouped
  // requests at 0.
  int lightRequestsPerSecond = 10;
  int groupRequestsPerSecond = 1;
  // The entertainment stream's key (32 hex digits) that pairing obtained; empty: no streaming.
  std::string clientKey;
  // Between two frames of a stream.
  std::chrono::milliseconds framePeriod = std::chrono::milliseconds(40);
};

class Bridge final : public hub::Connection {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  Bridge(std::string host, std::shared_ptr<Client> client, BridgeOptions options = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() override;

  // Connects and keeps the bridge synchronised until `context` ends (success) or the connection
  // fails: "failed to connect to bridge", "SSE lost connection", "failed to refresh states", or
  // ErrCertificateChanged. A periodic refresh that fails also ends the run, without an error.
  [[nodiscard]] Status Run(const platform::Context& context, EventBus& bus) override;

  // Rebuilds the maps from a resource list the bridge sent; the events describe what was found
  // (hardware states, and for devices met for the first time their metadata and readiness, then
  // the sensors' start-up values).
  std::vector<EventPtr> RefreshFrom(std::vector<ResourceData> list);

  // Merges a batch of event-stream patches (`date`: the creation time of the batch's first
  // update); the events come patch by patch, after a Log for each unknown resource. The flag asks
  // for a full refresh.
  std::pair<std::vector<EventPtr>, bool> ApplyPatches(SystemTime date,
                                                      const std::vector<ResourceData>& patches);

  // Motion reminders for sensors that last reported no motion: about every 30 s after the
  // motion, from 20 s on. `now` is on the steady clock the motion times are.
  std::vector<EventPtr> MotionReminders(platform::Clock::time_point now) const;

  // The desired states of this bridge's devices, fitted to their lights; an empty state removes
  // the device's. Entries of other bridges and unknown devices are ignored.
  void SetStates(const std::map<std::string, device::State>& patch);
  // SetStates for entries that all name devices of this bridge.
  void Desire(std::span<const hub::DesiredState> states) override;

  // What one congruence pass would send, by light ID: only what differs between the desired and
  // the shown states, except that a light not in `hadFirst` gets its power (or colour) once even
  // when it matches. Enters the lights it updates in `hadFirst`. The loop sends what its send
  // schedule lets through, an update that has `Power` with nothing but the power and the
  // transition, and takes what the bridge accepted as shown until the bridge reports otherwise.
  std::map<std::string, ResourceUpdate> CongruencePass(
      std::unordered_map<std::string, bool>& hadFirst);

  // Two sensor searches half the timeout apart (at least 10 s in all); a newer search or the end
  // of `context` ends this one with the context's error.
  [[nodiscard]] Status SearchDevices(const platform::Context& context,
                                     std::chrono::nanoseconds timeout);
  // SearchDevices with the bridge's search timeout; a failure is logged as "search_failed".
  void Search(const platform::Context& context, const std::string& commandID,
              EventBus& bus) override;
  // The device's reports stay out until the bridge has been seen without it.
  void Forget(const std::string& deviceID, EventBus& bus) override;

  const std::string& Host() const { return host; }

 private:
  template <typename V>
  using Map = std::unordered_map<std::string, V>;
  template <typename V>
  using Shared = std::shared_ptr<const Map<V>>;

  [[nodiscard]] Result<std::vector<EventPtr>> refreshAll(const platform::Context& parent);
  void triggerCongruenceCheck();
  // For a wake-up, or until `until` when there is one; false once `context` has ended.
  bool waitForWakeUp(const platform::Context& context,
                     std::optional<platform::Clock::time_point> until);
  void makeCongruentLoop(const platform::Context& context, EventBus& bus);
  // The area to stream now: the one most of whose lights an effect drives, if any may be.
  std::optional<EntertainmentArea> areaToStream(const Resources& known,
                                                const std::vector<EntertainmentArea>& areas);
  // Starts, keeps or stops the stream for this pass; what it streams stays out of `updates` and
  // `groups`. Says when the loop should look again.
  std::optional<platform::Clock::time_point> streamAreas(
      const platform::Context& context, EventBus& bus, const Resources& known,
      std::map<std::string, ResourceUpdate>& updates, std::vector<LightGroup>& groups);
  // The device's groups for patterns: "hue:<host>:area:<name>" for each area of its light.
  std::vector<std::string> areaGroupsOf(const Resources& known, const std::string& deviceID) const;
  // The snapshot's word on the areas, when it changed.
  EventPtr areasEvent(const Resources& known, const std::vector<EntertainmentArea>& areas);
  // Whether the next pass needs the whole resource list first: the event stream keeps the maps
  // up to date while it is open.
  bool fullReadWanted() const;
  // The lights a person changed since the last call, and the desired state of each light.
  std::set<std::string> takePersonLights(const Resources& known);
  std::unordered_map<std::string, device::State> desiredByLight() const;
  // The pass's requests, sent on the bridge's workers; how each one was answered, if at all.
  std::vector<std::optional<UpdateAnswer>> send(const platform::Context& context,
                                                const std::vector<PlannedRequest>& requests);
  // What the bridge accepted shows from now on, until it reports otherwise.
  void takeAsShown(const PlannedRequest& request);
  // What a stream showed last, as the lights' shown states.
  void takeStreamedAsShown(const std::unordered_map<std::string, device::State>& byLight);
  std::string fullId(const ResourceData& resource) const;
  // A DeviceAccepted with the pin when the client has learned one that was not recorded yet.
  EventPtr newPinEvent();
  // Emits the events, but for those about forgotten devices.
  void report(EventBus& bus, const std::vector<EventPtr>& events) const;

  // Constant after construction.
  const std::shared_ptr<Client> client;
  const std::string host;
  const BridgeOptions options;

  // The bridge's budgets, across its runs (a pause the bridge asked for outlasts a reconnect).
  hub::RequestBudget lightBudget;
  const std::unique_ptr<hub::RequestBudget> groupBudget;  // null: no grouped requests
  // Set by the run: whether its event stream is open, and when the maps were last read whole.
  std::atomic<bool> streamOpen{false};
  std::atomic<platform::Clock::time_point> lastFullRead{};

  mutable std::mutex mu;
  // Guarded by mu; each replaced whole.
  std::shared_ptr<const Resources> resources;
  Shared<device::State> activeStates;
  Shared<device::State> desiredStates;
  Shared<device::ColorFlags> colorFlags;
  Shared<bool> reachable;
  Shared<bool> hasSeen;
  Shared<platform::Clock::time_point> lastMotion;  // by full device ID
  Shared<bool> lastPresence;                       // by full device ID
  Shared<ButtonHistory> lastButton;                // by button resource ID
  std::optional<platform::CancelFunc> lastDiscoverCancel;
  bool pinRecorded = false;
  std::set<std::string> personChanges;        // device IDs, since the loop last took them
  Map<platform::Clock::time_point> animated;  // device ID: when an effect's step last changed it
  std::optional<events::HubAreas> lastAreas;  // as last said
  // Guarded by mu; changed in place, by Desire alone.
  Map<hub::Darkness> darkness;  // by device resource ID

  // The congruence loop's wake-ups: at most two wait; more are dropped.
  std::mutex wakeMu;
  // Guarded by wakeMu.
  std::condition_variable wakeChanged;
  int pendingWakeUps = 0;

  hub::ForgottenDevices forgotten;

  // Streams the areas; null without a client key. Used by the congruence loop.
  std::unique_ptr<AreaStream> stream;
  std::map<std::string, platform::Clock::time_point> streamPause;  // by area ID; the loop's own

  // A pass's light updates, as many at once as the client lets through.
  platform::WorkerPool updateWorkers{kRequestsAtOnce};
};

}  // namespace quorbel::hue
