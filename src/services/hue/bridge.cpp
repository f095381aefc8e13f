#include "services/hue/bridge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "internal/color/gamut.h"
#include "platform/log.h"
#include "platform/task_group.h"
#include "services/hub/forgotten_devices.h"

namespace quorbel::hue {

using platform::Clock;
using platform::Context;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshLimit = 15s;
constexpr auto kRefreshPeriod = 30s;
constexpr auto kReminderPeriod = 5s;
constexpr auto kPassPeriod = std::chrono::nanoseconds(66'666'666);
constexpr auto kUpdateLimit = 60s;
constexpr auto kTransition = 101ms;
constexpr auto kMinimumSearch = 10s;
// A sensor without motion first reports that it saw none for this long.
constexpr auto kNoMotionYet = 301s;
// A bridge counts requests as they reach it; this much longer keeps their way there out of it.
constexpr auto kBudgetMargin = 50ms;
// A stream the bridge keeps ending is opened again no more often than this.
constexpr auto kStreamReopenPause = 1s;
constexpr auto kStreamDownReadPeriod = 1s;
// A device an effect's step changed this lately is driven by the effect.
constexpr auto kAnimatedLately = 1s;
// While a stream runs or may start, the loop looks again this often.
constexpr auto kStreamCheck = 250ms;
// An area whose stream failed is left alone this long.
constexpr auto kStreamPause = 60s;
constexpr double kColorDistance = 0.0002;
constexpr double kBrightnessStep = 0.01;
constexpr int kMaxWakeUps = 2;

template <typename V>
std::shared_ptr<const std::unordered_map<std::string, V>> share(
    std::unordered_map<std::string, V> map) {
  return std::make_shared<const std::unordered_map<std::string, V>>(std::move(map));
}

// A copy of the map a shared pointer holds, or an empty one.
template <typename V>
std::unordered_map<std::string, V> copyOf(
    const std::shared_ptr<const std::unordered_map<std::string, V>>& map) {
  return map ? *map : std::unordered_map<std::string, V>{};
}

template <typename V>
const V* lookUp(const std::unordered_map<std::string, V>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

template <typename T, typename... Args>
EventPtr event(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

template <typename T>
EventPtr eventOf(T value) {
  return std::make_shared<const T>(std::move(value));
}

bool isBridgeDevice(const ResourceData& device) {
  return device.Metadata.Archetype.starts_with("bridge");
}

// The raw key of 32 hex digits; none for anything else.
std::optional<std::string> keyBytes(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// The address part of a bridge's host: "10.0.0.2" of "10.0.0.2:8443", "::1" of "[::1]:443".
std::string addressOf(std::string_view host) {
  if (host.starts_with('[')) return std::string(host.substr(1, host.find(']') - 1));
  if (std::ranges::count(host, ':') == 1) return std::string(host.substr(0, host.find(':')));
  return std::string(host);
}

}  // namespace

Bridge::Bridge(std::string host, std::shared_ptr<Client> client, BridgeOptions options)
    : client(std::move(client)),
      host(std::move(host)),
      options(options),
      lightBudget(options.lightRequestsPerSecond, Clock::now, kBudgetMargin, "hue:" + this->host),
      groupBudget(options.groupRequestsPerSecond > 0
                      ? std::make_unique<hub::RequestBudget>(options.groupRequestsPerSecond,
                                                             Clock::now, kBudgetMargin,
                                                             "hue:" + this->host)
                      : nullptr),
      resources(std::make_shared<const Resources>()),
      activeStates(share(Map<device::State>{})),
      desiredStates(share(Map<device::State>{})),
      colorFlags(share(Map<device::ColorFlags>{})),
      reachable(share(Map<bool>{})),
      hasSeen(share(Map<bool>{})),
      lastMotion(share(Map<Clock::time_point>{})),
      lastPresence(share(Map<bool>{})),
      lastButton(share(Map<ButtonHistory>{})),
      pinRecorded(!this->client->CertificatePin().empty()) {
  if (auto key = keyBytes(options.clientKey)) {
    StreamOptions streaming;
    streaming.address = addressOf(this->host);
    streaming.applicationKey = this->client->Token();
    streaming.clientKey = std::move(*key);
    streaming.framePeriod = options.framePeriod;
    stream = std::make_unique<AreaStream>(this->client, std::move(streaming),
                                          [this] { return desiredByLight(); });
  }
}

Bridge::~Bridge() = default;

std::string Bridge::fullId(const ResourceData& resource) const {
  if (resource.Owner && resource.Owner->Kind == "device") {
    return fmt::format("hue:{}:{}", host, resource.Owner->ID);
  }
  return fmt::format("hue:{}:{}", host, resource.ID);
}

void Bridge::report(EventBus& bus, const std::vector<EventPtr>& events) const {
  for (const EventPtr& e : forgotten.Reportable(events)) bus.RunEvent(e);
}

void Bridge::Forget(const std::string& deviceID, EventBus& bus) {
  forgotten.Forget(deviceID);
  const std::string rest = deviceID.substr(host.size() + 5);  // after "hue:" + host + ":"
  {
    std::lock_guard lock(mu);
    auto desired = *desiredStates;
    desired.erase(rest);
    desiredStates = share(std::move(desired));
    auto seen = *hasSeen;
    seen.erase(rest);
    hasSeen = share(std::move(seen));
  }
  bus.RunEvent(hub::KeptOutLog(deviceID));
}

Status Bridge::Run(const Context& context, EventBus& bus) {
  auto first = refreshAll(context);
  if (!first) {
    if (first.error().Is(ErrCertificateChanged)) return Fail(first.error());
    // The cause stays out of the text, but its kind tells the hub's status.
    return Fail(first.error().Retold("failed to connect to bridge"));
  }
  bus.RunEvent(event<events::Log>(fmt::format("hue:{}", host), std::string(events::LogInfo),
                                  "hue_bridge_starting", "Bridge is connecting..."));
  if (EventPtr accepted = newPinEvent()) bus.RunEvent(accepted);

  // The loop and the stream end with the run, whichever way it ends.
  const platform::ContextWithCancel running = platform::WithCancel(context);
  std::jthread congruence(
      [this, loopContext = running.context, &bus] { makeCongruentLoop(loopContext, bus); });
  struct EndRun {
    const platform::ContextWithCancel& running;
    ~EndRun() { running.cancel(); }
  } endRun{running};
  report(bus, *first);

  std::unique_ptr<EventStream> events = client->SSE(running.context);
  struct StreamShut {
    std::atomic<bool>& open;
    ~StreamShut() { open = false; }
  } streamShut{streamOpen};
  auto streamOpened = Clock::now();
  // After a stream that ended, what the bridge said meanwhile is read whole once the next opens.
  bool catchUp = false;
  auto nextRefresh = Clock::now() + kRefreshPeriod;
  auto nextReminder = Clock::now() + kReminderPeriod;
  while (!context.Done()) {
    auto now = Clock::now();
    if (now >= nextRefresh) {
      while (nextRefresh <= now) nextRefresh += kRefreshPeriod;
      auto refreshed = refreshAll(running.context);
      if (!refreshed) return {};
      report(bus, *refreshed);
      triggerCongruenceCheck();
      continue;
    }
    if (now >= nextReminder) {
      while (nextReminder <= now) nextReminder += kReminderPeriod;
      report(bus, MotionReminders(now));
      triggerCongruenceCheck();
      continue;
    }
    EventStream::Next next = events->Receive(context, std::min(nextRefresh, nextReminder));
    if (next.outcome == EventStream::Outcome::Ended) break;
    if (next.outcome == EventStream::Outcome::TimedOut) continue;
    if (next.outcome == EventStream::Outcome::Closed) return Fail("SSE lost connection");
    if (next.outcome == EventStream::Outcome::Opened) {
      Answered();
      streamOpen = true;
      streamOpened = Clock::now();
      if (std::exchange(catchUp, false)) {
        auto refreshed = refreshAll(running.context);
        if (!refreshed) return {};
        report(bus, *refreshed);
        triggerCongruenceCheck();
      }
      continue;
    }
    if (next.outcome == EventStream::Outcome::Finished) {
      streamOpen = false;
      bus.RunEvent(event<events::Log>(fmt::format("hue:{}", host), std::string(events::LogInfo),
                                      "hue_stream_reopened",
                                      "The bridge ended its event stream; opening it again"));
      if (context.WaitUntil(streamOpened + kStreamReopenPause)) break;
      events.reset();
      events = client->SSE(running.context);
      catchUp = true;
      continue;
    }
    if (next.updates.empty()) continue;
    Answered();
    std::vector<ResourceData> patches;
    for (SSEUpdate& update : next.updates) {
      for (ResourceData& patch : update.Data) patches.push_back(std::move(patch));
    }
    auto [events, shouldRefresh] = ApplyPatches(next.updates.front().CreationTime, patches);
    report(bus, events);
    if (shouldRefresh) {
      auto refreshed = refreshAll(running.context);
      if (!refreshed) return Fail("failed to refresh states");
      report(bus, *refreshed);
    }
    triggerCongruenceCheck();
  }
  return {};
}

EventPtr Bridge::newPinEvent() {
  std::string pin = client->CertificatePin();
  {
    std::lock_guard lock(mu);
    if (pinRecorded || pin.empty()) return nullptr;
    pinRecorded = true;
  }
  events::DeviceAccepted accepted;
  accepted.ID = fmt::format("hue:{}", host);
  accepted.APIKey = client->Token();
  accepted.Extras["certificatePin"] = std::move(pin);
  return eventOf(std::move(accepted));
}

Result<std::vector<EventPtr>> Bridge::refreshAll(const Context& parent) {
  const platform::ContextWithCancel limited = platform::WithTimeout(parent, kRefreshLimit);
  auto list = client->AllResources(limited.context);
  limited.cancel();
  if (!list) return Fail(list.error());
  Answered();
  lastFullRead = Clock::now();
  return RefreshFrom(std::move(*list));
}

// Without the stream the maps know only what this loop sent; what others change comes with a
// read, which is kept to one a second.
bool Bridge::fullReadWanted() const {
  const auto since = Clock::now() - lastFullRead.load();
  return since >= (streamOpen ? kRefreshPeriod : kStreamDownReadPeriod);
}

std::vector<EventPtr> Bridge::RefreshFrom(std::vector<ResourceData> list) {
  Resources fresh;
  fresh.reserve(list.size());
  for (ResourceData& resource : list) {
    std::string id = resource.ID;
    fresh.insert_or_assign(std::move(id), std::move(resource));
  }
  // A forgotten device the bridge no longer has is new when it comes back.
  const std::size_t prefixLength = host.size() + 5;
  forgotten.ReleaseAbsent(
      [&](const std::string& id) { return fresh.contains(id.substr(prefixLength)); });

  Shared<bool> oldSeen;
  Map<bool> seen, nowReachable, presence;
  Map<Clock::time_point> motion;
  {
    std::lock_guard lock(mu);
    oldSeen = hasSeen;
    seen = *hasSeen;
    nowReachable = *reachable;
    motion = *lastMotion;
    presence = *lastPresence;
  }
  Map<device::ColorFlags> flags;
  Map<device::State> active;
  std::vector<EventPtr> main, extra;
  const auto now = Clock::now();

  for (const auto& [id, resource] : fresh) {
    const bool* ownerSeen = resource.Owner ? lookUp(*oldSeen, resource.Owner->ID) : nullptr;
    if (resource.IsDeviceSensor() && !(ownerSeen && *ownerSeen)) {
      const std::string key = fullId(resource);
      if (resource.Temperature && resource.Temperature->Temperature) {
        extra.push_back(event<events::TemperatureChanged>(key, *resource.Temperature->Temperature));
      }
      const std::optional<bool> moving = resource.Motion ? resource.Motion->Motion : std::nullopt;
      if (moving == true) {
        extra.push_back(event<events::MotionSensed>(key, 0.0));
        motion[key] = now;
        presence[key] = true;
      } else if (moving == false) {
        if (!motion.contains(key)) {
          extra.push_back(event<events::MotionSensed>(
              key, std::chrono::duration<double>(kNoMotionYet).count()));
          motion[key] = now - kNoMotionYet;
        }
        presence[key] = false;
      }
    }
    if (resource.Type == "device" && !isBridgeDevice(resource)) {
      auto [state, metadata] = resource.GenerateEvent(host, fresh);
      state.Groups = areaGroupsOf(fresh, id);
      if (state.SupportFlags.Bits() == 0) continue;
      active[id] = state.State;
      flags[id] = state.ColorFlags;
      nowReachable[id] = !state.Unreachable;
      const bool firstTime = !seen[id];
      const std::string deviceID = state.ID;
      main.push_back(eventOf(std::move(state)));
      if (firstTime) {
        main.push_back(eventOf(std::move(metadata)));
        main.push_back(event<events::DeviceReady>(deviceID));
        seen[id] = true;
      }
    }
  }

  {
    std::lock_guard lock(mu);
    resources = std::make_shared<const Resources>(std::move(fresh));
    hasSeen = share(std::move(seen));
    colorFlags = share(std::move(flags));
    activeStates = share(std::move(active));
    reachable = share(std::move(nowReachable));
    lastMotion = share(std::move(motion));
    lastPresence = share(std::move(presence));
  }
  main.insert(main.end(), extra.begin(), extra.end());
  return main;
}

std::pair<std::vector<EventPtr>, bool> Bridge::ApplyPatches(
    SystemTime date, const std::vector<ResourceData>& patches) {
  std::shared_ptr<const Resources> stored;
  Map<device::State> active;
  Map<bool> nowReachable, presence;
  Map<device::ColorFlags> flags;
  Map<Clock::time_point> motion;
  Map<ButtonHistory> buttons;
  {
    std::lock_guard lock(mu);
    stored = resources;
    active = *activeStates;
    nowReachable = *reachable;
    flags = *colorFlags;
    motion = *lastMotion;
    buttons = *lastButton;
    presence = *lastPresence;
  }
  Resources patched = *stored;
  std::vector<EventPtr> result;
  bool shouldRefresh = false;
  const auto now = Clock::now();

  for (const ResourceData& patch : patches) {
    auto it = patched.find(patch.ID);
    if (it != patched.end()) {
      it->second = it->second.WithPatch(patch);
    } else {
      result.push_back(event<events::Log>(fullId(patch), std::string(events::LogInfo),
                                          "hue_patch_found_unknown_device",
                                          "Refresh triggered, because of unknown device"));
      shouldRefresh = true;
    }
  }

  for (const ResourceData& patch : patches) {
    if (!patch.Owner || patch.Owner->Kind != "device") continue;
    const ResourceData* owner = lookUp(patched, patch.Owner->ID);
    if (owner == nullptr || isBridgeDevice(*owner)) {
      shouldRefresh = true;
      continue;
    }
    const std::string key = fullId(patch);
    auto [state, metadata] = owner->GenerateEvent(host, patched);
    state.Groups = areaGroupsOf(patched, owner->ID);
    // A device of nothing we show (a camera, say) is no device of ours, as in a refresh.
    if (state.SupportFlags.Bits() == 0) continue;
    active[owner->ID] = state.State;
    nowReachable[owner->ID] = !state.Unreachable;
    if (state.ColorFlags.Bits() != 0) flags[owner->ID] = state.ColorFlags;
    result.push_back(eventOf(std::move(state)));

    const ResourceData* service = lookUp(patched, patch.ID);
    if (service != nullptr && service->IsDeviceSensor()) {
      if (patch.Temperature && patch.Temperature->Temperature) {
        result.push_back(event<events::TemperatureChanged>(key, *patch.Temperature->Temperature));
      }
      const std::optional<bool> moving = patch.Motion ? patch.Motion->Motion : std::nullopt;
      if (moving) {
        motion[key] = now;
        if (*moving) {
          result.push_back(event<events::MotionSensed>(key, 0.0));
          presence[key] = true;
        } else if (const bool* was = lookUp(presence, key); was && *was) {
          presence[key] = false;
        }
      }
    }
    if (patch.Button && CountsAsPress(buttons[patch.ID], *patch.Button, date)) {
      if (const ResourceData* device = lookUp(*stored, patch.Owner->ID)) {
        if (auto name = device->ButtonName(*stored, patch.ID)) {
          result.push_back(event<events::ButtonPressed>(fullId(*device), std::move(*name)));
        }
      }
    }
  }

  {
    std::lock_guard lock(mu);
    resources = std::make_shared<const Resources>(std::move(patched));
    activeStates = share(std::move(active));
    reachable = share(std::move(nowReachable));
    colorFlags = share(std::move(flags));
    lastMotion = share(std::move(motion));
    lastButton = share(std::move(buttons));
    lastPresence = share(std::move(presence));
  }
  return {std::move(result), shouldRefresh};
}

std::vector<EventPtr> Bridge::MotionReminders(Clock::time_point now) const {
  Shared<Clock::time_point> motion;
  Shared<bool> presence;
  {
    std::lock_guard lock(mu);
    motion = lastMotion;
    presence = lastPresence;
  }
  std::vector<EventPtr> reminders;
  for (const auto& [id, time] : *motion) {
    const bool* present = lookUp(*presence, id);
    if (present && *present) continue;
    const auto since = now - time;
    const auto intoPeriod = since % 30s;
    if (since > 20s && (intoPeriod <= 3s || intoPeriod >= 27s)) {
      reminders.push_back(
          event<events::MotionSensed>(id, std::chrono::duration<double>(since).count()));
    }
  }
  return reminders;
}

void Bridge::SetStates(const std::map<std::string, device::State>& patch) {
  const std::string prefix = fmt::format("hue:{}:", host);
  std::vector<hub::DesiredState> own;
  for (auto it = patch.lower_bound(prefix); it != patch.end() && it->first.starts_with(prefix);
       ++it) {
    own.push_back({it->first, it->second, hub::Urgency::Animation});
  }
  Desire(own);
}

void Bridge::Desire(std::span<const hub::DesiredState> states) {
  std::shared_ptr<const Resources> known;
  Map<device::State> desired;
  const std::size_t prefixLength = host.size() + 5;  // "hue:" + host + ":"
  // Each entry's state with darkness fitted, or nothing for a device the bridge does not have.
  std::vector<std::optional<device::State>> fitted;
  {
    std::lock_guard lock(mu);
    known = resources;
    desired = *desiredStates;
    for (const hub::DesiredState& entry : states) {
      const std::string rest = entry.id.substr(prefixLength);
      if (!known->contains(rest)) {
        fitted.emplace_back();
        continue;
      }
      const device::State* shown = lookUp(*activeStates, rest);
      fitted.push_back(darkness[rest].Fit(entry.state, shown ? shown->Power : std::nullopt));
    }
  }
  std::vector<std::string> persons, stepped;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!fitted[i]) continue;
    const std::string rest = states[i].id.substr(prefixLength);
    if (fitted[i]->Empty()) {
      desired.erase(rest);
    } else {
      device::State fixed = known->at(rest).FixState(*fitted[i], *known);
      if (states[i].urgency == hub::Urgency::Person) {
        persons.push_back(rest);
      } else if (const device::State* before = lookUp(desired, rest);
                 !before || !(*before == fixed)) {
        stepped.push_back(rest);
      }
      desired[rest] = std::move(fixed);
    }
  }
  {
    std::lock_guard lock(mu);
    desiredStates = share(std::move(desired));
    personChanges.insert(persons.begin(), persons.end());
    const auto now = Clock::now();
    for (const std::string& device : stepped) animated[device] = now;
  }
  triggerCongruenceCheck();
}

void Bridge::triggerCongruenceCheck() {
  std::lock_guard lock(wakeMu);
  if (pendingWakeUps < kMaxWakeUps) ++pendingWakeUps;
  wakeChanged.notify_all();
}

bool Bridge::waitForWakeUp(const Context& context, std::optional<Clock::time_point> until) {
  const platform::CancelRegistration ended = context.OnCancel([this] {
    std::lock_guard lock(wakeMu);
    wakeChanged.notify_all();
  });
  std::unique_lock lock(wakeMu);
  const auto woken = [&] { return pendingWakeUps > 0 || context.Done(); };
  if (until) {
    wakeChanged.wait_until(lock, *until, woken);
  } else {
    wakeChanged.wait(lock, woken);
  }
  if (context.Done()) return false;
  if (pendingWakeUps > 0) --pendingWakeUps;
  return true;
}

// The loop stops waiting as soon as its run ends, so that it never takes a wake-up meant for the
// next run's loop. Between wake-ups it comes back when a due light may go.
void Bridge::makeCongruentLoop(const Context& context, EventBus& bus) {
  Map<bool> hadFirst;
  SendSchedule schedule(lightBudget, groupBudget.get());
  // A stream ends with the run that started it.
  struct StreamEnd {
    AreaStream* stream;
    const Context& context;
    ~StreamEnd() {
      if (stream) stream->Want(context, std::nullopt);
    }
  } streamEnd{stream.get(), context};
  Clock::time_point passEnd{};
  std::optional<Clock::time_point> nextChance;
  while (waitForWakeUp(context, nextChance)) {
    if (context.WaitUntil(passEnd)) return;
    if (fullReadWanted()) (void)refreshAll(context);
    if (context.Done()) return;
    passEnd = Clock::now() + kPassPeriod;

    std::shared_ptr<const Resources> known;
    {
      std::lock_guard lock(mu);
      known = resources;
    }
    const std::set<std::string> persons = takePersonLights(*known);
    // Only the lights that go out now count as having had their first update.
    Map<bool> passFirst = hadFirst;
    std::map<std::string, ResourceUpdate> updates = CongruencePass(passFirst);
    std::vector<LightGroup> groups = LightGroupsOf(*known);
    const std::optional<Clock::time_point> streamCheck =
        streamAreas(context, bus, *known, updates, groups);
    const std::vector<PlannedRequest> requests =
        schedule.Plan(updates, persons, groups, desiredByLight());
    const std::vector<std::optional<UpdateAnswer>> answers = send(context, requests);
    bool anyPower = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!answers[i]) continue;
      Answered();
      schedule.Answered(requests[i], *answers[i]);
      if (answers[i]->Refused()) continue;
      for (const std::string& light : requests[i].lights) hadFirst[light] = true;
      if (!answers[i]->Taken()) continue;
      takeAsShown(requests[i]);
      anyPower = anyPower || requests[i].update.Power.has_value();
    }
    if (anyPower) triggerCongruenceCheck();
    nextChance = schedule.NextChance();
    if (streamCheck && (!nextChance || *streamCheck < *nextChance)) nextChance = streamCheck;
  }
}

std::optional<EntertainmentArea> Bridge::areaToStream(const Resources& known,
                                                      const std::vector<EntertainmentArea>& areas) {
  Map<Clock::time_point> stepped;
  {
    std::lock_guard lock(mu);
    stepped = animated;
  }
  const auto now = Clock::now();
  const EntertainmentArea* best = nullptr;
  std::size_t bestCount = 0;
  for (const EntertainmentArea& area : areas) {
    if (area.Lights.empty()) continue;
    if (auto paused = streamPause.find(area.ID);
        paused != streamPause.end() && paused->second > now)
      continue;
    std::size_t driven = 0;
    for (const std::string& light : area.Lights) {
      const ResourceData* resource = lookUp(known, light);
      if (resource == nullptr || !resource->Owner) continue;
      const Clock::time_point* at = lookUp(stepped, resource->Owner->ID);
      if (at != nullptr && now - *at <= kAnimatedLately) ++driven;
    }
    // Most of its lights, and more than any other area.
    if (driven > 0 && 2 * driven >= area.Lights.size() && driven > bestCount) {
      best = &area;
      bestCount = driven;
    }
  }
  return best ? std::optional(*best) : std::nullopt;
}

std::optional<Clock::time_point> Bridge::streamAreas(const Context& context, EventBus& bus,
                                                     const Resources& known,
                                                     std::map<std::string, ResourceUpdate>& updates,
                                                     std::vector<LightGroup>& groups) {
  const std::vector<EntertainmentArea> areas = EntertainmentAreasOf(known);
  if (EventPtr said = areasEvent(known, areas)) bus.RunEvent(said);
  if (!stream) return std::nullopt;
  stream->Want(context, areaToStream(known, areas));
  if (auto failure = stream->TakeFailure()) {
    // Once for each failure: the area rests, its lights go by REST.
    streamPause[failure->area] = Clock::now() + kStreamPause;
    stream->Want(context, std::nullopt);
    bus.RunEvent(event<events::Log>(
        fmt::format("hue:{}", host), std::string(events::LogInfo), "hue_streaming_fallback",
        fmt::format("Streaming to {} stopped, the lights go by REST: {}", failure->name,
                    failure->reason)));
  }
  if (auto shown = stream->TakeLastShown(); !shown.empty()) takeStreamedAsShown(shown);
  const std::vector<std::string> streamed = stream->StreamedLights();
  for (const std::string& light : streamed) updates.erase(light);
  std::erase_if(groups, [&](const LightGroup& group) {
    return std::ranges::any_of(group.Lights, [&](const std::string& light) {
      return std::ranges::find(streamed, light) != streamed.end();
    });
  });
  // While a stream runs or may start, the loop looks again soon, steps or not.
  return Clock::now() + kStreamCheck;
}

std::vector<std::string> Bridge::areaGroupsOf(const Resources& known,
                                              const std::string& deviceID) const {
  const ResourceData* device = lookUp(known, deviceID);
  if (device == nullptr) return {};
  const auto light = device->ServiceID("light");
  if (!light) return {};
  std::vector<std::string> groups;
  for (const EntertainmentArea& area : EntertainmentAreasOf(known)) {
    if (std::ranges::find(area.Lights, *light) == area.Lights.end()) continue;
    std::string name = area.Name.empty() ? area.ID : area.Name;
    // ":" separates the parts of a pattern.
    std::ranges::replace(name, ':', '_');
    groups.push_back(fmt::format("hue:{}:area:{}", host, name));
  }
  std::ranges::sort(groups);
  return groups;
}

EventPtr Bridge::areasEvent(const Resources& known, const std::vector<EntertainmentArea>& areas) {
  auto said = std::make_shared<events::HubAreas>();
  said->ID = fmt::format("hue:{}", host);
  said->Streaming = std::string(stream ? events::kStreamingReady : events::kStreamingNeedsPairing);
  const std::optional<std::string> ours = stream ? stream->Streaming() : std::nullopt;
  for (const EntertainmentArea& area : areas) {
    events::HubAreas::Area entry;
    entry.ID = area.ID;
    entry.Name = area.Name;
    entry.Channels = static_cast<std::int64_t>(area.ChannelCount);
    for (const std::string& light : area.Lights) {
      if (const ResourceData* resource = lookUp(known, light); resource && resource->Owner)
        entry.Lights.push_back(fmt::format("hue:{}:{}", host, resource->Owner->ID));
    }
    entry.State = std::string(ours == area.ID ? events::kAreaStreaming
                              : area.Active   ? events::kAreaTaken
                                              : events::kAreaIdle);
    said->Areas.push_back(std::move(entry));
  }
  std::ranges::sort(said->Areas, {}, &events::HubAreas::Area::ID);
  std::lock_guard lock(mu);
  if (lastAreas && lastAreas->Streaming == said->Streaming && lastAreas->Areas == said->Areas)
    return nullptr;
  lastAreas = *said;
  return said;
}

void Bridge::takeStreamedAsShown(const std::unordered_map<std::string, device::State>& byLight) {
  std::lock_guard lock(mu);
  Map<device::State> active = *activeStates;
  for (const auto& [light, state] : byLight) {
    const ResourceData* resource = lookUp(*resources, light);
    if (resource != nullptr && resource->Owner) active[resource->Owner->ID] = state;
  }
  activeStates = share(std::move(active));
}

std::vector<std::optional<UpdateAnswer>> Bridge::send(const Context& context,
                                                      const std::vector<PlannedRequest>& requests) {
  std::vector<std::optional<UpdateAnswer>> answers(requests.size());
  if (requests.empty()) return answers;
  const platform::ContextWithCancel limited = platform::WithTimeout(context, kUpdateLimit);
  platform::TaskGroup tasks(limited.context, updateWorkers);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    tasks.Go([this, &request = requests[i], &answer = answers[i]](const Context& task) -> Status {
      auto answered = client->UpdateResource(task, request.target, request.update);
      if (!answered) return Fail(answered.error());
      answer = *answered;
      return {};
    });
  }
  if (Status status = tasks.Wait(); !status) {
    platform::LogPrint(fmt::format("Failed to run update {}", status.error().Text()));
  }
  limited.cancel();
  return answers;
}

std::set<std::string> Bridge::takePersonLights(const Resources& known) {
  std::set<std::string> devices;
  {
    std::lock_guard lock(mu);
    devices.swap(personChanges);
  }
  std::set<std::string> lights;
  for (const std::string& device : devices) {
    const ResourceData* resource = lookUp(known, device);
    if (resource == nullptr) continue;
    if (auto light = resource->ServiceID("light")) lights.insert(std::move(*light));
  }
  return lights;
}

std::unordered_map<std::string, device::State> Bridge::desiredByLight() const {
  std::shared_ptr<const Resources> known;
  Shared<device::State> desired;
  {
    std::lock_guard lock(mu);
    known = resources;
    desired = desiredStates;
  }
  std::unordered_map<std::string, device::State> byLight;
  for (const auto& [device, state] : *desired) {
    const ResourceData* resource = lookUp(*known, device);
    if (resource == nullptr) continue;
    if (auto light = resource->ServiceID("light")) byLight.emplace(std::move(*light), state);
  }
  return byLight;
}

// Under mu from reading to installing, so that two of these never lose one another; a refresh or
// a patch that overlaps may still win, and the next pass then sends the state again.
void Bridge::takeAsShown(const PlannedRequest& request) {
  std::lock_guard lock(mu);
  Resources next = *resources;
  Map<device::State> active = *activeStates;
  for (const std::string& light : request.lights) {
    auto found = next.find(light);
    if (found == next.end()) continue;
    found->second = found->second.WithUpdate(request.update);
    if (!found->second.Owner) continue;
    if (const ResourceData* device = lookUp(next, found->second.Owner->ID)) {
      active[device->ID] = device->GenerateState(next);
    }
  }
  resources = std::make_shared<const Resources>(std::move(next));
  activeStates = share(std::move(active));
}

std::map<std::string, ResourceUpdate> Bridge::CongruencePass(Map<bool>& hadFirst) {
  std::shared_ptr<const Resources> known;
  Shared<device::State> desired, active;
  Shared<bool> nowReachable;
  Shared<device::ColorFlags> flags;
  {
    std::lock_guard lock(mu);
    known = resources;
    desired = desiredStates;
    active = activeStates;
    nowReachable = reachable;
    flags = colorFlags;
  }
  std::map<std::string, ResourceUpdate> updates;
  for (const auto& [id, want] : *desired) {
    const device::State* shown = lookUp(*active, id);
    const bool* isReachable = lookUp(*nowReachable, id);
    const ResourceData* device = lookUp(*known, id);
    if (shown == nullptr || isReachable == nullptr || !*isReachable || device == nullptr) continue;
    auto lightID = device->ServiceID("light");
    if (!lightID) continue;
    const ResourceData* light = lookUp(*known, *lightID);
    if (light == nullptr) continue;
    const bool first = !hadFirst.contains(*lightID);

    ResourceUpdate update;
    if (want.Power && shown->Power && (first || *want.Power != *shown->Power)) {
      update.Power = want.Power;
    }
    if (want.Color && shown->Color) {
      const device::ColorFlags* deviceFlags = lookUp(*flags, id);
      const bool takesKelvin = deviceFlags && deviceFlags->HasAll(device::ColorFlags::K);
      std::optional<color::Color> wantColor = *want.Color;
      if (!wantColor->K || !takesKelvin) {
        wantColor = wantColor->ToXY();
        if (wantColor) {
          wantColor->XY = color::Conform(
              light->Color ? light->Color->Gamut : std::optional<color::Gamut>{}, *wantColor->XY);
        }
      }
      if (wantColor && wantColor->XY) {
        color::Color shownColor = *shown->Color;
        if (shownColor.K) {
          // Through mirek, the way the light shows it.
          if (auto mirek = InvertMirek(*shownColor.K)) {
            shownColor.SetK(InvertMirek(*mirek).value_or(*shownColor.K));
          }
        }
        auto shownXY = shownColor.ToXY();
        if (!shownXY || first || wantColor->XY->DistanceTo(*shownXY->XY) > kColorDistance) {
          update.ColorXY = wantColor->XY;
        }
      } else if (wantColor && wantColor->K && light->ColorTemperature) {
        auto mirek = InvertMirek(*wantColor->K);
        const LightCTMirekSchema& schema = light->ColorTemperature->MirekSchema;
        if (mirek) {
          std::int64_t wanted = *mirek;
          if (wanted < schema.MirekMinimum) {
            wanted = schema.MirekMinimum;
          } else if (wanted > schema.MirekMaximum) {
            wanted = schema.MirekMaximum;
          }
          const std::int64_t shownMirek =
              shown->Color->K ? InvertMirek(*shown->Color->K).value_or(0) : 0;
          if (wanted != shownMirek || first) update.Mirek = wanted;
        }
      }
    }
    // Brightness whenever both sides have one, colour or not: a dimmable white lamp has no
    // colour to go with it.
    if (want.Intensity && shown->Intensity &&
        std::abs(*shown->Intensity - *want.Intensity) >= kBrightnessStep) {
      update.Brightness = *want.Intensity * 100;
    }
    if (!update.Empty()) {
      update.TransitionDuration = kTransition;
      hadFirst[*lightID] = true;
      updates.emplace(*lightID, std::move(update));
    }
  }
  return updates;
}

void Bridge::Search(const Context& context, const std::string& commandID, EventBus& bus) {
  if (Status status = SearchDevices(context, options.searchTimeout); !status) {
    bus.RunEvent(event<events::Log>(commandID, std::string(events::LogError), "search_failed",
                                    "Could not search: " + status.error().Text()));
  }
}

Status Bridge::SearchDevices(const Context& context, std::chrono::nanoseconds timeout) {
  const platform::ContextWithCancel search = platform::WithCancel(context);
  std::optional<platform::CancelFunc> previous;
  {
    std::lock_guard lock(mu);
    previous = std::exchange(lastDiscoverCancel, search.cancel);
  }
  if (previous) (*previous)();
  const auto half = std::max<std::chrono::nanoseconds>(timeout, kMinimumSearch) / 2;
  for (int round = 0; round < 2; ++round) {
    const platform::ContextWithCancel step = platform::WithTimeout(search.context, half);
    if (Status status = client->LegacyDiscover(step.context, "sensors"); !status) {
      step.cancel();
      return status;
    }
    step.context.Wait();
    if (Status ended = search.context.Err(); !ended) return ended;
  }
  return {};
}

}  // namespace quorbel::hue
