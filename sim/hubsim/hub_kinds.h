// The kinds of simulated hub that quorbel4-hubsim can run.
#pragma once

#include <vector>

#include "sim/hubsim/command_line.h"

namespace quorbel::sim {

const std::vector<HubKind>& HubKinds();

}  // namespace quorbel::sim
