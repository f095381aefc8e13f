// The HTTP service's picture of the UI state and what its live subscribers are sent: the snapshot
// built from the UI state service's patches, the text of GET "/state", the queues of the
// "/subscribe" subscribers and the change log that the "/subscribe-simple" subscribers share.
//
// Thread safety: `Apply` is for one thread (the bus worker); everything else may be called from
// any thread (the server's). `mu` is held only for short swaps and copies, so the worker never
// waits on a client. Lifetime: the feeds it opens must not outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bus/contracts.h"
#include "platform/httpserver/web_socket_feed.h"
#include "services/httpapiv1/change_log.h"
#include "services/httpapiv1/messages.h"
#include "services/httpapiv1/subscription.h"
#include "services/uistate/data.h"

namespace quorbel::httpapiv1 {

class LiveState {
 public:
  // `quietLimit`: how long a "/subscribe-simple" feed stays silent before it says it is alive.
  explicit LiveState(std::chrono::milliseconds quietLimit = kChangedEntriesQuietLimit);
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;

  // The patches (each a uistate::Patch), in order, into the snapshot, the change log and the
  // queues, in one step.
  void Apply(std::span<const EventPtr> patches);

  // A version to read outside the lock.
  std::shared_ptr<const uistate::Data> Current();

  // The JSON of the current snapshot, written once per version.
  std::shared_ptr<const std::string> StateJson();

  // The feed of a "/subscribe" subscriber, opened at `now`.
  std::unique_ptr<platform::httpserver::WebSocketFeed> OpenPatchList(std::function<void()> wake,
                                                                     Clock::time_point now);
  // The feed of a "/subscribe-simple" subscriber.
  std::unique_ptr<platform::httpserver::WebSocketFeed> OpenChangedEntries(
      std::function<void()> wake);

 private:
  using QueueList = std::vector<std::shared_ptr<SubscriptionQueue>>;

  std::shared_ptr<SubscriptionQueue> subscribe(std::function<void()> wake);
  void unsubscribe(const std::shared_ptr<SubscriptionQueue>& queue);
  void offer(std::span<const EventPtr> patches, const QueueList& receivers);
  std::string changedMessage(std::span<const EventPtr> patches);

  const std::chrono::milliseconds quietLimit;
  // Locked on its own, never while holding mu.
  DeviceTexts deviceTexts;
  // The bus worker's own.
  SubjectNumbers subjects;
  // Locked on its own, never while holding mu.
  ChangeLog changes;

  std::mutex mu;
  // Guarded by mu.
  uistate::Snapshot data;
  // The GET "/state" text of snapshot version stateVersion, for the requests that come before
  // the next patch (all of them while no effect runs).
  std::shared_ptr<const std::string> stateText;
  std::uint64_t stateVersion = 0;
  // Replaced whole, so a sender's copy stays valid while the list changes.
  std::shared_ptr<const QueueList> subs;
};

}  // namespace quorbel::httpapiv1
