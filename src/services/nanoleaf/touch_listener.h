// The touch listener of one bridge run: it subscribes to the controller's touch events, naming a
// UDP port of its own, and turns every touch (and every swipe from one panel to another) into a
// `ButtonPressed` event named "Touch". A touched panel is then quiet for a second. A failed
// socket, subscription or read, or a subscription that the controller ends, is followed by a
// three-second pause and a fresh socket and subscription; the cooldowns survive that.
//
// Runs on the thread that calls it until the context ends (noticed within a second), and reads
// the bridge only through its thread-safe operations.
#pragma once

#include "platform/context.h"

namespace quorbel {
class EventBus;
}

namespace quorbel::nanoleaf {

class Bridge;

void runTouchListener(Bridge& bridge, const platform::Context& context, EventBus& bus);

}  // namespace quorbel::nanoleaf
