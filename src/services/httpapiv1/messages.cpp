#include "services/httpapiv1/messages.h"

#include <string_view>
#include <utility>
#include <vector>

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

std::string memberKey(const std::string& id) { return nlohmann::json(id).dump() + ":"; }

// `before`, the JSON object of the devices by ID in the map's order (nlohmann's, for the same
// keys), then `after`, in one string sized once: a home's worth of text grown by doubling, or
// joined with operator+, would be copied over and over.
template <typename Devices>
std::string withDevicesJson(std::string_view before, const Devices& devices, DeviceTexts& texts,
                            std::string_view after) {
  std::vector<const std::shared_ptr<const uistate::Device>*> records;
  records.reserve(devices.size());
  for (const auto& entry : devices) {
    if (entry.second) records.push_back(&entry.second);
  }
  const auto members = texts.Members(records);
  std::size_t size = before.size() + after.size() + 2;
  for (const auto& member : members) size += member->size() + 1;
  std::string text;
  text.reserve(size);
  text += before;
  text += '{';
  auto member = members.begin();
  for (const auto& [id, record] : devices) {
    if (text.back() != '{') text += ',';
    if (record) {
      text += **member++;
    } else {
      text += memberKey(id) + "null";
    }
  }
  text += '}';
  text += after;
  return text;
}

}  // namespace

std::vector<std::shared_ptr<const std::string>> DeviceTexts::Members(
    std::span<const std::shared_ptr<const uistate::Device>* const> devices) {
  std::vector<std::shared_ptr<const std::string>> members(devices.size());
  std::vector<std::pair<std::size_t, Entry>> unwritten;  // with the entry of the record before
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto& device = *devices[i];
      auto found = entries.find(device->ID);
      if (found == entries.end()) {
        unwritten.emplace_back(i, Entry{});
      } else if (found->second.record == device) {
        members[i] = found->second.text;
      } else {
        unwritten.emplace_back(i, found->second);
      }
    }
  }
  if (unwritten.empty()) return members;
  for (auto& [i, entry] : unwritten) {
    entry = write(*devices[i], entry);
    members[i] = entry.text;
  }
  std::lock_guard lock(mu);
  for (auto& [i, entry] : unwritten) entries.insert_or_assign((*devices[i])->ID, std::move(entry));
  return members;
}

DeviceTexts::Entry DeviceTexts::write(const std::shared_ptr<const uistate::Device>& device,
                                      const Entry& before) {
  const auto layout = uistate::DeviceMembers();
  auto texts = std::make_shared<MemberTexts>(layout.size());
  std::string key = memberKey(device->ID);
  std::size_t size = key.size() + 2;
  for (std::size_t m = 0; m < layout.size(); ++m) {
    auto& member = (*texts)[m];
    if (before.record && layout[m].Same(*before.record, *device)) {
      member = (*before.members)[m];
    } else {
      member = std::make_shared<const std::string>(layout[m].Write(*device).dump());
    }
    size += layout[m].Key.size() + member->size() + 4;
  }
  std::string text;
  text.reserve(size);
  text += key;
  text += '{';
  for (std::size_t m = 0; m < layout.size(); ++m) {
    if (m > 0) text += ',';
    text += '"';
    text += layout[m].Key;
    text += "\":";
    text += *(*texts)[m];
  }
  text += '}';
  return Entry{device, std::make_shared<const std::string>(std::move(text)), std::move(texts)};
}

std::string PatchListJson(std::span<const EventPtr> patches) {
  nlohmann::json list = nlohmann::json::array();
  for (const EventPtr& patch : patches) {
    list.push_back(ToJson(static_cast<const uistate::Patch&>(*patch)));
  }
  return list.dump();
}

namespace {

// The snapshot between two texts; its keys in nlohmann's sorted order. The other maps are small
// and written the usual way.
std::string withSnapshotJson(std::string_view before, const uistate::Data& data, DeviceTexts& texts,
                             std::string_view after) {
  const nlohmann::json others = uistate::ToJson(uistate::Data{.Assignments = data.Assignments,
                                                              .Scripts = data.Scripts,
                                                              .Triggers = data.Triggers,
                                                              .Hubs = data.Hubs,
                                                              .Variables = data.Variables});
  return withDevicesJson(std::string(before) + R"({"assignments":)" +
                             others.at("assignments").dump() + R"(,"devices":)",
                         data.Devices, texts,
                         R"(,"hubs":)" + others.at("hubs").dump() + R"(,"scripts":)" +
                             others.at("scripts").dump() + R"(,"triggers":)" +
                             others.at("triggers").dump() + R"(,"variables":)" +
                             others.at("variables").dump() + "}" + std::string(after));
}

}  // namespace

std::string SnapshotJson(const uistate::Data& data, DeviceTexts& texts) {
  return withSnapshotJson("", data, texts, "");
}

std::string FullChangedPatchJson(const uistate::Data& data, DeviceTexts& texts) {
  return withSnapshotJson(
      R"({"devices":null,"assignments":null,"scripts":null,"triggers":null,"hubs":null,"variables":null,"full":)",
      data, texts, "}");
}

namespace {

// Names the entry: null when it is deleted or the snapshot no longer holds it.
template <typename Key, typename Record>
void note(std::map<Key, std::shared_ptr<const Record>>& entries, const Key& key, bool deleted,
          const uistate::Records<Key, Record>& records) {
  entries[key] = deleted ? nullptr : recordOf(records, key);
}

}  // namespace

ChangedEntries CollectChanged(std::span<const EventPtr> patches, const uistate::Data& data) {
  ChangedEntries entries;
  for (const EventPtr& event : patches) {
    const auto& patch = static_cast<const uistate::Patch&>(*event);
    if (const auto& device = patch.Device) {
      note(entries.Devices, device->ID, device->Delete, data.Devices);
    }
    if (const auto& assignment = patch.Assignment) {
      note(entries.Assignments, assignment->ID, assignment->Delete, data.Assignments);
    }
    if (const auto& stored = patch.Script) {
      note(entries.Scripts, stored->Name, script::LinesOf(stored->Lines).empty(), data.Scripts);
    }
    if (const auto& trigger = patch.Trigger) {
      note(entries.Triggers, trigger->ID, trigger->Delete, data.Triggers);
    }
    if (const auto& run = patch.TriggerRun) note(entries.Triggers, run->ID, false, data.Triggers);
    if (const auto& hub = patch.Hub) note(entries.Hubs, hub->ID, hub->Delete, data.Hubs);
    // A scope without variables left is gone from the snapshot, so it is written as null.
    if (const auto& variable = patch.Variable) {
      note(entries.Variables, variable->Scope, false, data.Variables);
    }
  }
  return entries;
}

std::string ChangedPatchJson(const ChangedEntries& entries, DeviceTexts& texts) {
  return withDevicesJson(R"({"devices":)", entries.Devices, texts,
                         R"(,"assignments":)" + entriesJson(entries.Assignments).dump() +
                             R"(,"scripts":)" + entriesJson(entries.Scripts).dump() +
                             R"(,"triggers":)" + entriesJson(entries.Triggers).dump() +
                             R"(,"hubs":)" + entriesJson(entries.Hubs).dump() + R"(,"variables":)" +
                             entriesJson(entries.Variables).dump() + "}");
}

}  // namespace quorbel::httpapiv1
