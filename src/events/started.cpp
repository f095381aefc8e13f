#include "events/started.h"

namespace quorbel::events {

std::string Started::EventDescription() const { return "Started()"; }

}  // namespace quorbel::events
