#include "services/mqttbridge/bridge.h"

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/assign.h"
#include "events/device_events.h"
#include "events/started.h"
#include "events/trigger_events.h"
#include "internal/jsontools/json_fields.h"
#include "platform/log.h"
#include "services/mqttbridge/light_command.h"
#include "services/script/commands.h"
#include "services/uistate/patch.h"

namespace quorbel::mqttbridge {
namespace {

using Clock = std::chrono::steady_clock;
using platform::mqtt::Retain;

// Who made an assignment that came over MQTT, for people asking why a lamp shows what it shows.
constexpr std::string_view kOriginMQTT = "mqtt";
// A session's first messages are every retained one at once: sent in parts, so that the
// client's bound is met by what waits rather than by one burst.
constexpr std::size_t kMessagesPerTurn = 500;
// A refused command is logged; many in a row are only counted until a second has passed.
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);

struct Figures {
  platform::MetricFamily& published = platform::ProcessMetrics().Counters(
      "quorbel4_mqtt_messages_published_total",
      "Messages the MQTT bridge handed to the broker, by kind: state, event, discovery, hub, "
      "status.",
      {"kind"});
  platform::MetricFamily& received = platform::ProcessMetrics().Counters(
      "quorbel4_mqtt_commands_total",
      "Commands that came over MQTT, by result: accepted, refused (unreadable or naming nothing), "
      "busy (too many commands waiting).",
      {"result"});
  platform::Counter dropped =
      platform::ProcessMetrics()
          .Counters("quorbel4_mqtt_events_dropped_total",
                    "Button presses the MQTT bridge dropped: no session, or too many waiting.")
          .CounterWith({});
  platform::Counter sessions = platform::ProcessMetrics()
                                   .Counters("quorbel4_mqtt_sessions_total",
                                             "Sessions the MQTT bridge made with the broker.")
                                   .CounterWith({});
  platform::Gauge connected =
      platform::ProcessMetrics()
          .Gauges("quorbel4_mqtt_connected", "1 while the MQTT bridge has a session, 0 otherwise.")
          .GaugeWith({});
};

Figures& figures() {
  static Figures* made = new Figures;
  return *made;
}

std::string_view kindName(int kind) {
  static constexpr std::string_view kNames[] = {"state", "hub", "discovery", "removal", "event"};
  return kNames[kind];
}

}  // namespace

Bridge::Bridge(Options options)
    : options(std::move(options)),
      topics(this->options.prefix),
      states(this->options.stateInterval),
      hubStates(this->options.stateInterval) {}

Result<std::shared_ptr<Bridge>> Bridge::Start(Options options) {
  if (auto problem = PrefixProblem(options.prefix)) {
    return Fail("invalid MQTT topic prefix \"" + options.prefix + "\": " + *problem);
  }
  std::shared_ptr<Bridge> bridge(new Bridge(std::move(options)));
  const Options& set = bridge->options;
  platform::mqtt::ClientOptions session;
  session.broker = set.broker;
  session.caFile = set.caFile;
  session.clientID = set.clientID;
  session.user = set.user;
  session.password = set.password;
  session.will = platform::mqtt::Will{bridge->topics.Status(), "offline", true};
  session.firstPause = set.firstPause;
  session.longestPause = set.longestPause;
  Bridge* raw = bridge.get();
  session.connected = [raw](platform::mqtt::Client& client) { raw->connected(client); };
  session.idle = [raw](platform::mqtt::Client& client, Clock::time_point now) {
    raw->idle(client, now);
  };
  session.received = [raw](platform::mqtt::Client&, std::string_view topic,
                           std::string_view payload) { raw->received(topic, payload); };
  session.changed = [raw](bool up, const std::string& reason) { raw->changed(up, reason); };
  auto client = platform::mqtt::Client::Start(std::move(session));
  if (!client) return Fail(client.error());
  bridge->client = std::move(*client);
  return bridge;
}

Bridge::~Bridge() { Stop(); }

bool Bridge::Hears(std::string_view audience) const { return audience == uistate::kPatchAudience; }

MessageTypes Bridge::Hearing() const {
  return MessageTypes::Only<uistate::Patch, uistate::PatchBatch, events::ButtonPressed,
                            events::Started>();
}

void Bridge::HandleEvent(EventBus* eventBus, const EventPtr& event) {
  if (As<uistate::Patch>(event)) return apply(std::span(&event, 1));
  if (const auto* batch = As<uistate::PatchBatch>(event)) return apply(batch->Patches);
  if (const auto* pressed = As<events::ButtonPressed>(event)) {
    std::lock_guard lock(mu);
    // A press is news only now: one made while no session is up is not told later.
    if (!sessionUp) {
      figures().dropped.Add();
      return;
    }
    if (events.size() >= options.eventLimit) {
      events.pop_front();
      figures().dropped.Add();
    }
    events.push_back({Outgoing::Kind::Event, pressed->ID, topics.DeviceEvent(pressed->ID),
                      EventPayload(*pressed), Retain::No});
    return;
  }
  if (As<events::Started>(event)) bus.store(eventBus);
}

// Whether the patch changes what the device's discovery configs say: its name, room, hub report
// of what it can do, or firmware. A hub reports a lamp's state many times a second while an
// effect runs, and those reports change none of it.
bool changesConfigs(const uistate::Data& before, const uistate::DevicePatch& patch) {
  if (patch.AddAlias || patch.RemoveAlias) return true;
  const auto found = before.Devices.find(patch.ID);
  const uistate::Device* device = found == before.Devices.end() ? nullptr : found->second.get();
  if (patch.HWMetadata) {
    if (device == nullptr || !device->HWMetadata) return true;
    const events::HardwareMetadata& was = *device->HWMetadata;
    if (was.FirmwareVersion != patch.HWMetadata->FirmwareVersion ||
        was.SerialNumber != patch.HWMetadata->SerialNumber) {
      return true;
    }
  }
  if (patch.HWState) {
    if (device == nullptr || !device->HWState) return true;
    const events::HardwareState& was = *device->HWState;
    const events::HardwareState& now = *patch.HWState;
    if (was.InternalName != now.InternalName || was.SupportFlags != now.SupportFlags ||
        was.ColorFlags != now.ColorFlags || was.ColorKelvinRange != now.ColorKelvinRange ||
        was.Buttons != now.Buttons) {
      return true;
    }
  }
  return false;
}

// Whether the bridge's picture needs the patch: its reports, names, rooms, sensors, the desired
// state of a device that reports nothing back, a device or hub that goes, hubs and scripts. An
// effect's desired states and the colours the UI shows are two thirds of the patches, and say
// nothing the bridge publishes.
bool needed(const uistate::Patch& patch) {
  if (patch.Hub || patch.Script) return true;
  if (!patch.Device) return false;
  const uistate::DevicePatch& device = *patch.Device;
  return device.HWState || device.HWMetadata || device.AddAlias || device.RemoveAlias ||
         device.Sensors || device.Delete || (device.DesiredState && LacksFeedback(device.ID));
}

void Bridge::apply(std::span<const EventPtr> all) {
  std::vector<EventPtr> patches;
  patches.reserve(all.size());
  for (const EventPtr& event : all) {
    if (needed(static_cast<const uistate::Patch&>(*event))) patches.push_back(event);
  }
  if (patches.empty()) return;
  std::lock_guard lock(mu);
  for (const EventPtr& event : patches) {
    const auto& patch = static_cast<const uistate::Patch&>(*event);
    if (patch.Device && !patch.Device->Delete && changesConfigs(data.View(), *patch.Device)) {
      configsChanged.insert(patch.Device->ID);
    }
  }
  data.Apply(std::span<const EventPtr>(patches));
  for (const EventPtr& event : patches) {
    const auto& patch = static_cast<const uistate::Patch&>(*event);
    if (const auto& device = patch.Device) {
      if (device->Delete) {
        removals[device->ID].push_back(topics.DeviceState(device->ID));
        states.Forget(device->ID);
        configsChanged.insert(device->ID);
        continue;
      }
      states.Changed(device->ID);
    }
    if (const auto& hub = patch.Hub) {
      if (hub->Delete) {
        removals[hub->ID].push_back(topics.HubState(hub->ID));
        hubStates.Forget(hub->ID);
      } else {
        hubStates.Changed(hub->ID);
      }
      hubsChanged.insert(hub->ID);
    }
  }
}

void Bridge::connected(platform::mqtt::Client& session) {
  // What the broker kept may be gone (a broker restarted without its store): all of it again.
  {
    std::lock_guard lock(mu);
    sessionUp = true;
    events.clear();
    states.ResendAll();
    hubStates.ResendAll();
    configs.clear();
    for (const auto& [id, device] : data.View().Devices) configsChanged.insert(id);
    for (const auto& [id, hub] : data.View().Hubs) hubsChanged.insert(id);
  }
  for (const std::string& pattern : {topics.DeviceSetPattern(), topics.RoomSetPattern(),
                                     topics.GroupSetPattern(), topics.ScriptRunPattern()}) {
    if (auto subscribed = session.Subscribe(pattern); !subscribed) {
      log(events::LogError, "mqtt_subscribe_failed", subscribed.error().Text());
    }
  }
  if (session.Publish(topics.Status(), "online", Retain::Yes)) {
    figures().published.CounterWith({"status"}).Add();
  }
}

std::vector<Bridge::Outgoing> Bridge::due(Clock::time_point now) {
  std::vector<Outgoing> due;
  const uistate::Data& picture = data.View();
  for (auto& [key, topicsLeft] : removals) {
    // What the device published goes with it: its configs, then its state.
    for (const auto& [topic, payload] : configs[key]) topicsLeft.push_back(topic);
    configs.erase(key);
    for (const std::string& topic : topicsLeft) {
      due.push_back({Outgoing::Kind::Removal, key, topic, "", Retain::Yes});
    }
  }
  auto diff = [&](const std::string& key, const std::vector<Retained>& wanted) {
    auto& published = configs[key];
    std::map<std::string, std::string> keep;
    for (const Retained& config : wanted) {
      if (auto found = published.find(config.topic);
          found == published.end() || found->second != config.payload) {
        due.push_back({Outgoing::Kind::Discovery, key, config.topic, config.payload, Retain::Yes});
      }
      keep.emplace(config.topic, config.payload);
    }
    for (const auto& [topic, payload] : published) {
      if (!keep.contains(topic))
        due.push_back({Outgoing::Kind::Removal, key, topic, "", Retain::Yes});
    }
  };
  for (const std::string& id : configsChanged) {
    if (removals.contains(id)) continue;
    const auto device = picture.Devices.find(id);
    if (device == picture.Devices.end() || picture.Hubs.contains(id)) continue;
    diff(id, DeviceDiscovery(topics, *device->second, picture));
  }
  for (const std::string& id : hubsChanged) {
    if (removals.contains(id)) continue;
    if (const auto hub = picture.Hubs.find(id); hub != picture.Hubs.end()) {
      diff(id, HubDiscovery(topics, *hub->second));
    }
  }
  // The due states that differ from what went out last; a key with nothing to tell is done.
  auto collect = [&](Coalescer& coalescer, Outgoing::Kind kind, auto topicOf, auto payloadOf) {
    for (const std::string& id : coalescer.Due(now)) {
      std::optional<std::string> payload = payloadOf(id);
      if (!payload || coalescer.SameAsSent(id, *payload)) {
        coalescer.Unchanged(id);
        continue;
      }
      due.push_back({kind, id, topicOf(id), std::move(*payload), Retain::Yes});
    }
  };
  collect(
      states, Outgoing::Kind::State, [&](const std::string& id) { return topics.DeviceState(id); },
      [&](const std::string& id) -> std::optional<std::string> {
        const auto device = picture.Devices.find(id);
        if (device == picture.Devices.end() || picture.Hubs.contains(id) ||
            !CapabilitiesOf(*device->second).Any()) {
          return std::nullopt;
        }
        return StatePayload(*device->second);
      });
  collect(
      hubStates, Outgoing::Kind::HubState,
      [&](const std::string& id) { return topics.HubState(id); },
      [&](const std::string& id) -> std::optional<std::string> {
        const auto hub = picture.Hubs.find(id);
        if (hub == picture.Hubs.end()) return std::nullopt;
        return HubStatePayload(*hub->second);
      });
  for (Outgoing& event : events) due.push_back(std::move(event));
  events.clear();
  return due;
}

void Bridge::sent(const Outgoing& message, Clock::time_point now) {
  switch (message.kind) {
    case Outgoing::Kind::State:
      states.Sent(message.key, message.payload, now);
      break;
    case Outgoing::Kind::HubState:
      hubStates.Sent(message.key, message.payload, now);
      break;
    case Outgoing::Kind::Discovery:
      configs[message.key][message.topic] = message.payload;
      break;
    case Outgoing::Kind::Removal:
      if (auto removal = removals.find(message.key); removal != removals.end()) {
        std::erase(removal->second, message.topic);
        if (!removal->second.empty()) break;
        removals.erase(removal);
        // Reported again since it was forgotten: a new device, told afresh.
        if (data.View().Devices.contains(message.key)) {
          configsChanged.insert(message.key);
          states.Changed(message.key);
        } else if (data.View().Hubs.contains(message.key)) {
          hubsChanged.insert(message.key);
          hubStates.Changed(message.key);
        }
      } else if (auto published = configs.find(message.key); published != configs.end()) {
        published->second.erase(message.topic);
      }
      break;
    case Outgoing::Kind::Event:
      break;
  }
}

void Bridge::idle(platform::mqtt::Client& session, Clock::time_point now) {
  std::vector<Outgoing> messages;
  {
    std::lock_guard lock(mu);
    messages = due(now);
    configsChanged.clear();
    hubsChanged.clear();
  }
  if (messages.empty()) return;
  // What the client takes, in order; the rest is due again at the next turn.
  std::size_t taken = 0;
  for (; taken < messages.size() && taken < kMessagesPerTurn; ++taken) {
    const Outgoing& message = messages[taken];
    if (!session.Publish(message.topic, message.payload, message.retain)) break;
    figures().published.CounterWith({kindName(static_cast<int>(message.kind))}).Add();
  }
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < taken; ++i) sent(messages[i], now);
  for (std::size_t i = taken; i < messages.size(); ++i) {
    const Outgoing& left = messages[i];
    switch (left.kind) {
      case Outgoing::Kind::State:
        states.Changed(left.key);
        break;
      case Outgoing::Kind::HubState:
        hubStates.Changed(left.key);
        hubsChanged.insert(left.key);
        break;
      case Outgoing::Kind::Discovery:
        (data.View().Hubs.contains(left.key) ? hubsChanged : configsChanged).insert(left.key);
        break;
      case Outgoing::Kind::Removal:
        if (!removals.contains(left.key)) configsChanged.insert(left.key);
        break;
      case Outgoing::Kind::Event:
        figures().dropped.Add();
        break;
    }
  }
}

Result<CommandPtr> Bridge::commandFor(const Request& request, std::string_view payload) {
  if (request.kind == Request::Kind::ScriptRun) {
    std::string match;
    if (!payload.empty()) {
      auto parsed = jsontools::ParseJson(payload);
      if (!parsed || !parsed->is_object()) {
        return Fail("a script's run takes nothing, or {\"match\": a pattern}");
      }
      if (const auto* given = jsontools::FindMember(*parsed, "match");
          given != nullptr && !given->is_null()) {
        if (!given->is_string()) return Fail("match must be a text");
        match = given->get<std::string>();
      }
    }
    {
      std::lock_guard lock(mu);
      if (!data.View().Scripts.contains(request.name)) {
        return Fail("no script named \"" + request.name + "\"");
      }
    }
    auto execute = std::make_shared<script::Execute>();
    execute->Name = request.name;
    execute->Match = std::move(match);
    return CommandPtr(std::move(execute));
  }
  auto manual = ReadLightCommand(payload);
  if (!manual) return Fail(manual.error());
  std::string match;
  {
    std::lock_guard lock(mu);
    const uistate::Data& picture = data.View();
    if (request.kind == Request::Kind::DeviceSet) {
      if (!picture.Devices.contains(request.name)) {
        return Fail("no device \"" + request.name + "\"");
      }
      match = LiteralPattern(request.name);
    } else {
      const std::string alias =
          std::string(request.kind == Request::Kind::RoomSet ? "quorbel:room:" : "quorbel:group:") +
          request.name;
      const bool any =
          std::any_of(picture.Devices.begin(), picture.Devices.end(), [&](const auto& entry) {
            const auto& aliases = entry.second->Aliases;
            return std::find(aliases.begin(), aliases.end(), alias) != aliases.end();
          });
      if (!any) return Fail("no device has the alias \"" + alias + "\"");
      match = LiteralPattern(alias);
    }
  }
  auto assign = std::make_shared<commands::Assign>();
  assign->Match = std::move(match);
  assign->Effect = std::make_shared<const effects::Manual>(std::move(*manual));
  assign->Origin = std::string(kOriginMQTT);
  return CommandPtr(std::move(assign));
}

void Bridge::received(std::string_view topic, std::string_view payload) {
  auto request = topics.Parse(topic);
  if (!request) return;
  EventBus* target = bus.load();
  auto count = [](std::string_view result) { figures().received.CounterWith({result}).Add(); };
  if (target == nullptr) return count("busy");
  if (target->CommandBacklog() > options.commandBacklogLimit) return count("busy");
  auto command = commandFor(*request, payload);
  if (!command) {
    count("refused");
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = lastRefusalLog.load();
    if (now - last < Clock::duration(kRefusalLogEvery).count() ||
        !lastRefusalLog.compare_exchange_strong(last, now)) {
      return;
    }
    return log(events::LogInfo, "mqtt_command_refused",
               fmt::format("Refused the MQTT command on {}: {}", topic, command.error().Text()));
  }
  count("accepted");
  target->RunCommand(std::move(*command));
}

void Bridge::changed(bool up, const std::string& reason) {
  const std::string broker = fmt::format("{}://{}:{}", options.broker.tls ? "mqtts" : "mqtt",
                                         options.broker.host, options.broker.port);
  figures().connected.Set(up ? 1 : 0);
  if (up) {
    figures().sessions.Add();
    return log(events::LogInfo, "mqtt_connected", "Connected to the MQTT broker " + broker);
  }
  {
    std::lock_guard lock(mu);
    sessionUp = false;
    events.clear();
  }
  log(events::LogError, "mqtt_connection_failed",
      fmt::format("MQTT broker {}: {}; trying again", broker, reason));
}

void Bridge::log(std::string_view level, std::string_view code, const std::string& message) {
  if (EventBus* target = bus.load()) {
    target->RunEvent(
        std::make_shared<const events::Log>("", std::string(level), std::string(code), message));
  } else {
    platform::LogPrint(message);
  }
}

}  // namespace quorbel::mqttbridge
