// Every test of this program runs in a network of the program's own (support/own_network.h),
// entered before the first test starts anything.
#include "support/own_network.h"

namespace {

[[maybe_unused]] testing::Environment* const ownNetwork =
    testing::AddGlobalTestEnvironment(new quorbel::testsupport::OwnNetworkEnvironment);

}  // namespace
