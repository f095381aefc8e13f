// The home behind a simulated Hue bridge: its CLIP v2 resources, seeded from bridges recorded in
// tests/fixtures/hue, the changes lights take, and the events the bridge streams about them.
//
// The seed is a whole recorded bridge (colour lights of gamuts A and C, a white-ambiance lamp, an
// on/off plug, a dimmer switch, a wall switch, a smart button, a motion sensor with temperature
// and light level, rooms and a zone with their grouped lights, scenes, the bridge device), a
// gamut-B colour lamp of a second recording, a newer bridge's motion of rooms, areas and a camera
// (with the camera and the area configurations), and optionally more colour lights for load
// tests, in a room of their own. A sensor search finds one more dimmer switch a few seconds later.
//
// Thread safety: every operation may be called from any thread. Lifetime: subscriptions may
// outlive the home; they are closed when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/huestream/hue_stream.h"
#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::sim::hue {

// The recorded bridges of this checkout (tests/fixtures).
std::filesystem::path RecordedBridges();

// The text member `key` of a resource (or of one of its parts), empty when absent or not a text.
std::string TextMember(const nlohmann::json& value, std::string_view key);

struct HomeOptions {
  // The folder holding hue/aiohue_v2_resources_2022.json and the openhab_*.json files.
  std::filesystem::path fixtures = RecordedBridges();
  // Colour lights (gamut C) added to the seed, named "Extra light 1", "Extra light 2"…, in the
  // room "Extra lights".
  int extraColorLights = 0;
  // What the bridge resource names as its bridge ID.
  std::string bridgeID = "001788fffe000001";
  // The first this many extra lights (at most 20) form the entertainment area "Extra area", a
  // channel each.
  int areaLights = 0;
  std::chrono::steady_clock::duration searchDelay = std::chrono::seconds(3);
};

// The application that holds an area while a test says another one streams to it (HoldArea).
inline constexpr std::string_view kAnotherApplication = "00000000-0000-4000-8000-000000000001";

// What one event-stream client receives: the stream's text, event by event.
class EventSubscription {
 public:
  // The next event's text ("id: …\ndata: […]\n\n"); nullopt once the subscription was closed
  // or `context` ended.
  std::optional<std::string> Next(const platform::Context& context);
  void Close();

 private:
  friend class VirtualHome;
  void push(const std::string& text);

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable changed;
  std::deque<std::string> pending;
  bool closed = false;
};

// A status and a JSON body, as the bridge answers.
struct Answer {
  int status = 200;
  nlohmann::json body;
};

class VirtualHome {
 public:
  [[nodiscard]] static Result<std::unique_ptr<VirtualHome>> Load(const HomeOptions& options);
  VirtualHome(const VirtualHome&) = delete;
  VirtualHome& operator=(const VirtualHome&) = delete;
  ~VirtualHome();

  // The "data" of a resource list, in the bridge's order; one kind, or all.
  nlohmann::json Resources(std::optional<std::string_view> kind = std::nullopt) const;
  // A copy of one resource; nullopt when there is none.
  std::optional<nlohmann::json> Resource(std::string_view id) const;
  // The first resource of `type` whose metadata name is `name`.
  std::optional<nlohmann::json> Named(std::string_view type, std::string_view name) const;
  // IDs of the resources of one kind, in the bridge's order.
  std::vector<std::string> IDs(std::string_view kind) const;

  // A light update (CLIP v2 PUT body): "on", "dimming", "color.xy", "color_temperature.mirek"
  // and "dynamics.duration". Answers as the bridge does and streams the change.
  Answer UpdateLight(std::string_view id, const nlohmann::json& update);
  // When the light last took an update, whether or not it changed anything; none before.
  std::optional<std::chrono::steady_clock::time_point> LastTaken(std::string_view lightID) const;
  // The same update for every light of the room or zone that the grouped_light `id` belongs to,
  // each taking what it can show; the changes stream as one event.
  Answer UpdateGroup(std::string_view id, const nlohmann::json& update);

  // What a sensor reports, streamed as the bridge does (the batch stamped in whole seconds, the
  // report to the millisecond): a button event ("initial_press", "repeat", "short_release",
  // "long_release"), motion (of a motion sensor, or of a room, an area or a camera), a
  // temperature.
  [[nodiscard]] Status PressButton(std::string_view buttonID, std::string_view lastEvent);
  [[nodiscard]] Status SetMotion(std::string_view motionID, bool motion);
  [[nodiscard]] Status SetTemperature(std::string_view temperatureID, double celsius);
  // A device's connectivity: "connected" or "connectivity_issue".
  [[nodiscard]] Status SetConnectivity(std::string_view zigbeeID, std::string_view status);

  // An entertainment area's start or stop ({"action": "start"} or "stop") for the application
  // `streamer` ("auth_v1" ID): refused while another application holds the area.
  Answer StreamAction(std::string_view areaID, const nlohmann::json& body,
                      std::string_view streamer);
  // Another application starts streaming to the area (or lets it go): the area is "active" for it,
  // and a stream of ours to it ends.
  [[nodiscard]] Status HoldArea(std::string_view areaID, bool held);
  // A frame of `streamer`'s stream: its channels' colours become their lights' states (no event
  // is streamed for them, as a bridge streams none while an area streams). False when no area
  // streams for `streamer`: its stream must end.
  bool ShowFrame(std::string_view streamer, const huestream::Frame& frame);
  // The stream of `streamer` ended (its session closed, or went silent): its area stops.
  void StreamEnded(std::string_view streamer);
  // Frames shown since the start.
  std::uint64_t FramesShown() const;

  // Starts a sensor search; the new sensor appears after the search delay (once).
  void StartSearch();

  // Streams `text` as it is, as a broken bridge might: lines the event stream must cope with.
  void StreamRaw(std::string text);

  std::shared_ptr<EventSubscription> Subscribe();
  // Ends every subscription (the bridge dropped its streams).
  void CloseSubscriptions();

 private:
  explicit VirtualHome(HomeOptions options) : options(std::move(options)) {}
  // With mu held.
  nlohmann::json* find(std::string_view id);
  const nlohmann::json* find(std::string_view id) const;
  void add(nlohmann::json resource);
  // The area of the first `lights` extra lights, with an entertainment service for each.
  void addExtraArea(int lights);
  // With mu held: hands `text` to every subscription.
  void publish(const std::string& text);
  // With mu held: streams one event of `type` ("update", "add") carrying `data`.
  void emit(std::string_view type, nlohmann::json data);
  // With mu held: `update` applied to `light`, its changed members added to `changed`; an error
  // answer changes nothing.
  Answer change(nlohmann::json& light, const nlohmann::json& update, nlohmann::json& changed);
  // With mu held: sets an area's status and streamer, and streams the change.
  void setStreaming(nlohmann::json& area, std::optional<std::string_view> streamer);
  // With mu held: the light an entertainment service renders; null when none.
  nlohmann::json* renderedLight(std::string_view serviceID);
  // With mu held: the lights of the room or zone that has the grouped_light.
  std::vector<nlohmann::json*> lightsOf(std::string_view groupedLight);
  // With mu held: the patch an event carries for a resource, members as in `changed`.
  nlohmann::json patchOf(const nlohmann::json& resource, nlohmann::json changed) const;
  // With `id` one of `types` (the first names them in the error).
  [[nodiscard]] Status reportSensor(std::string_view id, std::span<const std::string_view> types,
                                    const std::function<nlohmann::json(nlohmann::json&)>& change);
  void findSearchedSensor(std::stop_token stop);

  // Constant after construction.
  const HomeOptions options;

  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<nlohmann::json> resources;  // in the bridge's order
  std::map<std::string, std::size_t, std::less<>> index;
  std::vector<nlohmann::json> searchable;  // what the next search finds
  std::vector<std::weak_ptr<EventSubscription>> subscriptions;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> lastTaken;  // by light
  std::uint64_t framesShown = 0;
  std::uint64_t eventCount = 0;
  std::jthread search;
};

}  // namespace quorbel::sim::hue
