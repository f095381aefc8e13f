#include "services/uistate/hub_status.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"

namespace quorbel::uistate {
namespace {

enum class Creation { IfMissing, Never };

// Changes the entry of `id` with `change`, and appends a patch when that makes a difference.
template <typename Change>
void update(std::vector<Patch>& patches, const Data& data, std::string_view id, Creation creation,
            Change change) {
  auto found = data.Hubs.find(id);
  if (found == data.Hubs.end() && creation == Creation::Never) return;
  HubPatch patch;
  Hub& hub = patch;
  if (found != data.Hubs.end()) {
    hub = *found->second;
  } else {
    hub.ID = std::string(id);
    hub.Driver = std::string(id.substr(0, id.find(':')));
  }
  change(hub);
  if (found != data.Hubs.end() && hub == *found->second) return;
  patches.emplace_back(std::move(patch));
}

void setState(std::vector<Patch>& patches, const Data& data, std::string_view id, Creation creation,
              std::string_view state) {
  update(patches, data, id, creation, [&](Hub& hub) {
    hub.State = std::string(state);
    hub.Since.reset();
  });
}

// The hub a device belongs to: the hub itself, or the one whose ID the device's continues with
// ":". Hub IDs may hold ":" themselves (a port), so every such prefix is tried.
std::optional<std::string_view> hubOf(const Data& data, std::string_view id) {
  for (std::size_t end = id.size(); end != std::string_view::npos && end > 0;
       end = id.rfind(':', end - 1)) {
    if (data.Hubs.contains(id.substr(0, end))) return id.substr(0, end);
  }
  return std::nullopt;
}

void forget(std::vector<Patch>& patches, const Data& data, const events::DeviceForgotten& gone) {
  for (const auto& [id, hub] : data.Hubs) {
    if (!gone.Covers(id)) continue;
    HubPatch patch;
    patch.ID = id;
    patch.Delete = true;
    patches.emplace_back(std::move(patch));
  }
}

}  // namespace

void AddHubPatches(std::vector<Patch>& patches, const EventPtr& event, const Data& data) {
  if (auto* accepted = As<events::DeviceAccepted>(event)) {
    setState(patches, data, accepted->ID, Creation::IfMissing, kHubPaired);
  } else if (auto* connected = As<events::DeviceConnected>(event)) {
    setState(patches, data, connected->Prefix, Creation::IfMissing, kHubConnected);
  } else if (auto* failed = As<events::DeviceFailed>(event)) {
    update(patches, data, failed->ID, Creation::Never, [&](Hub& hub) {
      hub.State = std::string(kHubFailed);
      hub.Error = failed->Error;
      hub.Since.reset();
    });
  } else if (auto* status = As<events::HubStatus>(event)) {
    update(patches, data, status->ID, Creation::Never, [&](Hub& hub) {
      hub.State = status->State;
      hub.Since = status->Since;
      if (!status->Detail.empty()) hub.Error = status->Detail;
    });
  } else if (auto* elsewhere = As<events::HubFoundElsewhere>(event)) {
    update(patches, data, elsewhere->ID, Creation::Never,
           [&](Hub& hub) { hub.MovedTo = elsewhere->Address; });
  } else if (auto* log = As<events::Log>(event)) {
    update(patches, data, log->ID, Creation::Never, [&](Hub& hub) { hub.LastLog = log->Message; });
  } else if (auto* state = As<events::HardwareState>(event)) {
    if (state->Stale || data.Hubs.empty()) return;
    if (auto hub = hubOf(data, state->ID)) {
      setState(patches, data, *hub, Creation::Never, kHubConnected);
    }
  } else if (auto* areas = As<events::HubAreas>(event)) {
    update(patches, data, areas->ID, Creation::Never, [&](Hub& hub) {
      hub.Streaming = areas->Streaming;
      hub.Areas.clear();
      for (const auto& area : areas->Areas) {
        hub.Areas.push_back({area.ID, area.Name, area.Lights, area.Channels, area.State});
      }
    });
  } else if (auto* forgotten = As<events::DeviceForgotten>(event)) {
    forget(patches, data, *forgotten);
  }
}

void AddHubPatches(std::vector<Patch>& patches, const CommandPtr& command, const Data& data) {
  if (auto* connect = As<commands::ConnectDevice>(command)) {
    setState(patches, data, connect->ID, Creation::IfMissing, kHubConnecting);
  }
}

}  // namespace quorbel::uistate
