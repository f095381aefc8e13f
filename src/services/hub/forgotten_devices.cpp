#include "services/hub/forgotten_devices.h"

#include <optional>

#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"

namespace quorbel::hub {

namespace {

// The device an event reports about, for the kinds of event a hub reports.
std::optional<std::string> reportedDevice(const Event& event) {
  if (const auto* state = dynamic_cast<const events::HardwareState*>(&event)) return state->ID;
  if (const auto* metadata = dynamic_cast<const events::HardwareMetadata*>(&event)) {
    return metadata->ID;
  }
  if (const auto* ready = dynamic_cast<const events::DeviceReady*>(&event)) return ready->ID;
  if (const auto* source = dynamic_cast<const events::TriggerSource*>(&event)) {
    return source->TriggerValue("id");
  }
  return std::nullopt;
}

}  // namespace

void ForgottenDevices::Forget(const std::string& deviceID) {
  std::lock_guard lock(mu);
  ids.insert(deviceID);
}

bool ForgottenDevices::Contains(const std::string& deviceID) const {
  std::lock_guard lock(mu);
  return ids.contains(deviceID);
}

void ForgottenDevices::ReleaseAbsent(
    const std::function<bool(const std::string& deviceID)>& present) {
  std::lock_guard lock(mu);
  std::erase_if(ids, [&](const std::string& id) { return !present(id); });
}

bool ForgottenDevices::KeepsOut(const Event& event) const {
  std::lock_guard lock(mu);
  if (ids.empty()) return false;
  const std::optional<std::string> device = reportedDevice(event);
  return device && ids.contains(*device);
}

std::vector<EventPtr> ForgottenDevices::Reportable(const std::vector<EventPtr>& events) const {
  {
    std::lock_guard lock(mu);
    if (ids.empty()) return events;
  }
  std::vector<EventPtr> kept;
  kept.reserve(events.size());
  for (const EventPtr& event : events) {
    if (!KeepsOut(*event)) kept.push_back(event);
  }
  return kept;
}

EventPtr KeptOutLog(const std::string& deviceID) {
  return std::make_shared<const events::Log>(
      deviceID, std::string(events::LogInfo), "device_kept_out",
      "Forgotten: its hub's reports of it are left out until the hub reports it as a new device");
}

}  // namespace quorbel::hub
