#include "services/httpapiv1/messages.h"

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

template <typename Key, typename Record>
std::shared_ptr<const Record> recordOf(const uistate::Records<Key, Record>& records,
                                       const Key& key) {
  auto it = records.find(key);
  return it == records.end() ? nullptr : it->second;
}

std::string keyText(const std::string& key) { return key; }
std::string keyText(const platform::Uuid& key) { return key.String(); }

template <typename Key, typename Record>
nlohmann::json entriesJson(const std::map<Key, std::shared_ptr<const Record>>& entries) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, record] : entries) {
    object[keyText(key)] = record ? jsontools::Write(*record) : nlohmann::json(nullptr);
  }
  return object;
}

}  // namespace

std::string PatchListJson(std::span<const EventPtr> patches) {
  nlohmann::json list = nlohmann::json::array();
  for (const EventPtr& patch : patches) {
    list.push_back(ToJson(static_cast<const uistate::Patch&>(*patch)));
  }
  return list.dump();
}

std::string FullChangedPatchJson(const uistate::Data& data) {
  return R"({"devices":null,"assignments":null,"scripts":null,"triggers":null,"full":)" +
         ToJson(data).dump() + "}";
}

ChangedEntries CollectChanged(std::span<const EventPtr> patches, const uistate::Data& data) {
  ChangedEntries entries;
  for (const EventPtr& event : patches) {
    const auto& patch = static_cast<const uistate::Patch&>(*event);
    if (patch.Device) {
      const auto& id = patch.Device->ID;
      entries.Devices[id] = patch.Device->Delete ? nullptr : recordOf(data.Devices, id);
    }
    if (patch.Assignment) {
      const auto& id = patch.Assignment->ID;
      entries.Assignments[id] = patch.Assignment->Delete ? nullptr : recordOf(data.Assignments, id);
    }
    if (patch.Script) {
      const auto& name = patch.Script->Name;
      entries.Scripts[name] = patch.Script->Lines.empty() ? nullptr : recordOf(data.Scripts, name);
    }
    if (patch.Trigger) {
      const auto& id = patch.Trigger->ID;
      entries.Triggers[id] = patch.Trigger->Delete ? nullptr : recordOf(data.Triggers, id);
    }
  }
  return entries;
}

std::string ChangedPatchJson(const ChangedEntries& entries) {
  return R"({"devices":)" + entriesJson(entries.Devices).dump() + R"(,"assignments":)" +
         entriesJson(entries.Assignments).dump() + R"(,"scripts":)" +
         entriesJson(entries.Scripts).dump() + R"(,"triggers":)" +
         entriesJson(entries.Triggers).dump() + "}";
}

}  // namespace quorbel::httpapiv1
