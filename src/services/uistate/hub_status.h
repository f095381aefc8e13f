// The hub entries of the UI state: how pairing, connecting and the drivers' reports move a hub
// between "paired", "connecting", "connected" and "failed", and keep its last error and its last
// log message. Credentials never reach an entry.
//
// Stateless functions over a snapshot the caller holds; any thread.
#pragma once

#include <vector>

#include "bus/contracts.h"
#include "services/uistate/data.h"
#include "services/uistate/patch.h"

namespace quorbel::uistate {

// Appends a hub patch for each hub entry of `data` that the event changes:
// - DeviceAccepted: the hub is "paired" (an entry made if needed);
// - DeviceConnected: the hub of that prefix is "connected" (an entry made if needed);
// - DeviceFailed for a hub: "failed", with the error text;
// - HubStatus: the state its hub service says ("connected", "unreachable" since a time, "refused",
//   "failed"), with its detail as the error;
// - Log for a hub: its message becomes the last log message;
// - HubFoundElsewhere: the address the hub announces itself at now;
// - a fresh HardwareState from the hub or a device behind it (an ID that continues the hub's with
//   ":"): the hub answers, so it is "connected";
// - HubAreas: the hub's entertainment areas and whether it can stream to them;
// - DeviceForgotten: the hubs it covers go.
// Events about devices behind a hub change no entry otherwise; what they say stays in the log.
void AddHubPatches(std::vector<Patch>& patches, const EventPtr& event, const Data& data);

// ConnectDevice: the hub is "connecting" (an entry made if needed).
void AddHubPatches(std::vector<Patch>& patches, const CommandPtr& command, const Data& data);

}  // namespace quorbel::uistate
