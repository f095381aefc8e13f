// The devices of one hub that a person forgot while the hub stays connected. The hub goes on
// reporting them, but those reports stay out until the hub reports the device as a new one: a
// device counts as new once the hub has been seen without it.
//
// Thread safety: every operation may be called from any thread (one lock, held for a moment).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/contracts.h"

namespace quorbel::hub {

class ForgottenDevices {
 public:
  void Forget(const std::string& deviceID);
  bool Contains(const std::string& deviceID) const;
  // Lets the forgotten devices the hub no longer has come back as new ones later.
  void ReleaseAbsent(const std::function<bool(const std::string& deviceID)>& present);

  // Whether an event is a report about a forgotten device, which is left out.
  bool KeepsOut(const Event& event) const;
  // The events that are not, in their order.
  std::vector<EventPtr> Reportable(const std::vector<EventPtr>& events) const;

 private:
  mutable std::mutex mu;
  // Guarded by mu.
  std::set<std::string> ids;
};

// The event that tells that a device was forgotten and is kept out: a Log of the device.
EventPtr KeptOutLog(const std::string& deviceID);

}  // namespace quorbel::hub
