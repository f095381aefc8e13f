#include "events/trigger_events.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/jsontools/round_trip.h"

namespace quorbel::events {
namespace {

ButtonPressed swipe() {
  ButtonPressed event("nanoleaf:h:2", "Touch");
  event.SwipedID = "nanoleaf:h:1";
  return event;
}

TEST(TriggerEvents, Descriptions) {
  struct Case {
    const Event& event;
    const char* text;
  };
  const Case cases[] = {
      {ButtonPressed("hue:b:1", "initial_press"), "ButtonPressed(name=initial_press, id=hue:b:1)"},
      {swipe(), "ButtonPressed(name=Touch, swipe=nanoleaf:h:1->nanoleaf:h:2)"},
      {MotionSensed("hue:b:m", 3.456), "MotionSensed(id=hue:b:m, secondsSince=3.46)"},
      {TemperatureChanged("hue:b:t", 21.5), "TemperatureChanged(id=hue:b:t, temperature=21.50)"},
      {Time(7, 5), "Time(07:05)"},
      {Time(23, 59), "Time(23:59)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.EventDescription(), c.text);
  EXPECT_EQ(Time(0, 0).VerboseKey(), "time");
}

TEST(TriggerEvents, KindsAndValues) {
  using Value = std::optional<std::string>;
  struct Case {
    const TriggerSource& event;
    const char* key;
    Value value;
  };
  const ButtonPressed press("hue:b:1", "initial_press");
  const ButtonPressed swiped = swipe();
  const MotionSensed motion("hue:b:m", 3.25);
  const TemperatureChanged temperature("hue:b:t", 21.456);
  const Case cases[] = {
      {press, "id", "hue:b:1"},
      {press, "name", "initial_press"},
      {press, "swipedId", std::nullopt},
      {press, "swipedFromId", std::nullopt},
      {swiped, "swipedId", "nanoleaf:h:1"},
      {swiped, "swipedFromId", "nanoleaf:h:1"},
      {swiped, "ID", std::nullopt},
      {motion, "id", "hue:b:m"},
      {motion, "secondsSince", "3.2"},
      {motion, "temperature", std::nullopt},
      {temperature, "temperature", "21.46"},
      {temperature, "id", "hue:b:t"},
      {temperature, "name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.TriggerValue(c.key), c.value) << c.key;
  EXPECT_EQ(press.TriggerKind(), "ButtonPressed:initial_press");
  EXPECT_EQ(motion.TriggerKind(), "MotionSensed");
  EXPECT_EQ(temperature.TriggerKind(), "TemperatureChanged");
}

TEST(TriggerEvents, ButtonJsonLeavesOutAnEmptySwipe) {
  jsontest::ExpectJsonRoundTrip(ButtonPressed("hue:b:1", "initial_press"),
                                R"({"id": "hue:b:1", "name": "initial_press"})");
  jsontest::ExpectJsonRoundTrip(
      swipe(), R"({"id": "nanoleaf:h:2", "swipedId": "nanoleaf:h:1", "name": "Touch"})");
}

}  // namespace
}  // namespace quorbel::events
