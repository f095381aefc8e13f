#include "services/httpapiv1/recent_events.h"

#include <algorithm>
#include <utility>

#include "events/device_events.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::httpapiv1 {

std::optional<RecentEvent> RecentEventOf(const Event& event,
                                         std::chrono::system_clock::time_point time) {
  if (const auto* log = dynamic_cast<const events::Log*>(&event)) {
    return RecentEvent{time, log->ID, log->Level, log->Code, log->Message};
  }
  if (const auto* failed = dynamic_cast<const events::DeviceFailed*>(&event)) {
    return RecentEvent{time, failed->ID, std::string(events::LogError), "device_failed",
                       failed->Error};
  }
  return std::nullopt;
}

void RecentEvents::Add(RecentEvent event) {
  std::lock_guard lock(mu);
  events.push_back(std::move(event));
  while (events.size() > room) events.pop_front();
}

std::vector<RecentEvent> RecentEvents::Newest(std::size_t limit) const {
  std::lock_guard lock(mu);
  const std::size_t count = std::min(limit, events.size());
  return {events.rbegin(), events.rbegin() + static_cast<std::ptrdiff_t>(count)};
}

nlohmann::json ToJson(const RecentEvent& event) {
  return jsontools::WriteObject("time", event.Time, "id", event.ID, "level", event.Level, "code",
                                event.Code, "message", event.Message);
}

}  // namespace quorbel::httpapiv1
