// The newest messages that services addressed to users (`Log`) and the newest failures of
// devices and hubs (`DeviceFailed`), kept in memory for GET "/events": a screen that shows what a
// pairing or a connection came to, or why a lamp does not answer, without reading the log.
//
// Internally locked: `Add` and `Newest` may run on any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"

namespace quorbel::httpapiv1 {

// Enough for what the last hour of a busy home says; a few hundred kilobytes at the most.
inline constexpr std::size_t kRecentEventsKept = 300;

struct RecentEvent {
  std::chrono::system_clock::time_point Time;  // when the server heard of it
  std::string ID;                              // the device or hub; empty when none
  std::string Level;                           // "info" or "error"
  std::string Code;                            // snake_case; "device_failed" for a failure
  std::string Message;
};

// The entry for a `Log` or a `DeviceFailed` event, heard at `time`; nothing for other events.
std::optional<RecentEvent> RecentEventOf(const Event& event,
                                         std::chrono::system_clock::time_point time);

class RecentEvents {
 public:
  explicit RecentEvents(std::size_t room = kRecentEventsKept) : room(room) {}

  // Beyond the room, the oldest entry goes.
  void Add(RecentEvent event);
  // At most `limit` entries, the newest first.
  std::vector<RecentEvent> Newest(std::size_t limit) const;

 private:
  const std::size_t room;
  mutable std::mutex mu;
  std::deque<RecentEvent> events;  // guarded by mu; oldest first
};

// {"time", "id", "level", "code", "message"}
nlohmann::json ToJson(const RecentEvent& event);

}  // namespace quorbel::httpapiv1
