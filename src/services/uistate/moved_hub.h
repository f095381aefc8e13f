// The patches by which the UI state follows a hub that moved to another address: its devices
// (reports, names, aliases, sensors and all), its entry, and the assignments, scripts, triggers
// and variable scopes that name it take the hub's new ID, in the order the devices had.
//
// Stateless functions over a snapshot the caller holds; any thread.
#pragma once

#include <vector>

#include "services/uistate/data.h"
#include "services/uistate/patch.h"

namespace quorbel::events {
struct HubMoved;
}

namespace quorbel::uistate {

void AddMovedHubPatches(std::vector<Patch>& patches, const events::HubMoved& moved,
                        const Data& data);

}  // namespace quorbel::uistate
