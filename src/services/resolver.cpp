#include "services/resolver.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "device/moved_hub.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "services/glob.h"

namespace quorbel::services {
namespace {

class GlobMatcher final : public device::PointerMatcher {
 public:
  explicit GlobMatcher(Glob compiled) : glob(std::move(compiled)) {}
  bool Match(std::string_view text) const override { return glob.Match(text); }

 private:
  Glob glob;
};

// Named devices first, by name alias, then the unnamed ones; IDs break ties.
auto orderKey(const device::Pointer& pointer) {
  const std::optional<std::string_view> name = pointer.NameAlias();
  return std::make_tuple(!name.has_value(), name.value_or(std::string_view()),
                         std::string_view(pointer.ID));
}

bool inOrder(const std::unique_ptr<device::Pointer>& a, const std::unique_ptr<device::Pointer>& b) {
  return orderKey(*a) < orderKey(*b);
}

}  // namespace

Result<device::PointerMatcherPtr> CompileGlobMatcher(std::string_view pattern) {
  auto glob = Glob::Compile(pattern, ":");
  if (!glob) return Fail(glob.error());
  return std::make_shared<const GlobMatcher>(std::move(*glob));
}

Resolver::Resolver() : emitter([this](std::stop_token stop) { runEmitter(std::move(stop)); }) {
  pointers.reserve(128);
}

Resolver::~Resolver() = default;

void Resolver::HandleEvent(EventBus*, const EventPtr& event) {
  if (const auto* forgotten = As<events::DeviceForgotten>(event)) {
    forget(*forgotten);
    return;
  }
  if (const auto* moved = As<events::HubMoved>(event)) {
    move(*moved);
    return;
  }
  const auto* state = As<events::HardwareState>(event);
  if (state == nullptr) return;
  std::lock_guard lock(mu);
  device::Pointer& pointer = ensure(state->ID);
  // A replayed report knows nothing of the hub's groups now.
  if (!state->Stale) pointer.HubGroups = state->Groups;
  // A name already set, by a user or by the hardware, wins over whatever the hub reports later.
  if (state->InternalName.empty() || pointer.NameAlias().has_value()) return;
  pointer.AddAlias(std::string(device::NameAliasPrefix) + state->InternalName);
  // A new device is the last one; another gets its first name once, so the walk is paid once.
  const auto place = pointers.back().get() == &pointer
                         ? std::prev(pointers.end())
                         : std::find_if(pointers.begin(), pointers.end(),
                                        [&](const auto& held) { return held.get() == &pointer; });
  placeRenamed(static_cast<std::size_t>(place - pointers.begin()));
}

void Resolver::HandleCommand(EventBus* bus, const CommandPtr& command) {
  std::vector<EventPtr> events;
  std::lock_guard lock(mu);
  if (const auto* add = As<commands::AddAlias>(command)) {
    for (device::Pointer* pointer : resolve(add->Match)) {
      const device::AliasChange change = pointer->AddAlias(add->Alias);
      if (change.Added)
        events.push_back(std::make_shared<events::AliasAdded>(pointer->ID, *change.Added));
      if (change.Displaced) {
        events.push_back(std::make_shared<events::AliasRemoved>(pointer->ID, *change.Displaced));
      }
    }
    if (add->Alias.starts_with(device::NameAliasPrefix)) sortPointers();
  } else if (const auto* remove = As<commands::RemoveAlias>(command)) {
    for (device::Pointer* pointer : resolve(remove->Match)) {
      if (pointer->RemoveAlias(remove->Alias)) {
        events.push_back(std::make_shared<events::AliasRemoved>(pointer->ID, remove->Alias));
      }
    }
  }
  // Queued while mu is still held, so batches keep the order of the commands even for callers
  // that are not serialised by the bus lock.
  if (!events.empty()) emitLater(bus, std::move(events));
}

void Resolver::forget(const events::DeviceForgotten& forgotten) {
  auto covered = [&](const auto& pointer) { return forgotten.Covers(pointer->ID); };
  {
    std::lock_guard lock(mu);
    // What is left of the sorted part stays sorted; the unsorted tail only gets shorter.
    sortedCount -= static_cast<std::size_t>(std::count_if(
        pointers.begin(), pointers.begin() + static_cast<std::ptrdiff_t>(sortedCount), covered));
    for (const auto& pointer : pointers) {
      if (covered(pointer)) byID.erase(pointer->ID);
    }
    std::erase_if(pointers, covered);
  }
  // Alias events not sent yet would bring the devices back into every listener's picture (and
  // their aliases back into storage) after the forgetting.
  std::lock_guard lock(emitterMu);
  for (emission& batch : emitterQueue) {
    std::erase_if(batch.events, [&](const EventPtr& event) {
      if (const auto* added = As<events::AliasAdded>(event)) return forgotten.Covers(added->ID);
      if (const auto* removed = As<events::AliasRemoved>(event))
        return forgotten.Covers(removed->ID);
      return false;
    });
  }
  std::erase_if(emitterQueue, [](const emission& batch) { return batch.events.empty(); });
}

void Resolver::move(const events::HubMoved& moved) {
  std::lock_guard lock(mu);
  bool any = false;
  for (const auto& pointer : pointers) {
    if (!device::BelongsToHub(pointer->ID, moved.From)) continue;
    byID.erase(pointer->ID);
    pointer->ID = device::MovedID(pointer->ID, moved.From, moved.To);
    byID.emplace(pointer->ID, pointer.get());
    any = true;
  }
  if (!any) return;
  // IDs take part in the order and in what cached patterns matched.
  patternCache.clear();
  sortPointers();
}

std::vector<device::Pointer> Resolver::Resolve(std::string_view pattern) {
  std::vector<device::Pointer> found;
  if (pattern.empty()) return found;
  std::lock_guard lock(mu);
  const auto matcher = patternToGlob(pattern);
  if (!matcher) return found;
  for (const auto& pointer : pointers) {
    if (pointer->Matches(**matcher)) found.push_back(*pointer);
  }
  return found;
}

Result<device::PointerMatcherPtr> Resolver::CompileMatcher(std::string_view pattern) {
  std::lock_guard lock(mu);
  return patternToGlob(pattern);
}

std::optional<device::Pointer> Resolver::GetByID(std::string_view id) {
  std::lock_guard lock(mu);
  const auto found = byID.find(id);
  if (found == byID.end()) return std::nullopt;
  return *found->second;
}

std::size_t Resolver::CachedPatterns() {
  std::lock_guard lock(mu);
  return patternCache.size();
}

device::Pointer& Resolver::ensure(std::string_view id) {
  if (const auto found = byID.find(id); found != byID.end()) return *found->second;
  // Appended unsorted: an unnamed pointer stays last until the next sort.
  device::Pointer& pointer = *pointers.emplace_back(
      std::make_unique<device::Pointer>(device::Pointer{std::string(id), {}}));
  byID.emplace(pointer.ID, &pointer);
  return pointer;
}

std::vector<device::Pointer*> Resolver::resolve(std::string_view pattern) {
  std::vector<device::Pointer*> found;
  const auto matcher = patternToGlob(pattern);
  if (!matcher) return found;
  for (const auto& pointer : pointers) {
    if (pointer->Matches(**matcher)) found.push_back(pointer.get());
  }
  return found;
}

Result<device::PointerMatcherPtr> Resolver::patternToGlob(std::string_view pattern) {
  if (const auto cached = patternCache.find(pattern); cached != patternCache.end()) {
    return cached->second;
  }
  auto matcher = CompileGlobMatcher(pattern);
  if (!matcher) return matcher;
  if (patternCache.size() > kPatternCacheLimit) {
    // No recency is kept: the first entries in the map's own order go.
    auto end = patternCache.begin();
    std::advance(end, kPatternCacheEviction);
    patternCache.erase(patternCache.begin(), end);
  }
  patternCache.emplace(std::string(pattern), *matcher);
  return matcher;
}

void Resolver::sortPointers() {
  std::sort(pointers.begin(), pointers.end(), inOrder);
  sortedCount = pointers.size();
}

void Resolver::placeRenamed(std::size_t index) {
  if (index < sortedCount) {
    std::rotate(pointers.begin() + static_cast<std::ptrdiff_t>(index),
                pointers.begin() + static_cast<std::ptrdiff_t>(index) + 1, pointers.end());
    --sortedCount;
  }
  // The order is total, so sorting the short unsorted tail and merging it gives what a full
  // sort gives. A tail of one (a device named as it is learnt, the usual case) is put in its
  // place after a binary search, without comparing it with every other name.
  const auto tail = pointers.begin() + static_cast<std::ptrdiff_t>(sortedCount);
  if (pointers.end() - tail == 1) {
    std::rotate(std::upper_bound(pointers.begin(), tail, *tail, inOrder), tail, pointers.end());
  } else {
    std::sort(tail, pointers.end(), inOrder);
    std::inplace_merge(pointers.begin(), tail, pointers.end(), inOrder);
  }
  sortedCount = pointers.size();
}

void Resolver::emitLater(EventBus* bus, std::vector<EventPtr> events) {
  if (bus == nullptr) return;
  {
    std::lock_guard lock(emitterMu);
    emitterQueue.push_back(
        {bus, std::move(events), CarriedTrails::Here("alias events of the resolver")});
  }
  emitterWake.notify_one();
}

void Resolver::runEmitter(std::stop_token stop) {
  while (true) {
    emission batch;
    {
      std::unique_lock lock(emitterMu);
      emitterWake.wait(lock, stop, [&] { return !emitterQueue.empty(); });
      if (stop.stop_requested()) return;
      batch = std::move(emitterQueue.front());
      emitterQueue.pop_front();
    }
    batch.trails.Resume([&] { batch.bus->RunEvents(batch.events); });
  }
}

}  // namespace quorbel::services
