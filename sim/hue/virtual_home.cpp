#include "sim/hue/virtual_home.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/color/color.h"
#include "platform/uuid.h"

namespace quorbel::sim::hue {

using nlohmann::json;

namespace {

constexpr std::string_view kSeedBridge = "hue/aiohue_v2_resources_2022.json";
// A newer bridge's motion of rooms, areas and a camera, which it keeps beside its sensors.
constexpr std::string_view kNewerBridge = "hue/aiohue_v2_resources_2026_anonymized.json";
constexpr std::string_view kMotionKinds[] = {"motion", "grouped_motion", "convenience_area_motion",
                                             "security_area_motion", "camera_motion"};
constexpr std::string_view kButtonKind[] = {"button"};
constexpr std::string_view kTemperatureKind[] = {"temperature"};
constexpr std::string_view kConnectivityKind[] = {"zigbee_connectivity"};
constexpr std::string_view kSecondBridge[] = {
    "hue/openhab_device.json", "hue/openhab_light.json", "hue/openhab_button_last_event.json",
    "hue/openhab_device_power.json", "hue/openhab_zigbee_connectivity.json"};
// From the second recording: a gamut-B lamp in the seed, and the dimmer switch a search finds.
constexpr std::string_view kGamutBLamp = "Bay Window Lamp";
constexpr std::string_view kSearchedSensor = "Living Room Dimmer Pad";
// The colour lamp that extra lights are copies of.
constexpr std::string_view kColorLampDevice = "0b216218-d811-4c95-8c55-bbcda50f9d50";

Result<json> readData(const std::filesystem::path& folder, std::string_view name) {
  std::ifstream in(folder / std::string(name));
  if (!in) return Fail(fmt::format("cannot read {}", (folder / std::string(name)).string()));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return Fail(fmt::format("{} is not JSON", name));
  // A recording is either an object with its list under "data" or the bare list. For an object
  // without "data", the lookup yields null, so the array check below rejects it.
  if (parsed.is_object()) parsed = parsed["data"];
  if (!parsed.is_array()) return Fail(fmt::format("{} holds no resource list", name));
  return parsed;
}

// A bridge stamps its event batches in whole seconds, and what a sensor reports to the
// millisecond.
std::string batchTime() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now()));
}

std::string reportTime() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", seconds, (now - seconds).count());
}

// An error has the same two members as a success, but with one description under "errors" and an
// empty "data" list, so a client can read both answers the same way.
Answer bridgeError(int status, std::string_view description) {
  return {status, {{"errors", {{{"description", description}}}}, {"data", json::array()}}};
}

// A device and the resources its services name, from a list of resources.
std::vector<json> deviceWithServices(const std::vector<json>& all, std::string_view name) {
  // The result starts with the device, followed by its services in the order the device lists
  // them. It is empty when no device has the name, and a service whose rid is not in the list is
  // left out without an error.
  std::vector<json> found;
  for (const json& resource : all) {
    if (TextMember(resource, "type") != "device" ||
        TextMember(resource["metadata"], "name") != name)
      continue;
    found.push_back(resource);
    for (const json& service : resource["services"]) {
      for (const json& candidate : all) {
        if (TextMember(candidate, "id") == TextMember(service, "rid")) found.push_back(candidate);
      }
    }
    // Only the first device of that name counts.
    break;
  }
  return found;
}

// The motion resources of rooms, areas and cameras in a list of resources, with the area
// configurations and devices that own them.
std::vector<json> areaMotion(const json& all) {
  std::vector<json> found;
  std::set<std::string> owners;
  for (const json& resource : all) {
    const std::string type = TextMember(resource, "type");
    if (type == "motion" || std::ranges::find(kMotionKinds, type) == std::end(kMotionKinds)) {
      continue;
    }
    found.push_back(resource);
    owners.insert(TextMember(resource["owner"], "rid"));
  }
  for (const json& resource : all) {
    if (owners.contains(TextMember(resource, "id"))) found.push_back(resource);
  }
  return found;
}

}  // namespace

std::string TextMember(const json& value, std::string_view key) {
  // On a value that is not an object, find returns end, so a null or an array also gives the empty
  // text instead of an exception.
  auto it = value.find(std::string(key));
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::filesystem::path RecordedBridges() { return QUORBEL_SIM_FIXTURES_DIR; }

std::optional<std::string> EventSubscription::Next(const platform::Context& context) {
  // The callback takes mu before it notifies. Without that, a cancel could fall between the
  // waiter's check of its condition and its going to sleep, and the wake-up would be lost. The
  // registration is declared before the lock, so it is removed only after mu is released, and a
  // callback still waiting for mu can finish.
  const platform::CancelRegistration ended = context.OnCancel([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return !pending.empty() || closed || context.Done(); });
  // Closing lets the client drain what is already queued, and nullopt comes once the queue is
  // empty. An ended context returns at once and leaves queued events where they are.
  if (pending.empty() || context.Done()) return std::nullopt;
  std::string next = std::move(pending.front());
  pending.pop_front();
  return next;
}

void EventSubscription::Close() {
  std::lock_guard lock(mu);
  closed = true;
  changed.notify_all();
}

void EventSubscription::push(const std::string& event) {
  std::lock_guard lock(mu);
  // After Close nothing more is queued, so a draining client is sure to reach the end.
  if (closed) return;
  pending.push_back(event);
  changed.notify_all();
}

Result<std::unique_ptr<VirtualHome>> VirtualHome::Load(const HomeOptions& options) {
  std::unique_ptr<VirtualHome> home(new VirtualHome(options));
  auto seed = readData(options.fixtures, kSeedBridge);
  if (!seed) return Fail(seed.error());
  std::vector<json> second;
  for (std::string_view name : kSecondBridge) {
    auto part = readData(options.fixtures, name);
    if (!part) return Fail(part.error());
    second.insert(second.end(), part->begin(), part->end());
  }
  auto newer = readData(options.fixtures, kNewerBridge);
  if (!newer) return Fail(newer.error());
  for (json& resource : *seed) home->add(std::move(resource));
  for (json& resource : deviceWithServices(second, kGamutBLamp)) home->add(std::move(resource));
  for (json& resource : areaMotion(*newer)) home->add(std::move(resource));
  home->searchable = deviceWithServices(second, kSearchedSensor);

  for (json& resource : home->resources) {
    if (TextMember(resource, "type") == "bridge") resource["bridge_id"] = options.bridgeID;
  }
  const json* lamp = home->find(kColorLampDevice);
  if (lamp == nullptr) return Fail("the seed bridge has no colour lamp to copy");
  const json* light = home->find(TextMember((*lamp)["services"][0], "rid"));
  json extraRoom = {{"id", platform::Uuid::Random().String()},
                    {"type", "room"},
                    {"metadata", {{"archetype", "other"}, {"name", "Extra lights"}}},
                    {"children", json::array()},
                    {"services", json::array()}};
  json extraGroup = {{"id", platform::Uuid::Random().String()},
                     {"type", "grouped_light"},
                     {"owner", {{"rid", extraRoom["id"]}, {"rtype", "room"}}},
                     {"on", {{"on", true}}}};
  extraRoom["services"].push_back({{"rid", extraGroup["id"]}, {"rtype", "grouped_light"}});
  for (int n = 1; n <= options.extraColorLights; ++n) {
    json device = *lamp;
    json copy = *light;
    device["id"] = platform::Uuid::Random().String();
    copy["id"] = platform::Uuid::Random().String();
    device["metadata"]["name"] = fmt::format("Extra light {}", n);
    copy["metadata"]["name"] = device["metadata"]["name"];
    device["services"] = json::array({{{"rid", copy["id"]}, {"rtype", "light"}}});
    copy["owner"] = {{"rid", device["id"]}, {"rtype", "device"}};
    extraRoom["children"].push_back({{"rid", device["id"]}, {"rtype", "device"}});
    home->add(std::move(device));
    home->add(std::move(copy));
  }
  if (options.extraColorLights > 0) {
    home->add(std::move(extraRoom));
    home->add(std::move(extraGroup));
  }
  home->addExtraArea(std::min({options.areaLights, options.extraColorLights, 20}));
  return home;
}

VirtualHome::~VirtualHome() {
  std::jthread searching;
  {
    std::lock_guard lock(mu);
    // The thread is moved out under the lock but joined after it is released, since
    // findSearchedSensor needs mu to finish and joining with mu held could deadlock.
    searching = std::move(search);
  }
  // Assigning an empty jthread requests a stop and joins. Only then are the subscriptions closed,
  // so a search that completes at the last moment can still stream its event.
  searching = {};
  CloseSubscriptions();
}

json* VirtualHome::find(std::string_view id) {
  // The index holds positions, not pointers, so its entries stay right when the vector grows. This
  // relies on resources never being removed or reordered.
  auto it = index.find(id);
  return it == index.end() ? nullptr : &resources[it->second];
}

const json* VirtualHome::find(std::string_view id) const {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &resources[it->second];
}

void VirtualHome::add(json resource) {
  std::string id = TextMember(resource, "id");
  // The position is taken before the push, so it is that of the new element. If an id is added
  // twice, find gives the later resource while the list keeps both.
  index[id] = resources.size();
  resources.push_back(std::move(resource));
}

json VirtualHome::Resources(std::optional<std::string_view> kind) const {
  std::lock_guard lock(mu);
  // Starting from an explicit array makes an unmatched kind give [] and not null.
  json data = json::array();
  for (const json& resource : resources) {
    if (!kind || TextMember(resource, "type") == *kind) data.push_back(resource);
  }
  return data;
}

std::optional<json> VirtualHome::Resource(std::string_view id) const {
  std::lock_guard lock(mu);
  const json* resource = find(id);
  return resource ? std::optional<json>(*resource) : std::nullopt;
}

std::optional<json> VirtualHome::Named(std::string_view type, std::string_view name) const {
  std::lock_guard lock(mu);
  for (const json& resource : resources) {
    // Metadata is looked up with find because a resource may lack it, and operator[] on a const
    // object must not be used with an absent key.
    auto metadata = resource.find("metadata");
    if (TextMember(resource, "type") == type && metadata != resource.end() &&
        TextMember(*metadata, "name") == name) {
      return resource;
    }
  }
  return std::nullopt;
}

std::vector<std::string> VirtualHome::IDs(std::string_view kind) const {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  for (const json& resource : resources) {
    if (TextMember(resource, "type") == kind) ids.push_back(TextMember(resource, "id"));
  }
  return ids;
}

json VirtualHome::patchOf(const json& resource, json changed) const {
  // These members tell a client which resource the patch is for. They are copied only if the
  // resource has them, so the event holds no null placeholders.
  for (const char* key : {"id", "id_v1", "owner", "type"}) {
    if (resource.contains(key)) changed[key] = resource[key];
  }
  return changed;
}

void VirtualHome::StreamRaw(std::string text) {
  std::lock_guard lock(mu);
  publish(text);
}

void VirtualHome::publish(const std::string& text) {
  // Delivery and clean-up share one pass: a subscription whose client has dropped its pointer can
  // no longer be locked and is erased, the others get the text.
  std::erase_if(subscriptions, [&](const std::weak_ptr<EventSubscription>& weak) {
    auto subscription = weak.lock();
    if (!subscription) return true;
    subscription->push(text);
    return false;
  });
}

void VirtualHome::emit(std::string_view type, json data) {
  const std::string creation = batchTime();
  json event = json::array({{{"creationtime", creation},
                             {"data", std::move(data)},
                             {"id", platform::Uuid::Random().String()},
                             {"type", type}}});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  publish(fmt::format("id: {}:{}\ndata: {}\n\n", seconds, eventCount++, event.dump()));
}

Answer VirtualHome::UpdateLight(std::string_view id, const json& update) {
  std::lock_guard lock(mu);
  json* light = find(id);
  if (light == nullptr || TextMember(*light, "type") != "light")
    return bridgeError(404, "Not Found");
  if (!update.is_object()) return bridgeError(400, "invalid body");
  json changed = json::object();
  if (Answer refused = change(*light, update, changed); refused.status != 200) return refused;
  if (!changed.empty()) emit("update", json::array({patchOf(*light, std::move(changed))}));
  return {200,
          {{"data", json::array({{{"rid", std::string(id)}, {"rtype", "light"}}})},
           {"errors", json::array()}}};
}

std::vector<json*> VirtualHome::lightsOf(std::string_view groupedLight) {
  std::vector<json*> lights;
  for (json& group : resources) {
    const std::string type = TextMember(group, "type");
    if (type != "room" && type != "zone") continue;
    bool names = false;
    for (const char* member : {"services", "grouped_services"}) {
      for (const json& link : group.value(member, json::array())) {
        names = names || TextMember(link, "rid") == groupedLight;
      }
    }
    if (!names) continue;
    auto add = [&](const std::string& lightID) {
      json* light = find(lightID);
      if (light != nullptr && std::ranges::find(lights, light) == lights.end()) {
        lights.push_back(light);
      }
    };
    for (const json& child : group.value("children", json::array())) {
      if (TextMember(child, "rtype") == "light") add(TextMember(child, "rid"));
      if (TextMember(child, "rtype") != "device") continue;
      if (const json* device = find(TextMember(child, "rid"))) {
        for (const json& service : device->value("services", json::array())) {
          if (TextMember(service, "rtype") == "light") add(TextMember(service, "rid"));
        }
      }
    }
  }
  return lights;
}

Answer VirtualHome::UpdateGroup(std::string_view id, const json& update) {
  std::lock_guard lock(mu);
  const json* grouped = find(id);
  if (grouped == nullptr || TextMember(*grouped, "type") != "grouped_light")
    return bridgeError(404, "Not Found");
  if (!update.is_object()) return bridgeError(400, "invalid body");
  // A group takes what each of its lights can show, as a bridge does: a plug ignores a colour.
  json patches = json::array();
  for (json* light : lightsOf(id)) {
    json applicable = json::object();
    for (const auto& [member, value] : update.items()) {
      if (member == "on" || member == "dynamics" || light->contains(member))
        applicable[member] = value;
    }
    json changed = json::object();
    if (Answer refused = change(*light, applicable, changed); refused.status != 200) return refused;
    if (!changed.empty()) patches.push_back(patchOf(*light, std::move(changed)));
  }
  if (!patches.empty()) emit("update", std::move(patches));
  return {200,
          {{"data", json::array({{{"rid", std::string(id)}, {"rtype", "grouped_light"}}})},
           {"errors", json::array()}}};
}

Answer VirtualHome::change(json& light, const json& update, json& changed) {
  json next = light;
  if (auto on = update.find("on"); on != update.end()) {
    if (!on->is_object() || !on->contains("on") || !(*on)["on"].is_boolean()) {
      return bridgeError(400, "invalid value for on");
    }
    next["on"]["on"] = (*on)["on"];
    changed["on"] = next["on"];
  }
  if (auto dimming = update.find("dimming"); dimming != update.end()) {
    if (!next.contains("dimming")) return bridgeError(400, "light has no dimming");
    const json& brightness = dimming->value("brightness", json());
    if (!brightness.is_number() || brightness.get<double>() < 0 || brightness.get<double>() > 100) {
      return bridgeError(400, "invalid value for brightness");
    }
    next["dimming"]["brightness"] = brightness;
    changed["dimming"] = {{"brightness", brightness}};
  }
  if (auto color = update.find("color"); color != update.end()) {
    if (!next.contains("color")) return bridgeError(400, "light has no color");
    const json& xy = color->value("xy", json());
    if (!xy.is_object() || !xy.value("x", json()).is_number() ||
        !xy.value("y", json()).is_number()) {
      return bridgeError(400, "invalid value for xy");
    }
    next["color"]["xy"] = {{"x", xy["x"]}, {"y", xy["y"]}};
    changed["color"] = {{"xy", next["color"]["xy"]}};
    if (next.contains("color_temperature")) {
      next["color_temperature"]["mirek"] = nullptr;
      next["color_temperature"]["mirek_valid"] = false;
      changed["color_temperature"] = {{"mirek", nullptr}, {"mirek_valid", false}};
    }
  }
  if (auto ct = update.find("color_temperature"); ct != update.end()) {
    if (!next.contains("color_temperature")) {
      return bridgeError(400, "light has no color_temperature");
    }
    const json& mirek = ct->value("mirek", json());
    const json& schema = next["color_temperature"]["mirek_schema"];
    if (!mirek.is_number_integer() || mirek.get<int>() < schema.value("mirek_minimum", 153) ||
        mirek.get<int>() > schema.value("mirek_maximum", 500)) {
      return bridgeError(400, "invalid value for mirek");
    }
    next["color_temperature"]["mirek"] = mirek;
    next["color_temperature"]["mirek_valid"] = true;
    changed["color_temperature"] = {{"mirek", mirek}, {"mirek_valid", true}};
    if (next.contains("color")) {
      // A white is also shown as its chromaticity, as a bridge reports it.
      color::Color white;
      white.SetK(1'000'000 / mirek.get<int>());
      color::XY xy = white.ToXY()->XY->Round();
      next["color"]["xy"] = {{"x", xy.X}, {"y", xy.Y}};
      changed["color"] = {{"xy", next["color"]["xy"]}};
    }
  }
  if (auto dynamics = update.find("dynamics"); dynamics != update.end()) {
    const json& duration = dynamics->value("duration", json());
    if (!duration.is_number_integer() || duration.get<std::int64_t>() < 0) {
      return bridgeError(400, "invalid value for duration");
    }
  }
  light = std::move(next);
  lastTaken[TextMember(light, "id")] = std::chrono::steady_clock::now();
  return {};
}

void VirtualHome::addExtraArea(int lights) {
  if (lights <= 0) return;
  json area = {{"id", platform::Uuid::Random().String()},
               {"type", "entertainment_configuration"},
               {"metadata", {{"name", "Extra area"}}},
               {"name", "Extra area"},
               {"configuration_type", "screen"},
               {"status", "inactive"},
               {"channels", json::array()},
               {"light_services", json::array()}};
  for (int n = 1; n <= lights; ++n) {
    const std::optional<json> device = [&]() -> std::optional<json> {
      for (const json& resource : resources) {
        if (TextMember(resource, "type") == "device" &&
            TextMember(resource["metadata"], "name") == fmt::format("Extra light {}", n))
          return resource;
      }
      return std::nullopt;
    }();
    if (!device) return;
    const std::string light = TextMember((*device)["services"][0], "rid");
    json service = {{"id", platform::Uuid::Random().String()},
                    {"type", "entertainment"},
                    {"owner", {{"rid", (*device)["id"]}, {"rtype", "device"}}},
                    {"renderer", true},
                    {"renderer_reference", {{"rid", light}, {"rtype", "light"}}}};
    find(TextMember(*device, "id"))
        ->at("services")
        .push_back({{"rid", service["id"]}, {"rtype", "entertainment"}});
    area["channels"].push_back(
        {{"channel_id", n - 1},
         {"members",
          json::array(
              {{{"service", {{"rid", service["id"]}, {"rtype", "entertainment"}}}, {"index", 0}}})},
         {"position", {{"x", (n - 1) / 10.0}, {"y", 0}, {"z", 0}}}});
    area["light_services"].push_back({{"rid", light}, {"rtype", "light"}});
    add(std::move(service));
  }
  add(std::move(area));
}

json* VirtualHome::renderedLight(std::string_view serviceID) {
  const json* service = find(serviceID);
  if (service == nullptr || TextMember(*service, "type") != "entertainment") return nullptr;
  if (auto renderer = service->find("renderer_reference"); renderer != service->end())
    return find(TextMember(*renderer, "rid"));
  const json* owner = find(TextMember(service->value("owner", json::object()), "rid"));
  if (owner == nullptr) return nullptr;
  for (const json& link : owner->value("services", json::array())) {
    if (TextMember(link, "rtype") == "light") return find(TextMember(link, "rid"));
  }
  return nullptr;
}

void VirtualHome::setStreaming(json& area, std::optional<std::string_view> streamer) {
  area["status"] = streamer ? "active" : "inactive";
  json changed = {{"status", area["status"]}};
  if (streamer) {
    area["active_streamer"] = {{"rid", std::string(*streamer)}, {"rtype", "auth_v1"}};
    changed["active_streamer"] = area["active_streamer"];
  } else {
    area.erase("active_streamer");
  }
  json patches = json::array({patchOf(area, std::move(changed))});
  // Once an area stops, its lights report what the stream left them showing.
  if (!streamer) {
    for (const json& channel : area.value("channels", json::array())) {
      for (const json& member : channel.value("members", json::array())) {
        if (json* light = renderedLight(TextMember(member["service"], "rid"))) {
          json shown = json::object();
          for (const char* key : {"on", "dimming", "color"}) {
            if (light->contains(key)) shown[key] = (*light)[key];
          }
          patches.push_back(patchOf(*light, std::move(shown)));
        }
      }
    }
  }
  emit("update", std::move(patches));
}

Answer VirtualHome::StreamAction(std::string_view areaID, const json& body,
                                 std::string_view streamer) {
  std::lock_guard lock(mu);
  json* area = find(areaID);
  if (area == nullptr || TextMember(*area, "type") != "entertainment_configuration")
    return bridgeError(404, "Not Found");
  const std::string action = body.is_object() ? TextMember(body, "action") : "";
  const bool active = TextMember(*area, "status") == "active";
  const std::string holder = TextMember(area->value("active_streamer", json::object()), "rid");
  if (action == "start") {
    if (active && holder != streamer) {
      return bridgeError(403, "the entertainment area is in use by another application");
    }
    if (!active) setStreaming(*area, streamer);
  } else if (action == "stop") {
    if (active && holder == streamer) setStreaming(*area, std::nullopt);
  } else {
    return bridgeError(400, "invalid value for action");
  }
  return {
      200,
      {{"data",
        json::array({{{"rid", std::string(areaID)}, {"rtype", "entertainment_configuration"}}})},
       {"errors", json::array()}}};
}

Status VirtualHome::HoldArea(std::string_view areaID, bool held) {
  std::lock_guard lock(mu);
  json* area = find(areaID);
  if (area == nullptr || TextMember(*area, "type") != "entertainment_configuration")
    return Fail(fmt::format("no entertainment area {}", areaID));
  setStreaming(*area, held ? std::optional<std::string_view>(kAnotherApplication) : std::nullopt);
  return {};
}

bool VirtualHome::ShowFrame(std::string_view streamer, const huestream::Frame& frame) {
  std::lock_guard lock(mu);
  json* area = find(frame.Area);
  if (area == nullptr || TextMember(*area, "status") != "active" ||
      TextMember(area->value("active_streamer", json::object()), "rid") != streamer) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const huestream::Channel& channel : frame.Channels) {
    for (const json& configured : area->value("channels", json::array())) {
      if (configured.value("channel_id", -1) != channel.ID) continue;
      for (const json& member : configured.value("members", json::array())) {
        json* light = renderedLight(TextMember(member["service"], "rid"));
        if (light == nullptr) continue;
        color::XY xy{channel.Values[0] / 65535.0, channel.Values[1] / 65535.0};
        double brightness = channel.Values[2] / 65535.0;
        if (frame.Space == huestream::ColorSpace::RGB) {
          const color::RGB rgb{channel.Values[0] / 65535.0, channel.Values[1] / 65535.0,
                               channel.Values[2] / 65535.0};
          const auto [full, value] = rgb.Normalize();
          xy = full.ToXY();
          brightness = value;
        }
        (*light)["on"]["on"] = brightness > 0;
        if (light->contains("dimming")) (*light)["dimming"]["brightness"] = brightness * 100;
        if (light->contains("color")) (*light)["color"]["xy"] = {{"x", xy.X}, {"y", xy.Y}};
        lastTaken[TextMember(*light, "id")] = now;
      }
    }
  }
  ++framesShown;
  return true;
}

void VirtualHome::StreamEnded(std::string_view streamer) {
  std::lock_guard lock(mu);
  for (json& area : resources) {
    if (TextMember(area, "type") == "entertainment_configuration" &&
        TextMember(area, "status") == "active" &&
        TextMember(area.value("active_streamer", json::object()), "rid") == streamer) {
      setStreaming(area, std::nullopt);
    }
  }
}

std::uint64_t VirtualHome::FramesShown() const {
  std::lock_guard lock(mu);
  return framesShown;
}

std::optional<std::chrono::steady_clock::time_point> VirtualHome::LastTaken(
    std::string_view lightID) const {
  std::lock_guard lock(mu);
  const auto found = lastTaken.find(lightID);
  if (found == lastTaken.end()) return std::nullopt;
  return found->second;
}

Status VirtualHome::reportSensor(std::string_view id, std::span<const std::string_view> types,
                                 const std::function<json(json&)>& change) {
  std::lock_guard lock(mu);
  json* resource = find(id);
  if (resource == nullptr ||
      std::ranges::find(types, TextMember(*resource, "type")) == types.end()) {
    return Fail(fmt::format("no {} resource {}", types.front(), id));
  }
  json changed = change(*resource);
  emit("update", json::array({patchOf(*resource, std::move(changed))}));
  return {};
}

Status VirtualHome::PressButton(std::string_view buttonID, std::string_view lastEvent) {
  return reportSensor(buttonID, kButtonKind, [&](json& button) {
    button["button"] = {{"last_event", lastEvent},
                        {"button_report", {{"updated", reportTime()}, {"event", lastEvent}}}};
    return json{{"button", button["button"]}};
  });
}

Status VirtualHome::SetMotion(std::string_view motionID, bool motion) {
  return reportSensor(motionID, kMotionKinds, [&](json& sensor) {
    // Rooms' motion has the report alone; sensors keep the deprecated members beside it.
    json& reported = sensor["motion"];
    if (TextMember(sensor, "type") != "grouped_motion") {
      reported["motion"] = motion;
      reported["motion_valid"] = true;
    }
    reported["motion_report"] = {{"changed", reportTime()}, {"motion", motion}};
    return json{{"motion", reported}};
  });
}

Status VirtualHome::SetTemperature(std::string_view temperatureID, double celsius) {
  return reportSensor(temperatureID, kTemperatureKind, [&](json& sensor) {
    sensor["temperature"] = {
        {"temperature", celsius},
        {"temperature_valid", true},
        {"temperature_report", {{"changed", reportTime()}, {"temperature", celsius}}}};
    return json{{"temperature", sensor["temperature"]}};
  });
}

Status VirtualHome::SetConnectivity(std::string_view zigbeeID, std::string_view status) {
  return reportSensor(zigbeeID, kConnectivityKind, [&](json& connectivity) {
    connectivity["status"] = status;
    return json{{"status", status}};
  });
}

void VirtualHome::StartSearch() {
  std::lock_guard lock(mu);
  // A jthread stays joinable after its function has returned, so a second call does nothing,
  // whether the first search is still waiting or has finished.
  if (searchable.empty() || search.joinable()) return;
  search = std::jthread([this](std::stop_token stop) { findSearchedSensor(stop); });
}

void VirtualHome::findSearchedSensor(std::stop_token stop) {
  std::mutex waiting;
  std::condition_variable_any stopped;
  std::unique_lock lock(waiting);
  // This is a sleep that a stop request can cut short. The condition is always false, so the wait
  // ends by timeout or stop, and stop_requested tells which. It uses a mutex of its own, leaving
  // the home usable during the delay.
  if (stopped.wait_for(lock, stop, options.searchDelay, [] { return false; }) ||
      stop.stop_requested()) {
    return;
  }
  std::lock_guard home(mu);
  json added = json::array();
  for (json& resource : searchable) {
    // The copy for the event must come first, since the next line moves the resource away.
    added.push_back(resource);
    add(std::move(resource));
  }
  searchable.clear();
  emit("add", std::move(added));
}

std::shared_ptr<EventSubscription> VirtualHome::Subscribe() {
  auto subscription = std::make_shared<EventSubscription>();
  std::lock_guard lock(mu);
  // The home keeps just a weak reference, so the caller must hold the returned pointer for as long
  // as it wants events. Events sent before this point are not replayed.
  subscriptions.push_back(subscription);
  return subscription;
}

void VirtualHome::CloseSubscriptions() {
  std::vector<std::weak_ptr<EventSubscription>> all;
  {
    std::lock_guard lock(mu);
    // The list is taken over under the lock and closed outside it. The home stays usable, and
    // later subscribers start with a fresh list.
    all.swap(subscriptions);
  }
  for (auto& weak : all) {
    if (auto subscription = weak.lock()) subscription->Close();
  }
}

}  // namespace quorbel::sim::hue
