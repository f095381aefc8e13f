#include "internal/jsontools/json_text.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/state.h"
#include "internal/color/color.h"

namespace quorbel::jsontools {
namespace {

template <typename T>
std::string appended(const T& value) {
  std::string out = "x";
  AppendJson(out, value);
  return out.substr(1);
}

TEST(JsonText, NumbersAreWrittenAsNlohmannWritesThem) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.1,
                          0.6,
                          1.0 / 3,
                          100.0,
                          1e15,
                          1e16,
                          1e21,
                          1e-5,
                          1e-7,
                          123456789.125,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double number : cases) EXPECT_EQ(appended(number), nlohmann::json(number).dump()) << number;
  std::mt19937_64 random(7);
  for (int i = 0; i < 10000; ++i) {
    const double number = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(random),
                                     std::uniform_int_distribution<int>(-40, 40)(random));
    ASSERT_EQ(appended(number), nlohmann::json(number).dump()) << number;
  }
}

TEST(JsonText, TextsBoolsAndAbsentValuesAreWrittenAsNlohmannWritesThem) {
  const std::string texts[] = {
      "",          "hs:120.00,1.000",       "quote \" here", "back\\slash",
      "tab\tnl\n", std::string("nul\0", 4), "\x7f",          "caf\u00e9 \u2603",
      "/slash/"};
  for (const std::string& text : texts) EXPECT_EQ(appended(text), nlohmann::json(text).dump());
  EXPECT_THROW(appended(std::string("\xff")), nlohmann::json::type_error) << "invalid UTF-8";
  EXPECT_EQ(appended(true), "true");
  EXPECT_EQ(appended(false), "false");
  EXPECT_EQ(appended(std::optional<double>()), "null");
  EXPECT_EQ(appended(std::optional<bool>(false)), "false");
}

TEST(JsonText, StatesAndColoursAreWrittenAsTheirJsonDumps) {
  device::State empty;
  device::State full{true, 2.5, 0.75, color::Parse("hs:120.00,1.000").value()};
  device::State kelvin{std::nullopt, std::nullopt, 1.0, color::Parse("k:2700").value()};
  for (const device::State& state : {empty, full, kelvin}) {
    EXPECT_EQ(appended(state), device::ToJson(state).dump());
  }
  for (const color::RGB& rgb : {color::RGB{}, color::RGB{1, 0.5, 1.0 / 3}}) {
    EXPECT_EQ(appended(rgb), color::ToJson(rgb).dump());
  }
}

}  // namespace
}  // namespace quorbel::jsontools
