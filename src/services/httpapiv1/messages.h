// The JSON texts of the WebSocket subscriptions. A "/subscribe-simple" message is built in two
// steps: `CollectChanged` picks the named records out of the snapshot under the owner's lock
// (sharing them, at the cost of the patches, not of the home), and `ChangedPatchJson` writes
// them afterwards, outside it. Device records are written through a `DeviceTexts`, which keeps
// each record's text while the snapshot holds that record, so subscribers and GET "/state" that
// read the same version write every device once between them. The functions are stateless and
// `DeviceTexts` is internally locked: any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/contracts.h"
#include "platform/uuid.h"
#include "services/uistate/data.h"

namespace quorbel::httpapiv1 {

// The JSON texts of device records. Records never change, so a text stays right for as long as
// its record lives; one entry per device ID, replaced when a newer record of it is written. A
// newer record is written from the texts of the members it shares with the one before (while an
// effect runs, only the desired state changes).
class DeviceTexts {
 public:
  // The JSON object members ("\"id\":{...}") of the records, in order; each written unless this
  // very record was written before. The lock is taken twice per call, not per device.
  std::vector<std::shared_ptr<const std::string>> Members(
      std::span<const std::shared_ptr<const uistate::Device>* const> devices);

 private:
  // One text per uistate::DeviceMembers() entry, shared by the versions of a record that agree
  // on the member.
  using MemberTexts = std::vector<std::shared_ptr<const std::string>>;

  struct Entry {
    // Held, so the address cannot be reused by another record while the entry names it.
    std::shared_ptr<const uistate::Device> record;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const MemberTexts> members;
  };

  static Entry write(const std::shared_ptr<const uistate::Device>& device, const Entry& before);

  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<std::string, Entry> entries;
};

// A "/subscribe" message: the JSON array of the patches, in order. Every element is a Patch.
std::string PatchListJson(std::span<const EventPtr> patches);

// The JSON of the whole snapshot: the text of uistate::ToJson(data).dump().
std::string SnapshotJson(const uistate::Data& data, DeviceTexts& texts);

// The first "/subscribe-simple" message: the maps null and the whole snapshot under "full".
std::string FullChangedPatchJson(const uistate::Data& data, DeviceTexts& texts);

// The entries named by a window's patches; null stands for a deleted entry or one `data` no
// longer holds. Later patches for the same key replace earlier ones.
struct ChangedEntries {
  std::map<std::string, std::shared_ptr<const uistate::Device>> Devices;
  std::map<platform::Uuid, std::shared_ptr<const uistate::Assignment>> Assignments;
  std::map<std::string, std::shared_ptr<const uistate::ScriptLines>> Scripts;
  std::map<platform::Uuid, std::shared_ptr<const uistate::TriggerRecord>> Triggers;
  std::map<std::string, std::shared_ptr<const uistate::Hub>> Hubs;
  std::map<std::string, std::shared_ptr<const uistate::VariableScope>> Variables;
};

ChangedEntries CollectChanged(std::span<const EventPtr> patches, const uistate::Data& data);

// A later "/subscribe-simple" message: an object per map, no "full". With no entries, the
// message that tells a quiet client its subscription is alive.
std::string ChangedPatchJson(const ChangedEntries& entries, DeviceTexts& texts);

}  // namespace quorbel::httpapiv1
