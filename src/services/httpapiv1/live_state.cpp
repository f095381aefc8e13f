#include "services/httpapiv1/live_state.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "services/uistate/patch.h"
#include "services/uistate/patch_footprint.h"

namespace quorbel::httpapiv1 {
namespace {

// What a patch is about, for the queues and the log that keep only the newest patch of each
// subject: the entries it names, each with its kind and length so that no two lists of entries
// read alike.
std::string patchSubject(const uistate::Patch& patch) {
  std::string subject;
  auto name = [&](char kind, std::string_view key) {
    subject += kind;
    subject += std::to_string(key.size());
    subject += ':';
    subject += key;
  };
  if (patch.Device) name('d', patch.Device->ID);
  if (patch.Assignment) name('a', patch.Assignment->ID.String());
  if (patch.Script) name('s', patch.Script->Name);
  if (patch.Trigger) name('t', patch.Trigger->ID.String());
  if (patch.TriggerRun) name('t', patch.TriggerRun->ID.String());
  if (patch.TriggerSchedule) name('t', patch.TriggerSchedule->ID.String());
  if (patch.Hub) name('h', patch.Hub->ID);
  if (patch.Variable) name('v', patch.Variable->Scope);
  if (patch.Sun) name('g', uistate::kSunSettings);
  return subject;
}

// A patch that removes its entry: the entry's subject number may go to another one. A removed
// variable may leave its scope behind; a later patch of the scope then simply takes a new number.
bool deletes(const uistate::Patch& patch) {
  return (patch.Device && patch.Device->Delete) || (patch.Assignment && patch.Assignment->Delete) ||
         (patch.Script && script::LinesOf(patch.Script->Lines).empty()) ||
         (patch.Trigger && patch.Trigger->Delete) || (patch.Hub && patch.Hub->Delete) ||
         (patch.Variable && patch.Variable->Value.empty());
}

const uistate::Patch& patchOf(const EventPtr& event) {
  return static_cast<const uistate::Patch&>(*event);
}

}  // namespace

LiveState::LiveState(std::chrono::milliseconds quietLimit)
    : quietLimit(quietLimit),
      changes([this](std::span<const EventPtr> patches) { return changedMessage(patches); }),
      subs(std::make_shared<const QueueList>()) {}

void LiveState::Apply(std::span<const EventPtr> patches) {
  std::shared_ptr<const QueueList> receivers;
  {
    std::lock_guard lock(mu);
    data.Apply(patches);
    receivers = subs;
  }
  // Asked after the snapshot changed: a reader that joins later starts from a snapshot that
  // holds these patches.
  if (changes.HasReaders()) {
    std::vector<ChangeLog::Change> noted;
    noted.reserve(patches.size());
    for (const EventPtr& patch : patches) noted.push_back({patchSubject(patchOf(patch)), patch});
    changes.Note(std::move(noted));
  }
  if (!receivers->empty()) offer(patches, *receivers);
}

// Numbered and measured once for all the queues.
void LiveState::offer(std::span<const EventPtr> patches, const QueueList& receivers) {
  std::vector<SubscriptionQueue::Offered> offered;
  offered.reserve(patches.size());
  for (const EventPtr& event : patches) {
    const uistate::Patch& patch = patchOf(event);
    const std::string subject = patchSubject(patch);
    offered.push_back(
        {event, subjects.Of(subject),
         std::make_shared<const uistate::PatchFootprint>(uistate::FootprintOf(patch))});
    if (deletes(patch)) subjects.Release(subject);
  }
  for (const auto& queue : receivers) queue->Offer(offered);
}

std::shared_ptr<const uistate::Data> LiveState::Current() {
  std::lock_guard lock(mu);
  return data.Current();
}

std::shared_ptr<const std::string> LiveState::StateJson() {
  std::shared_ptr<const uistate::Data> version;
  std::uint64_t number;
  {
    std::lock_guard lock(mu);
    number = data.Version();
    if (stateText && stateVersion == number) return stateText;
    version = data.Current();
  }
  auto text = std::make_shared<const std::string>(SnapshotJson(*version, deviceTexts));
  std::lock_guard lock(mu);
  // A slower request may finish after one that wrote a newer version.
  if (!stateText || stateVersion < number) {
    stateText = text;
    stateVersion = number;
  }
  return text;
}

// The named records are picked under the lock without holding the version, so that the bus
// worker's next patch need not copy the maps; they are written after the lock is released.
std::string LiveState::changedMessage(std::span<const EventPtr> patches) {
  ChangedEntries entries;
  {
    std::lock_guard lock(mu);
    entries = CollectChanged(patches, data.View());
  }
  return ChangedPatchJson(entries, deviceTexts);
}

std::unique_ptr<platform::httpserver::WebSocketFeed> LiveState::OpenPatchList(
    std::function<void()> wake, Clock::time_point now) {
  auto queue = subscribe(std::move(wake));
  return std::make_unique<PatchListFeed>(
      queue, PatchListJson, [this, queue] { unsubscribe(queue); }, now);
}

std::unique_ptr<platform::httpserver::WebSocketFeed> LiveState::OpenChangedEntries(
    std::function<void()> wake) {
  // A window sends the entries as they stand at its end, so only the newest patch of each entry
  // counts, and none may be lost: a lost one would leave the client's picture wrong.
  return std::make_unique<ChangedEntriesFeed>(
      changes.Join(std::move(wake)),
      [this] { return FullChangedPatchJson(*Current(), deviceTexts); }, quietLimit);
}

std::shared_ptr<SubscriptionQueue> LiveState::subscribe(std::function<void()> wake) {
  auto queue = std::make_shared<SubscriptionQueue>();
  queue->SetWake(std::move(wake));
  std::lock_guard lock(mu);
  auto grown = std::make_shared<QueueList>(*subs);
  grown->push_back(queue);
  subs = std::move(grown);
  return queue;
}

void LiveState::unsubscribe(const std::shared_ptr<SubscriptionQueue>& queue) {
  std::lock_guard lock(mu);
  auto shrunk = std::make_shared<QueueList>(*subs);
  if (auto it = std::find(shrunk->begin(), shrunk->end(), queue); it != shrunk->end()) {
    shrunk->erase(it);
  }
  subs = std::move(shrunk);
}

}  // namespace quorbel::httpapiv1
