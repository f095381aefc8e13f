// What a WebSocket session writes and when. The session calls its feed on the session's own
// strand whenever the feed woke it, a timer the feed asked for fired or a write finished, and does
// what the returned `Step` says. A feed is used on that one strand only.
#pragma once

#include <memory>
#include <string>

#include "platform/context.h"

namespace quorbel::platform::httpserver {

class WebSocketFeed {
 public:
  struct Step {
    enum class Kind { Idle, Write, WaitUntil, Close };
    Kind kind = Kind::Idle;
    std::shared_ptr<const std::string> message;  // Write: one text message
    Clock::time_point until;                     // WaitUntil: call Next again then
  };

  virtual ~WebSocketFeed() = default;
  virtual Step Next(Clock::time_point now) = 0;
  // The message of the last Write step went out completely at `now`.
  virtual void Written(Clock::time_point now) = 0;
};

}  // namespace quorbel::platform::httpserver
