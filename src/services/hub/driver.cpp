#include "services/hub/driver.h"

#include "bus/contracts.h"
#include "events/device_events.h"

namespace quorbel::hub {

std::optional<Clock::time_point> Connection::LastAnswer() const {
  const Clock::rep at = lastAnswer.load(std::memory_order_relaxed);
  if (at == kNever) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

void Connection::Answered() const {
  lastAnswer.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::string Driver::ProblemOf(const Error& error) const {
  return std::string(error.Is(ErrIncorrectToken) ? events::kHubRefused : events::kHubRunFailed);
}

}  // namespace quorbel::hub
