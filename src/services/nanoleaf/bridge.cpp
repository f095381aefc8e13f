#include "services/nanoleaf/bridge.h"

#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "internal/formattools/formattools.h"
#include "platform/http/http_client.h"
#include "platform/hub_figures.h"
#include "platform/log.h"
#include "platform/periodic_timer.h"
#include "platform/udp/udp_socket.h"
#include "services/nanoleaf/shapes.h"
#include "services/nanoleaf/touch_listener.h"

namespace quorbel::nanoleaf {

namespace {

using std::chrono::milliseconds;

// How far ahead of the request a panel should reach its new colour.
constexpr milliseconds kTransitionAhead{255};
constexpr milliseconds kTick{100};
// Failed writes in a row that end a run.
constexpr int kStrikesOut = 3;
constexpr std::chrono::seconds kEffectCheckPeriod{5};
constexpr std::chrono::seconds kEffectCheckLimit{4};
// Effect checks in a row that the controller does not answer end a run.
constexpr int kSilentChecksOut = 2;

// The token as one path segment: a token given in a command must not reach another path ("/",
// "?", "#", or a "." segment that the client would fold away). Real tokens are letters and
// digits, which pass as they are.
std::string pathSegment(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      encoded.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded += {'%', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
    }
  }
  return encoded;
}

bool isUnexpectedStatus(int status) {
  return status == 400 || status == 403 || status == 500 || status == 503;
}

}  // namespace

bool IsExternalControl(const nanoleaf::Overview& overview) {
  // Older firmware names the streaming effect "*Dynamic*", current firmware "*ExtControl*".
  const std::string& selected = overview.Effects.Select;
  return (selected == "*Dynamic*" || selected == "*ExtControl*") &&
         overview.State.ColorMode == "effect";
}

std::string ControllerID(std::string_view host) { return fmt::format("nanoleaf:{}", host); }

std::string PanelDeviceID(std::string_view host, std::uint16_t panelID) {
  return fmt::format("nanoleaf:{}:{:04x}", host, panelID);
}

Bridge::Bridge(std::string host, platform::HubAddress address, std::string apiKey,
               platform::http::Client& client)
    : host(std::move(host)),
      address(std::move(address)),
      apiKey(std::move(apiKey)),
      client(client) {
  panels.reserve(64);
}

std::string Bridge::URL(std::initializer_list<std::string_view> parts) const {
  return fmt::format("http://{}:{}/api/v1/{}/{}", address.URLHost(), kHTTPPort, pathSegment(apiKey),
                     fmt::join(parts, "/"));
}

Error Bridge::Redact(const Error& error) const {
  std::string text = error.Text();
  const std::string masked = formattools::Asterisks(apiKey);
  bool found = false;
  // As given and as it stands in URLs.
  for (const std::string& secret : {apiKey, pathSegment(apiKey)}) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + masked.size())) {
      text.replace(at, secret.size(), masked);
      found = true;
    }
  }
  return found ? Error(std::move(text)) : error;
}

Result<Overview> Bridge::Overview(const platform::Context& context) const {
  platform::http::Request request;
  request.url = URL({});
  request.hub = ControllerID(host);
  auto response = client.Send(context, request);
  if (!response) return Fail(Redact(response.error()));
  if (response->status == 401) return Fail(ErrIncorrectToken);
  if (isUnexpectedStatus(response->status)) return Fail(ErrUnexpectedResponse);
  auto overview = DecodeOverview(response->body);
  if (overview) Answered();
  return overview;
}

Result<std::vector<std::string>> Bridge::Refresh(const platform::Context& context) {
  auto overview = Overview(context);
  if (!overview) return Fail(overview.error());
  return MergeLayout(overview->PanelLayout);
}

std::vector<std::string> Bridge::MergeLayout(const PanelLayout& layout) {
  std::vector<std::string> added;
  const std::lock_guard lock(mu);
  // A forgotten panel taken off the layout goes, so that it comes back as a new one.
  std::set<std::string> inLayout;
  for (const PositionData& position : layout.Data.PositionData) {
    inLayout.insert(PanelDeviceID(host, position.PanelID));
  }
  const auto forgottenAndGone = [&](const Panel& panel) {
    return !inLayout.contains(panel.FullID) && forgotten.Contains(panel.FullID);
  };
  if (std::erase_if(panels, forgottenAndGone) > 0) {
    panelIndex.clear();
    panelIDMap.clear();
    for (std::size_t i = 0; i < panels.size(); ++i) {
      panelIndex[panels[i].ID] = i;
      panelIDMap[panels[i].ID] = panels[i].FullID;
    }
  }
  forgotten.ReleaseAbsent([&](const std::string& id) { return inLayout.contains(id); });
  for (const PositionData& position : layout.Data.PositionData) {
    platform::LogPrint(fmt::format("nanoleaf {}: panel id={} x={} y={} o={} shapeType={}", host,
                                   position.PanelID, position.X, position.Y, position.O,
                                   position.ShapeType));
    if (ShapeTypeName(position.ShapeType) == kShapesControllerName) continue;
    if (const auto known = panelIndex.find(position.PanelID); known != panelIndex.end()) {
      Panel& panel = panels[known->second];
      panel.O = position.O;
      panel.X = position.X;
      panel.Y = position.Y;
      panel.ShapeType = position.ShapeType;
      continue;
    }
    Panel panel;
    panel.ID = position.PanelID;
    panel.FullID = PanelDeviceID(host, position.PanelID);
    panel.O = position.O;
    panel.X = position.X;
    panel.Y = position.Y;
    panel.ShapeType = position.ShapeType;
    // A new panel is sent at the first two ticks and then four more times a second apart.
    panel.Stale = true;
    panel.SlowUpdates = 5;
    panel.TicksUntilSlowUpdate = 0;
    panelIDMap[panel.ID] = panel.FullID;
    panelIndex[panel.ID] = panels.size();
    added.push_back(panel.FullID);
    panels.push_back(std::move(panel));
  }
  return added;
}

EventPtr Bridge::panelState(std::size_t index, Reachability reachability) const {
  const Panel& panel = panels[index];
  auto state = std::make_shared<events::HardwareState>();
  state->ID = panel.FullID;
  state->InternalName = fmt::format("{} {:03d}", ShapeTypeName(panel.ShapeType), index + 1);
  state->SupportFlags =
      device::SupportFlags::Power | device::SupportFlags::Intensity | device::SupportFlags::Color;
  state->ColorFlags = device::ColorFlags::RGB;
  state->Buttons = std::vector<std::string>{"Touch"};
  if (panel.ColorRGBA != RGBA{}) {
    const auto [rgb, intensity] = color::RGB{panel.ColorRGBA[0] / 255.0, panel.ColorRGBA[1] / 255.0,
                                             panel.ColorRGBA[2] / 255.0}
                                      .Normalize();
    state->State.Power = true;
    state->State.Intensity = intensity;
    state->State.Color = color::Color{.RGB = rgb};
  }
  state->Unreachable = reachability == Reachability::Unreachable;
  return state;
}

std::vector<EventPtr> Bridge::HardwareEvents() const {
  std::vector<EventPtr> result;
  {
    const std::lock_guard lock(mu);
    result.reserve(2 * panels.size());
    for (std::size_t i = 0; i < panels.size(); ++i) {
      const Panel& panel = panels[i];
      auto metadata = std::make_shared<events::HardwareMetadata>();
      metadata->ID = panel.FullID;
      metadata->X = panel.X;
      metadata->Y = panel.Y;
      metadata->ShapeType = ShapeTypeName(panel.ShapeType);
      metadata->Icon = ShapeIcon(panel.ShapeType);

      result.push_back(panelState(i, Reachability::Reachable));
      result.push_back(std::move(metadata));
    }
  }
  return forgotten.Reportable(result);
}

std::vector<EventPtr> Bridge::PanelStates(Reachability reachability) const {
  std::vector<EventPtr> result;
  const std::lock_guard lock(mu);
  result.reserve(panels.size());
  for (std::size_t i = 0; i < panels.size(); ++i) result.push_back(panelState(i, reachability));
  return result;
}

void Bridge::Forget(const std::string& deviceID, EventBus& bus) {
  forgotten.Forget(deviceID);
  bus.RunEvent(hub::KeptOutLog(deviceID));
}

void Bridge::Update(std::string_view id, const device::State& state) {
  const auto transitionAt = platform::Clock::now() + kTransitionAhead;
  const std::lock_guard lock(mu);
  const auto found = std::find_if(panels.begin(), panels.end(),
                                  [&](const Panel& panel) { return panel.FullID == id; });
  if (found != panels.end()) found->apply(state, transitionAt);
}

void Bridge::UpdateBatch(const commands::SetStateBatch& batch) {
  const std::string prefix = ControllerID(host) + ":";
  std::vector<hub::DesiredState> own;
  for (auto it = batch.States.lower_bound(prefix);
       it != batch.States.end() && it->first.starts_with(prefix); ++it) {
    own.push_back({it->first, it->second, hub::Urgency::Animation});
  }
  Desire(own);
}

void Bridge::Desire(std::span<const hub::DesiredState> states) {
  const auto transitionAt = platform::Clock::now() + kTransitionAhead;
  const std::lock_guard lock(mu);
  for (const hub::DesiredState& entry : states) {
    const std::string_view id = entry.id;
    const std::size_t colon = id.rfind(':');
    unsigned panelID = 0;
    const auto [end, error] =
        std::from_chars(id.data() + colon + 1, id.data() + id.size(), panelID, 16);
    if (error != std::errc() || end != id.data() + id.size() || panelID > 0xffff) continue;
    const auto known = panelIndex.find(static_cast<std::uint16_t>(panelID));
    if (known == panelIndex.end()) continue;
    Panel& panel = panels[known->second];
    // The ID as the panel's own, so that "00a5" and "a5" do not both name it.
    if (panel.FullID == id && !forgotten.Contains(panel.FullID)) {
      panel.apply(entry.state, transitionAt);
    }
  }
}

Status Bridge::updateEffect(const platform::Context& context) {
  auto overview = Overview(context);
  if (!overview) return Fail(overview.error());
  if (IsExternalControl(*overview)) return {};
  platform::http::Request request;
  request.method = "PUT";
  request.url = URL({"effects"});
  request.hub = ControllerID(host);
  request.body = std::string(kExternalControlBody);
  auto response = client.Send(context, request);
  if (!response) return Fail(Redact(response.error()));
  if (response->status != 204) return Fail(ErrUnexpectedResponse);
  markAllStale(SlowResends::Keep);
  return {};
}

std::optional<Error> Bridge::keepEffect(const platform::Context& context) {
  int failedInARow = 0;
  while (!context.WaitFor(kEffectCheckPeriod)) {
    const auto limited = platform::WithTimeout(context, kEffectCheckLimit);
    const Status status = updateEffect(limited.context);
    limited.cancel();
    if (context.Done()) return std::nullopt;
    if (!status) {
      platform::LogPrint(fmt::format(
          "Failed to update effects: {} This error is non-fatal, and it will be retried shortly.",
          status.error().Text()));
      // The panel stream is UDP and tells nothing: a controller that is off says nothing either.
      if (++failedInARow >= kSilentChecksOut) {
        return status.error().Wrap("the controller does not answer");
      }
    } else if (failedInARow > 0) {
      // The controller may have lost what it showed while it did not answer.
      markAllStale(SlowResends::Restart);
      failedInARow = 0;
    }
  }
  return std::nullopt;
}

void Bridge::markAllStale(SlowResends slowResends) {
  const std::lock_guard lock(mu);
  for (Panel& panel : panels) {
    panel.Stale = true;
    if (slowResends == SlowResends::Restart) {
      panel.SlowUpdates = kSlowUpdatesAfterChange;
      panel.TicksUntilSlowUpdate = kTicksPerSlowUpdate;
    }
  }
}

PanelUpdate Bridge::NextDatagram() {
  PanelUpdate datagram;
  const auto now = platform::Clock::now();
  const std::lock_guard lock(mu);
  for (Panel& panel : panels) {
    if (panel.Stale) {
      panel.Stale = false;
    } else if (panel.SlowUpdates > 0 && --panel.TicksUntilSlowUpdate <= 0) {
      panel.TicksUntilSlowUpdate = kTicksPerSlowUpdate;
      --panel.SlowUpdates;
    } else {
      continue;
    }
    datagram.Add(panel.message(now));
    // The rest stay due and go at the next tick.
    if (datagram.Len() >= kMaxPanelRecords) break;
  }
  return datagram;
}

Status Bridge::Run(const platform::Context& context, EventBus& bus) {
  if (Status effect = updateEffect(context); !effect) return effect;
  auto socket = platform::udp::Socket::Connect(address.host, kStreamPort);
  if (!socket) return Fail(socket.error());
  bus.RunEvent(std::make_shared<events::DeviceConnected>(ControllerID(host)));
  auto added = Refresh(context);
  if (!added) return Fail(added.error());
  // Back after it stopped answering: whatever it showed may be gone.
  if (lost.exchange(false)) markAllStale(SlowResends::Restart);

  const auto run = platform::WithCancel(context);
  std::thread listener([&] { runTouchListener(*this, run.context, bus); });
  // Written by the keeper before it ends the run, read after it has ended.
  std::optional<Error> silence;
  std::thread keeper([&] {
    silence = keepEffect(run.context);
    if (silence) run.cancel();
  });

  // Written by the tick before it ends the run, read after the timer has stopped.
  std::optional<Error> failure;
  int strikes = 0;
  const platform::Counter frames = platform::HubFrames(ControllerID(host));
  platform::PeriodicTimer ticker(kTick, run.context);
  ticker.Start([&] {
    const PanelUpdate datagram = NextDatagram();
    if (datagram.Len() == 0) return;
    Status sent = socket->Send(datagram.Bytes());
    if (sent) {
      frames.Add();
      strikes = 0;
    } else if (++strikes >= kStrikesOut) {
      failure = sent.error();
      run.cancel();
    }
  });

  bus.RunEvents(HardwareEvents());
  for (const std::string& panel : *added)
    bus.RunEvent(std::make_shared<events::DeviceReady>(panel));
  bus.RunEvent(std::make_shared<events::DeviceReady>(ControllerID(host)));

  run.context.Wait();
  ticker.Stop();
  run.cancel();
  listener.join();
  keeper.join();
  if (silence) {
    lost = true;
    bus.RunEvents(forgotten.Reportable(PanelStates(Reachability::Unreachable)));
    return Fail(*silence);
  }
  if (failure) return Fail(*failure);
  return {};
}

void Bridge::Search(const platform::Context& context, const std::string& commandID, EventBus& bus) {
  auto added = Refresh(context);
  if (!added) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(
        commandID, fmt::format("Search failed: {}", added.error().Text())));
    return;
  }
  if (added->empty()) return;
  bus.RunEvents(HardwareEvents());
  for (const std::string& panel : *added) {
    bus.RunEvent(std::make_shared<events::DeviceReady>(panel));
  }
}

TouchedPanels Bridge::LookUpTouch(std::uint16_t panelID, std::uint16_t swipedFromPanelID) const {
  TouchedPanels result;
  const std::lock_guard lock(mu);
  if (const auto touched = panelIDMap.find(panelID); touched != panelIDMap.end()) {
    result.touched = touched->second;
  }
  if (const auto from = panelIDMap.find(swipedFromPanelID); from != panelIDMap.end()) {
    result.swipedFrom = from->second;
  }
  return result;
}

}  // namespace quorbel::nanoleaf
