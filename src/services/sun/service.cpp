#include "services/sun/service.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "events/started.h"
#include "events/sun_events.h"
#include "events/trigger_events.h"

namespace quorbel::sun {
namespace {

// Enough for a picture of the day, a tenth of a percent.
double rounded(double share) { return std::round(share * 1000) / 1000; }

std::shared_ptr<const events::SunDay> dayOf(const Sky& sky, Date date) {
  const Day day = sky.DayOf(date);
  auto event = std::make_shared<events::SunDay>();
  event->Latitude = sky.Where().Latitude;
  event->Longitude = sky.Where().Longitude;
  event->Elevation = sky.Where().Elevation;
  event->Date = date;
  event->Start = day.start;
  event->Dawn = day.Dawn;
  event->Sunrise = day.Sunrise;
  event->Noon = day.Noon;
  event->Sunset = day.Sunset;
  event->Dusk = day.Dusk;
  for (Time at = day.start; at < day.end; at += events::kDaylightStep) {
    event->Daylight.push_back(rounded(sky.Daylight(at)));
  }
  return event;
}

}  // namespace

Service::Service(std::shared_ptr<const Sky> sky, std::vector<std::string> missing)
    : sky(std::move(sky)), missing(std::move(missing)) {}

void Service::HandleEvent(EventBus* bus, const EventPtr& event) {
  if (As<events::Started>(event) && !sky) {
    bus->RunEvent(std::make_shared<events::Log>(
        "", "info", "sun_place_missing",
        fmt::format("Sun triggers and the adaptive white follow no sun until {} {} set (decimal "
                    "degrees, north and east positive).",
                    fmt::join(missing, " and "), missing.size() == 1 ? "is" : "are")));
    auto day = std::make_shared<events::SunDay>();
    day->Missing = missing;
    bus->RunEvent(std::move(day));
    return;
  }
  const auto* time = As<events::Time>(event);
  if (!sky || time == nullptr || !time->At) return;
  const Date today = LocalDate(*time->At);
  if (announced != today) {
    announced = today;
    bus->RunEvent(dayOf(*sky, today));
  }
  auto position = std::make_shared<events::SunPosition>();
  position->At = *time->At;
  position->Elevation = sky->Elevation(*time->At);
  position->Daylight = sky->Daylight(*time->At);
  bus->RunEvent(std::move(position));
}

std::shared_ptr<Service> NewService(std::shared_ptr<const Sky> sky,
                                    std::vector<std::string> missing) {
  return std::make_shared<Service>(std::move(sky), std::move(missing));
}

}  // namespace quorbel::sun
