// The kinds of simulated hub that quorbel4-hubsim can run, and how each one starts.
#pragma once

#include <memory>
#include <vector>

#include "platform/hub_address.h"
#include "platform/result.h"
#include "sim/hubsim/command_line.h"

namespace quorbel::sim {

const std::vector<HubKind>& HubKinds();

// One per kind (hue_hub.cpp, nanoleaf_hub.cpp, tradfri_hub.cpp).
[[nodiscard]] Result<std::unique_ptr<RunningHub>> StartHueHub(const platform::HubAddress& address,
                                                              const HubStart& how);
[[nodiscard]] Result<std::unique_ptr<RunningHub>> StartNanoleafHub(
    const platform::HubAddress& address, const HubStart& how);
[[nodiscard]] Result<std::unique_ptr<RunningHub>> StartTradfriHub(
    const platform::HubAddress& address, const HubStart& how);

}  // namespace quorbel::sim
