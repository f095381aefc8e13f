// A network of the test program's own, for tests that need multicast: the process leaves the
// host's network for a new network namespace holding nothing but a loopback interface, which it
// brings up with multicast on and the multicast route (224.0.0.0/4) on it. Responders and browsers
// there hear each other and nothing of the host's network; the host's hear nothing of them.
//
// Only the calling thread moves, and what it starts afterwards (threads, child processes) is in
// the new network with it: call `EnterOwnNetwork` on the main thread before anything starts, as
// the global test environment that `OwnNetworkEnvironment` registers does. A server of the host
// (the tests' shared MariaDB) cannot be reached from there: start a PrivateServer inside.
//
// Needs the right to make namespaces (root, or CAP_SYS_ADMIN); without it the tests that require
// the network are skipped with the reason, or fail when CI=true.
#pragma once

#include <gtest/gtest.h>

#include "platform/result.h"

namespace quorbel::testsupport {

// Moves the calling thread into a new network namespace with a multicast loopback. Idempotent.
[[nodiscard]] Status EnterOwnNetwork();

// Enters the process's own network before the first test, on the main thread; a test program
// registers it once: testing::AddGlobalTestEnvironment(new OwnNetworkEnvironment).
class OwnNetworkEnvironment : public testing::Environment {
 public:
  void SetUp() override { (void)EnterOwnNetwork(); }
};

// For a test body or SetUp: whether the process entered its own network; when not, the test is
// skipped (or failed when CI=true) with the reason, and the caller returns at once.
bool RequireOwnNetwork();

}  // namespace quorbel::testsupport
