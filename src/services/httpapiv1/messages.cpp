#include "services/httpapiv1/messages.h"

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"
#include "internal/jsontools/json_text.h"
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

std::string memberKey(const std::string& id) {
  std::string key;
  jsontools::AppendJson(key, id);
  key += ':';
  return key;
}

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
  // Entries are never erased and the map's nodes stay where they are, so the slots hold from one
  // lock to the next; each comes with what it held before.
  struct Unwritten {
    std::size_t index;
    std::shared_ptr<const Written>* slot;
    std::shared_ptr<const Written> written;
  };
  std::vector<Unwritten> unwritten;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto& device = *devices[i];
      auto& slot = entries[device->ID];
      if (slot && slot->record == device) {
        members[i] = std::shared_ptr<const std::string>(slot, &slot->text);
      } else {
        unwritten.push_back({i, &slot, slot});
      }
    }
  }
  if (unwritten.empty()) return members;
  for (Unwritten& entry : unwritten) {
    entry.written = write(*devices[entry.index], entry.written);
    members[entry.index] = std::shared_ptr<const std::string>(entry.written, &entry.written->text);
  }
  std::lock_guard lock(mu);
  for (Unwritten& entry : unwritten) *entry.slot = std::move(entry.written);
  return members;
}

std::shared_ptr<const DeviceTexts::Written> DeviceTexts::write(
    const std::shared_ptr<const uistate::Device>& device,
    const std::shared_ptr<const Written>& before) {
  const auto layout = uistate::DeviceMembers();
  auto written = std::make_shared<Written>();
  written->record = device;
  written->values.resize(layout.size());
  std::string& text = written->text;
  text.reserve(before ? before->text.size() + 64 : 1024);
  jsontools::AppendJson(text, device->ID);
  text += ":{";
  for (std::size_t m = 0; m < layout.size(); ++m) {
    if (m > 0) text += ',';
    text += '"';
    text += layout[m].Key;
    text += "\":";
    const std::size_t start = text.size();
    if (before && layout[m].Same(*before->record, *device)) {
      const auto [offset, length] = before->values[m];
      text.append(before->text, offset, length);
    } else {
      layout[m].Append(text, *device);
    }
    written->values[m] = {start, text.size() - start};
  }
  text += '}';
  return written;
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
                                                              .Variables = data.Variables,
                                                              .Settings = data.Settings});
  return withDevicesJson(std::string(before) + R"({"assignments":)" +
                             others.at("assignments").dump() + R"(,"devices":)",
                         data.Devices, texts,
                         R"(,"hubs":)" + others.at("hubs").dump() + R"(,"scripts":)" +
                             others.at("scripts").dump() + R"(,"settings":)" +
                             others.at("settings").dump() + R"(,"triggers":)" +
                             others.at("triggers").dump() + R"(,"variables":)" +
                             others.at("variables").dump() + "}" + std::string(after));
}

}  // namespace

std::string SnapshotJson(const uistate::Data& data, DeviceTexts& texts) {
  return withSnapshotJson("", data, texts, "");
}

std::string FullChangedPatchJson(const uistate::Data& data, DeviceTexts& texts) {
  return withSnapshotJson(
      R"({"devices":null,"assignments":null,"scripts":null,"triggers":null,"hubs":null,"variables":null,"settings":null,"full":)",
      data, texts, "}");
}

namespace {

// Names the entry: null when it is deleted or the snapshot no longer holds it. The log hands the
// entries of an effect's step in the order of their keys, so most go in at the end, unsearched.
template <typename Key, typename Record>
void note(std::map<Key, std::shared_ptr<const Record>>& entries, const Key& key, bool deleted,
          const uistate::Records<Key, Record>& records) {
  std::shared_ptr<const Record> record = deleted ? nullptr : recordOf(records, key);
  if (entries.empty() || std::prev(entries.end())->first < key) {
    entries.emplace_hint(entries.end(), key, std::move(record));
  } else {
    entries[key] = std::move(record);
  }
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
    if (const auto& schedule = patch.TriggerSchedule) {
      note(entries.Triggers, schedule->ID, false, data.Triggers);
    }
    if (patch.Sun) {
      note(entries.Settings, std::string(uistate::kSunSettings), false, data.Settings);
    }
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
                             entriesJson(entries.Variables).dump() + R"(,"settings":)" +
                             entriesJson(entries.Settings).dump() + "}");
}

}  // namespace quorbel::httpapiv1
