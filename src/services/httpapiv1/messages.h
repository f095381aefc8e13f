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

// The JSON texts of device records. A record does not change while anybody but its map holds it,
// and this holds every record it wrote, so a text stays right for as long as it is kept; one per
// device ID, replaced when a newer record of it is written. A newer record is written from the
// text of the one before, copying the members the two agree on (while an effect runs, only the
// desired state changes).
class DeviceTexts {
 public:
  // The JSON object members ("\"id\":{...}") of the records, in order; each written unless this
  // very record was written before. The lock is taken twice per call, not per device.
  std::vector<std::shared_ptr<const std::string>> Members(
      std::span<const std::shared_ptr<const uistate::Device>* const> devices);

 private:
  struct Written {
    // Held, so the address cannot be reused by another record while this names it (and the
    // record cannot be changed in place).
    std::shared_ptr<const uistate::Device> record;
    std::string text;
    // Where each member's value lies in `text` (offset, length), by uistate::DeviceMembers().
    std::vector<std::pair<std::size_t, std::size_t>> values;
  };

  static std::shared_ptr<const Written> write(const std::shared_ptr<const uistate::Device>& device,
                                              const std::shared_ptr<const Written>& before);

  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<std::string, std::shared_ptr<const Written>> entries;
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
  std::map<std::string, std::shared_ptr<const uistate::SunSettings>> Settings;
};

ChangedEntries CollectChanged(std::span<const EventPtr> patches, const uistate::Data& data);

// A later "/subscribe-simple" message: an object per map, no "full". With no entries, the
// message that tells a quiet client its subscription is alive.
std::string ChangedPatchJson(const ChangedEntries& entries, DeviceTexts& texts);

}  // namespace quorbel::httpapiv1
