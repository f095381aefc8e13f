// The sun service: at each minute of the clock (`Time`) it tells where the sun stands over the
// home (`SunPosition`), and at the first minute and on each new local date the day the sun makes
// there (`SunDay`). Without a place it says once, at the start, which settings are missing, and
// stays quiet after.
//
// A queued service: its handler runs on its bus worker only, so its fields need no lock; the sky
// is read through its own. The sky must outlive the service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/contracts.h"
#include "services/sun/sky.h"

namespace quorbel::sun {

class Service final : public quorbel::Service {
 public:
  // `sky` null: no place, and `missing` names the settings that would give one.
  Service(std::shared_ptr<const Sky> sky, std::vector<std::string> missing);

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;

 private:
  // Constant after construction.
  const std::shared_ptr<const Sky> sky;
  const std::vector<std::string> missing;

  // Worker only: the date of the last SunDay sent.
  std::optional<Date> announced;
};

std::shared_ptr<Service> NewService(std::shared_ptr<const Sky> sky,
                                    std::vector<std::string> missing);

}  // namespace quorbel::sun
