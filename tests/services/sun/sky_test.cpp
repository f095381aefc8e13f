#include "services/sun/sky.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "services/sun/sun_time.h"
#include "support/local_time.h"

namespace quorbel::sun {
namespace {

using namespace std::chrono_literals;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

using testsupport::TimeZone;

Date dateOf(int y, unsigned m, unsigned d) { return Date{year(y), month(m), day(d)}; }

// "HH:MM:SS" on the local date, as a wall clock there shows it.
Time localTime(const Date& date, const char* clock) {
  return testsupport::LocalTime(static_cast<int>(date.year()),
                                static_cast<int>(static_cast<unsigned>(date.month())),
                                static_cast<int>(static_cast<unsigned>(date.day())), clock);
}

// The reference times come from NOAA's solar calculator equations (NOAA Global Monitoring
// Laboratory, after Meeus' Astronomical Algorithms), evaluated at each event's own moment:
// sunrise and sunset at a zenith of 90.833°, civil dawn and dusk at 96°. A missing time is an
// event the date does not have.
struct PublishedDay {
  const char* place;
  Place where;
  const char* zone;
  Date date;
  const char* dawn;
  const char* sunrise;
  const char* sunset;
  const char* dusk;
};

const PublishedDay kPublished[] = {
    {"Honolulu, tropics west of Greenwich",
     {21.3069, -157.8583, 0},
     "Pacific/Honolulu",
     dateOf(2024, 6, 21),
     "05:25:37",
     "05:50:29",
     "19:16:24",
     "19:41:15"},
    {"Singapore, by the equator",
     {1.3521, 103.8198, 0},
     "Asia/Singapore",
     dateOf(2024, 12, 21),
     "06:38:57",
     "07:01:29",
     "19:04:18",
     "19:26:50"},
    {"Berlin, midsummer",
     {52.52, 13.405, 0},
     "Europe/Berlin",
     dateOf(2024, 6, 21),
     "03:52:56",
     "04:43:10",
     "21:33:23",
     "22:23:37"},
    {"Berlin, clocks go forward (23 hours)",
     {52.52, 13.405, 0},
     "Europe/Berlin",
     dateOf(2024, 3, 31),
     "06:07:34",
     "06:42:13",
     "19:39:38",
     "20:14:26"},
    {"Berlin, clocks go back (25 hours)",
     {52.52, 13.405, 0},
     "Europe/Berlin",
     dateOf(2024, 10, 27),
     "06:18:34",
     "06:54:09",
     "16:45:23",
     "17:20:55"},
    {"Tromsø, polar day",
     {69.6492, 18.9553, 0},
     "Europe/Oslo",
     dateOf(2024, 6, 21),
     nullptr,
     nullptr,
     nullptr,
     nullptr},
    {"Tromsø, polar night with civil twilight at noon",
     {69.6492, 18.9553, 0},
     "Europe/Oslo",
     dateOf(2024, 12, 21),
     "09:31:30",
     nullptr,
     nullptr,
     "13:53:26"},
};

TEST(SkyTest, EventsAreWithinAMinuteOfThePublishedTimes) {
  for (const PublishedDay& published : kPublished) {
    SCOPED_TRACE(published.place);
    TimeZone zone(published.zone);
    const Sky sky(published.where);
    const Day day = sky.DayOf(published.date);
    auto expect = [&](const char* name, const std::optional<Time>& computed, const char* clock) {
      SCOPED_TRACE(name);
      if (clock == nullptr) {
        EXPECT_FALSE(computed.has_value());
        return;
      }
      ASSERT_TRUE(computed.has_value());
      const auto off = *computed - localTime(published.date, clock);
      EXPECT_LE(std::chrono::abs(off), 60s)
          << std::chrono::duration_cast<std::chrono::seconds>(off).count() << " s off";
    };
    expect("dawn", day.Dawn, published.dawn);
    expect("sunrise", day.Sunrise, published.sunrise);
    expect("sunset", day.Sunset, published.sunset);
    expect("dusk", day.Dusk, published.dusk);
    EXPECT_EQ(day.start, localTime(published.date, "00:00:00"));
  }
}

TEST(SkyTest, DaylightRunsFromNothingAtNightToAllAtNoon) {
  TimeZone zone("Europe/Berlin");
  const Sky sky({52.52, 13.405, 0});
  const Day day = sky.DayOf(dateOf(2024, 6, 21));
  ASSERT_TRUE(day.Noon && day.Sunrise && day.Sunset);
  EXPECT_NEAR(day.NoonElevation, 90 - 52.52 + 23.44, 0.1);
  EXPECT_NEAR(sky.Daylight(*day.Noon), 1.0, 1e-6);
  EXPECT_EQ(sky.Daylight(*day.Sunset + 30min), 0.0);
  EXPECT_EQ(sky.Daylight(day.start), 0.0);
  const double morning = sky.Daylight(*day.Sunrise + 2h);
  EXPECT_GT(morning, 0.1);
  EXPECT_LT(morning, sky.Daylight(*day.Sunrise + 4h));

  // A polar night has no daylight even at its brightest.
  TimeZone north("Europe/Oslo");
  const Sky tromso({69.6492, 18.9553, 0});
  const Day dark = tromso.DayOf(dateOf(2024, 12, 21));
  ASSERT_TRUE(dark.Noon);
  EXPECT_LT(dark.NoonElevation, 0);
  EXPECT_EQ(tromso.Daylight(*dark.Noon), 0.0);
}

TEST(SkyTest, ARaisedEyeSeesTheSunLonger) {
  TimeZone zone("Europe/Berlin");
  const Date date = dateOf(2024, 6, 21);
  const Day sea = Sky({52.52, 13.405, 0}).DayOf(date);
  const Day tower = Sky({52.52, 13.405, 400}).DayOf(date);
  EXPECT_LT(*tower.Sunrise, *sea.Sunrise - 2min);
  EXPECT_GT(*tower.Sunset, *sea.Sunset + 2min);
  EXPECT_EQ(*tower.Dawn, *sea.Dawn);
}

TEST(SunTimeTest, ReadsAnEventWithAnOptionalOffset) {
  struct Case {
    const char* text;
    std::optional<SunTime> parsed;
  };
  const Case cases[] = {
      {"sunset", SunTime{SunEvent::Sunset, 0}},
      {"sunset-20", SunTime{SunEvent::Sunset, -20}},
      {"sunrise+15", SunTime{SunEvent::Sunrise, 15}},
      {"dawn+720", SunTime{SunEvent::Dawn, 720}},
      {"dusk-720", SunTime{SunEvent::Dusk, -720}},
      {"dusk-721", std::nullopt},
      {"Sunset", std::nullopt},
      {"noon", std::nullopt},
      {"sunset20", std::nullopt},
      {"sunset-", std::nullopt},
      {"sunset+-5", std::nullopt},
      {"sunset- 5", std::nullopt},
      {"sunset+5m", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSunTime(c.text), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(SunTimeText(*c.parsed), c.text);
    }
  }
}

TEST(SunTimeTest, FiresAtTheNearestMinuteOfEachDateThatHasTheEvent) {
  TimeZone zone("Europe/Berlin");
  const Sky sky({52.52, 13.405, 0});
  const Date midsummer = dateOf(2024, 6, 21);
  const Date next = dateOf(2024, 6, 22);
  const SunTime before{SunEvent::Sunset, -20};
  const Time firing = localTime(midsummer, "21:13:00");  // sunset 21:33:23
  EXPECT_EQ(NextFiring(sky, before, localTime(midsummer, "12:00:00")), firing);
  EXPECT_EQ(NextFiring(sky, before, firing + 59s), firing);
  const auto tomorrow = NextFiring(sky, before, firing + 1min);
  ASSERT_TRUE(tomorrow);
  EXPECT_EQ(LocalDate(*tomorrow), next);
  // An offset that carries the firing past midnight belongs to the evening before.
  const auto late = NextFiring(sky, {SunEvent::Sunset, 240}, localTime(next, "00:30:00"));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, localTime(next, "01:33:00"));
}

TEST(SunTimeTest, APolarDayWaitsForTheFirstSunset) {
  TimeZone zone("Europe/Oslo");
  const Sky sky({69.6492, 18.9553, 0});
  const auto first =
      NextFiring(sky, {SunEvent::Sunset, 0}, localTime(dateOf(2024, 6, 21), "12:00:00"));
  ASSERT_TRUE(first);
  // The midnight sun of Tromsø lasts until late July.
  EXPECT_GT(LocalDate(*first), dateOf(2024, 7, 15));
  EXPECT_LT(LocalDate(*first), dateOf(2024, 8, 1));
  // By the pole the night lasts half a year: the search runs through to the spring.
  const auto spring = NextFiring(Sky({89.9, 0, 0}), {SunEvent::Sunrise, 0},
                                 localTime(dateOf(2024, 10, 1), "12:00:00"));
  ASSERT_TRUE(spring);
  EXPECT_GT(LocalDate(*spring), dateOf(2025, 3, 1));
  EXPECT_LT(LocalDate(*spring), dateOf(2025, 4, 1));
}

}  // namespace
}  // namespace quorbel::sun
