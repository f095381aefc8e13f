#include "events/device_events.h"

#include <fmt/format.h>

#include "internal/formattools/formattools.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::events {

using jsontools::ReadObject;

std::string AliasAdded::EventDescription() const {
  return fmt::format("AliasAdded(id={}, alias={})", ID, Alias);
}

std::string AliasRemoved::EventDescription() const {
  return fmt::format("AliasRemoved(id={}, alias={})", ID, Alias);
}

std::string DeviceAccepted::EventDescription() const {
  return fmt::format("DeviceAccepted(id:{}, apiKey:{})", ID, formattools::Asterisks(APIKey));
}

std::string DeviceConnected::EventDescription() const {
  return fmt::format("DeviceConnected(prefix:{})", Prefix);
}

std::string DeviceFailed::EventDescription() const {
  return fmt::format("DeviceFailed(id:{}, err:{})", ID, Error);
}

std::string HubStatus::EventDescription() const {
  return fmt::format("HubStatus(id:{}, state:{})", ID, State);
}

std::string HubsDiscovered::EventDescription() const {
  return fmt::format("HubsDiscovered({} hubs)", Hubs.size());
}

std::string HubFoundElsewhere::EventDescription() const {
  return fmt::format("HubFoundElsewhere(id:{}, address:{})", ID, Address);
}

std::string HubMoved::EventDescription() const {
  return fmt::format("HubMoved(from:{}, to:{})", From, To);
}

nlohmann::json ToJson(const DiscoveredHub& hub) {
  return {{"kind", hub.Kind}, {"id", hub.ID},       {"address", hub.Address},
          {"name", hub.Name}, {"hubId", hub.HubID}, {"paired", hub.Paired}};
}

std::string HubAreas::EventDescription() const {
  return fmt::format("HubAreas(id:{}, areas:{})", ID, Areas.size());
}

std::string DeviceForgotten::EventDescription() const {
  return fmt::format("DeviceForgotten(id:{})", ID);
}

bool DeviceForgotten::Covers(std::string_view id) const {
  if (!id.starts_with(ID)) return false;
  return id.size() == ID.size() || id[ID.size()] == ':';
}

std::string DeviceReady::EventDescription() const { return fmt::format("DeviceReady(id:{})", ID); }

std::string Log::EventDescription() const {
  return fmt::format("Log(id:{} level:{} code:{} :: {})", ID, Level, Code, Message);
}

nlohmann::json ToJson(const DeviceAccepted& event) {
  return jsontools::WriteObject("id", event.ID, "apiKey", event.APIKey, "extras", event.Extras);
}

Status FromJson(const nlohmann::json& json, DeviceAccepted& event) {
  return ReadObject(json, "id", event.ID, "apiKey", event.APIKey, "extras", event.Extras);
}

nlohmann::json ToJson(const DeviceConnected& event) { return {{"prefix", event.Prefix}}; }

Status FromJson(const nlohmann::json& json, DeviceConnected& event) {
  return ReadObject(json, "prefix", event.Prefix);
}

nlohmann::json ToJson(const DeviceFailed& event) {
  return {{"id", event.ID}, {"error", event.Error}};
}

Status FromJson(const nlohmann::json& json, DeviceFailed& event) {
  return ReadObject(json, "id", event.ID, "error", event.Error);
}

nlohmann::json ToJson(const DeviceForgotten& event) { return {{"id", event.ID}}; }

Status FromJson(const nlohmann::json& json, DeviceForgotten& event) {
  return ReadObject(json, "id", event.ID);
}

nlohmann::json ToJson(const DeviceReady& event) { return {{"id", event.ID}}; }

Status FromJson(const nlohmann::json& json, DeviceReady& event) {
  return ReadObject(json, "id", event.ID);
}

nlohmann::json ToJson(const Log& event) {
  return jsontools::WriteObject("id", jsontools::OmitEmpty(event.ID), "level", event.Level, "code",
                                event.Code, "message", event.Message);
}

Status FromJson(const nlohmann::json& json, Log& event) {
  return ReadObject(json, "id", event.ID, "level", event.Level, "code", event.Code, "message",
                    event.Message);
}

}  // namespace quorbel::events
