// `Started`: announced once, after every service has joined the bus; services that need the bus
// outside their handlers or start background work take it from here. Immutable; any thread.
#pragma once

#include <string>

#include "bus/contracts.h"

namespace quorbel::events {

struct Started final : Event {
  std::string EventDescription() const override;
};

}  // namespace quorbel::events
