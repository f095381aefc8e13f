#include "services/nanoleaf/panel.h"

#include <gtest/gtest.h>

namespace quorbel::nanoleaf {
namespace {

using std::chrono::milliseconds;

const platform::Clock::time_point kNow = platform::Clock::now();

device::State lit(std::optional<color::Color> colour, double intensity) {
  device::State state;
  state.Power = true;
  state.Intensity = intensity;
  state.Color = colour;
  return state;
}

device::State power(bool on) {
  device::State state;
  state.Power = on;
  return state;
}

device::State intensity(double value) {
  device::State state;
  state.Intensity = value;
  return state;
}

device::State colour(color::Color value) {
  device::State state;
  state.Color = value;
  return state;
}

color::Color rgb(double red, double green, double blue) {
  return color::Color{.RGB = color::RGB{red, green, blue}};
}

// A panel that has just been sent, with no resends due.
Panel sentPanel(RGBA bytes) {
  Panel panel;
  panel.ID = 0x1a2b;
  panel.On = bytes != RGBA{};
  panel.Intensity = 1;
  panel.ColorRGBA = bytes;
  return panel;
}

TEST(PanelApply, TurnsStatesIntoTheFourColourBytes) {
  struct Case {
    const char* name;
    device::State change;
    RGBA expected;
  };
  const Case cases[] = {
      {"white at half brightness without a colour", lit(std::nullopt, 0.5), {127, 127, 127, 255}},
      {"full red", lit(rgb(1, 0, 0), 1), {255, 0, 0, 255}},
      {"a hue-saturation colour",
       lit(color::Color{.HS = color::HueSat{120, 1}}, 1),
       {0, 255, 0, 255}},
      {"intensity above one holds at full", lit(rgb(1, 0.5, 0), 1.5), {255, 191, 0, 255}},
      {"negative intensity is dark", lit(rgb(1, 0, 0), -0.5), {0, 0, 0, 255}},
      {"the empty colour shows full white", lit(color::Color{}, 0.1), {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    Panel panel;
    panel.apply(c.change, kNow);
    EXPECT_EQ(panel.ColorRGBA, c.expected) << c.name;
    EXPECT_TRUE(panel.Stale) << c.name;
    EXPECT_EQ(panel.SlowUpdates, 3) << c.name;
    EXPECT_EQ(panel.TicksUntilSlowUpdate, 10) << c.name;
    EXPECT_EQ(panel.TransitionAt, kNow) << c.name;
  }
}

TEST(PanelApply, PowerAndIntensityPersistBetweenChanges) {
  Panel panel;
  panel.apply(power(true), kNow);
  // Intensity 0 until one is requested: lit, but dark.
  EXPECT_EQ(panel.ColorRGBA, (RGBA{0, 0, 0, 255}));
  panel.apply(intensity(1.0), kNow);
  EXPECT_EQ(panel.ColorRGBA, (RGBA{255, 255, 255, 255}));
  panel.apply(colour(rgb(0, 0, 1)), kNow);
  EXPECT_EQ(panel.ColorRGBA, (RGBA{0, 0, 255, 255}));
}

TEST(PanelApply, OffClearsALitPanelOnceAndAnUnchangedStateCostsNothing) {
  Panel panel = sentPanel({255, 0, 0, 255});
  panel.apply(power(false), kNow);
  EXPECT_EQ(panel.ColorRGBA, (RGBA{0, 0, 0, 0}));
  EXPECT_TRUE(panel.Stale);

  panel.Stale = false;
  panel.SlowUpdates = 1;
  panel.apply(power(false), kNow + milliseconds(500));
  EXPECT_FALSE(panel.Stale);
  EXPECT_EQ(panel.SlowUpdates, 1);
  EXPECT_EQ(panel.TransitionAt, kNow);

  Panel red = sentPanel({255, 0, 0, 255});
  red.apply(lit(rgb(1, 0, 0), 1), kNow + milliseconds(500));
  EXPECT_FALSE(red.Stale);
  EXPECT_EQ(red.TransitionAt, platform::Clock::time_point{});
}

TEST(PanelUpdate, TakesTheTransitionTimeEvenForTheSameBytes) {
  Panel panel = sentPanel({1, 2, 3, 255});
  panel.update({1, 2, 3, 255}, kNow);
  EXPECT_FALSE(panel.Stale);
  EXPECT_EQ(panel.TransitionAt, kNow);
}

TEST(PanelMessage, CarriesTheTransitionLeftInTenthsOfASecond) {
  struct Case {
    platform::Clock::duration left;
    std::uint16_t units;
  };
  const Case cases[] = {
      {milliseconds(0), 0},           {milliseconds(-300), 0},         {milliseconds(149), 1},
      {milliseconds(150), 2},         {milliseconds(249), 2},          {milliseconds(255), 3},
      {milliseconds(6540000), 65400}, {std::chrono::hours(10), 65400},
  };
  for (const Case& c : cases) {
    Panel panel = sentPanel({10, 20, 30, 255});
    panel.TransitionAt = kNow + c.left;
    const PanelRecord record = panel.message(kNow);
    EXPECT_EQ(record,
              (PanelRecord{0x1a, 0x2b, 10, 20, 30, 255, static_cast<std::uint8_t>(c.units >> 8),
                           static_cast<std::uint8_t>(c.units)}))
        << c.left.count();
  }
}

}  // namespace
}  // namespace quorbel::nanoleaf
