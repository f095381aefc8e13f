// The JSON texts of the WebSocket subscriptions. A "/subscribe-simple" message is built in two
// steps: `CollectChanged` picks the named records out of the snapshot under the owner's lock
// (sharing them, at the cost of the patches, not of the home), and `ChangedPatchJson` writes
// them afterwards, outside it. Stateless functions; any thread.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "bus/contracts.h"
#include "platform/uuid.h"
#include "services/uistate/data.h"

namespace quorbel::httpapiv1 {

// A "/subscribe" message: the JSON array of the patches, in order. Every element is a Patch.
std::string PatchListJson(std::span<const EventPtr> patches);

// The first "/subscribe-simple" message: four null maps and the whole snapshot under "full".
std::string FullChangedPatchJson(const uistate::Data& data);

// The entries named by a window's patches; null stands for a deleted entry or one `data` no
// longer holds. Later patches for the same key replace earlier ones.
struct ChangedEntries {
  std::map<std::string, std::shared_ptr<const uistate::Device>> Devices;
  std::map<platform::Uuid, std::shared_ptr<const uistate::Assignment>> Assignments;
  std::map<std::string, std::shared_ptr<const uistate::ScriptLines>> Scripts;
  std::map<platform::Uuid, std::shared_ptr<const script::Trigger>> Triggers;
};

ChangedEntries CollectChanged(std::span<const EventPtr> patches, const uistate::Data& data);

// A later "/subscribe-simple" message: four objects, no "full".
std::string ChangedPatchJson(const ChangedEntries& entries);

}  // namespace quorbel::httpapiv1
