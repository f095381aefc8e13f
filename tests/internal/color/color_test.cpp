#include "internal/color/color.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel::color {
namespace {

constexpr double kTight = 1e-12;

void expectNear(const RGB& actual, const RGB& expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual.Red, expected.Red, tolerance) << what;
  EXPECT_NEAR(actual.Green, expected.Green, tolerance) << what;
  EXPECT_NEAR(actual.Blue, expected.Blue, tolerance) << what;
}

void expectNear(const XY& actual, const XY& expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual.X, expected.X, tolerance) << what;
  EXPECT_NEAR(actual.Y, expected.Y, tolerance) << what;
}

void expectNear(const HueSat& actual, const HueSat& expected, double tolerance,
                const std::string& what) {
  EXPECT_NEAR(actual.Hue, expected.Hue, tolerance) << what;
  EXPECT_NEAR(actual.Sat, expected.Sat, tolerance) << what;
}

// What Parse leaves behind, shown as its text form and kind; nullptr for no error.
struct ParseCase {
  std::string input;
  std::string text;
  std::string kind;
  const ErrorIdentity* error;
};

TEST(ColorParse, TextSyntax) {
  const std::vector<ParseCase> cases = {
      {"", "", "", nullptr},
      {"hs:120,1", "hs:120.00,1.000", "hs", nullptr},
      {"hs:120,1,extra,parts", "hs:120.00,1.000", "hs", nullptr},
      {"hs:+1.5e1,.5", "hs:15.00,0.500", "hs", nullptr},
      {"k:2700", "k:2700", "k", nullptr},
      {"kelvin:2700", "k:2700", "k", nullptr},
      {"k:-5", "k:-5", "k", nullptr},
      {"k:warm", "", "", nullptr},
      {"k:2700 ", "", "", nullptr},
      {"k:99999999999999999999", "", "", nullptr},
      {"hsk:10,0.5,2700", "hsk:10.00,0.500,2700", "hsk", nullptr},
      {"xy:0.3,0.3", "xy:0.3000,0.3000", "xy", nullptr},
      {"rgb:#ff8000", "rgb:1.000,0.502,0.000", "rgb", nullptr},
      {"rgb:#f80", "rgb:1.000,0.533,0.000", "rgb", nullptr},
      {"rgb:#FF8000", "rgb:1.000,0.502,0.000", "rgb", nullptr},
      {"rgb:0.5,0.25,0", "rgb:1.000,0.500,0.000", "rgb", nullptr},
      {"rgb:0,0,0", "rgb:1.000,1.000,1.000", "rgb", nullptr},
      {"rgb:1,0.5,0.5000000000000001", "rgb:1.000,0.500,0.500", "rgb", nullptr},
      {"rgb:1e300,2,50", "rgb:1.000,0.000,0.000", "rgb", nullptr},
      {"xy:0.3,0.3|rgb", "rgb:0.917,0.886,1.000", "rgb", nullptr},
      {"rgb:#ff0000|hs", "hs:0.00,1.000", "hs", nullptr},
      {"hs:0,1|xy", "xy:0.6400,0.3300", "xy", nullptr},
      // Errors; the conversion errors keep the colour parsed before them.
      {"hs120", "", "", &ErrBadColorInput},
      {"|rgb", "", "", &ErrBadColorInput},
      {"hs:120", "", "", &ErrUnknownColorFormat},
      {"hs:abc,1", "", "", &ErrBadColorInput},
      {"hs: 1,1", "", "", &ErrBadColorInput},
      {"hs:+-1,1", "", "", &ErrBadColorInput},
      {"hs:nan,1", "", "", &ErrBadColorInput},
      {"hs:1e999,1", "", "", &ErrBadColorInput},
      {"xy:0.3", "", "", &ErrUnknownColorFormat},
      {"hsk:10,0.5", "", "", &ErrUnknownColorFormat},
      {"hsk:10,0.5,27.5", "", "", &ErrBadColorInput},
      {"rgb:1,2", "", "", &ErrUnknownColorFormat},
      {"rgb:", "", "", &ErrUnknownColorFormat},
      {"rgb:1,x,0", "", "", &ErrBadColorInput},
      {"rgb:#ff80", "", "", &ErrUnknownColorFormat},
      {"rgb:#", "", "", &ErrUnknownColorFormat},
      {"rgb:#gg8000", "", "", &ErrBadColorInput},
      {"foo:1", "", "", &ErrUnknownColorFormat},
      {"HS:0,1", "", "", &ErrUnknownColorFormat},
      {"hs:0,1|hsk", "hs:0.00,1.000", "hs", &ErrUnknownColorFormat},
      {"hs:0,1|", "hs:0.00,1.000", "hs", &ErrUnknownColorFormat},
      {"k:warm|rgb", "", "", &ErrUnknownColorFormat},
  };
  for (const ParseCase& c : cases) {
    Color color{.K = 1};  // ParseInto replaces whatever was there
    const Status status = ParseInto(c.input, color);
    EXPECT_EQ(color.String(), c.text) << c.input;
    EXPECT_EQ(color.Kind(), c.kind) << c.input;
    const Result<Color> parsed = Parse(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << c.input << ": " << status.error().Text();
      ASSERT_TRUE(parsed) << c.input;
      EXPECT_EQ(*parsed, color) << c.input;
    } else {
      ASSERT_FALSE(status) << c.input;
      EXPECT_TRUE(status.error().Is(*c.error)) << c.input << ": " << status.error().Text();
      ASSERT_FALSE(parsed) << c.input;
      EXPECT_EQ(parsed.error().Text(), c.error->text) << c.input;
    }
  }
}

TEST(ColorParse, ValuesBehindTheText) {
  expectNear(*Parse("rgb:#ff8000")->RGB, RGB{1, 128.0 / 255, 0}, kTight, "six digits");
  expectNear(*Parse("rgb:#f80")->RGB, RGB{1, 8.0 / 15, 0}, kTight, "three digits");
  const Color converted = *Parse("xy:0.3,0.3|rgb");
  EXPECT_TRUE(converted.RGB && !converted.XY && !converted.HS && !converted.K);
  EXPECT_EQ(*Parse("hsk:10,0.5,2700"), (Color{.HS = HueSat{10, 0.5}, .K = 2700}));
}

TEST(ColorText, KindAndPrecedence) {
  const Color all{
      .RGB = RGB{0.1, 0.2, 0.3}, .HS = HueSat{1, 0.5}, .K = 2700, .XY = XY{0.12345, 0.5}};
  struct Case {
    Color color;
    std::string text;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {all, "rgb:0.100,0.200,0.300", "rgb"},
      {Color{.HS = all.HS, .K = all.K, .XY = all.XY}, "xy:0.1235,0.5000", "xy"},
      {Color{.HS = all.HS, .K = all.K}, "hsk:1.00,0.500,2700", "hsk"},
      {Color{.HS = HueSat{359.999, 0.0004}}, "hs:360.00,0.000", "hs"},
      {Color{.K = 6500}, "k:6500", "k"},
      {Color{}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.color.String(), c.text);
    EXPECT_EQ(c.color.Kind(), c.kind) << c.text;
  }
  EXPECT_TRUE(Color{}.IsEmpty());
  EXPECT_TRUE((Color{.HS = all.HS, .K = 1}).IsHueSatKelvin());
  EXPECT_FALSE((Color{.HS = all.HS}).IsHueSatKelvin());

  Color setter = all;
  setter.SetK(3000);
  EXPECT_EQ(setter, (Color{.K = 3000}));
  setter.SetXY(XY{0.2, 0.3});
  EXPECT_EQ(setter, (Color{.XY = XY{0.2, 0.3}}));
}

template <typename From, typename To>
struct ConversionCase {
  std::string name;
  From from;
  To to;
};

// Expected values are the sRGB primaries and white point, and figures computed separately from
// the standard formulas.
TEST(ColorConversions, MemberForms) {
  const std::vector<ConversionCase<RGB, XY>> rgbToXY = {
      {"red primary", {1, 0, 0}, {0.64, 0.33}},
      {"green primary", {0, 1, 0}, {0.30, 0.60}},
      {"blue primary", {0, 0, 1}, {0.15, 0.06}},
      {"white", {1, 1, 1}, {0.3127, 0.3290}},
      {"grey", {0.5, 0.5, 0.5}, {0.3127, 0.3290}},
      {"black takes the white point", {0, 0, 0}, {0.3127, 0.3290}},
      {"orange", {1, 0.5, 0}, {0.5435640941414693, 0.40658145465236256}},
  };
  for (const auto& c : rgbToXY) expectNear(c.from.ToXY(), c.to, kTight, c.name);

  const std::vector<ConversionCase<RGB, HueSat>> rgbToHS = {
      {"orange", {1, 0.5, 0}, {30, 1}},
      {"blue", {0, 0, 1}, {240, 1}},
      {"negative hue wraps", {1, 0, 0.5}, {330, 1}},
      {"later sector wins", {1, 0, 1}, {300, 1}},
      {"teal", {0.25, 0.5, 0.5}, {180, 0.5}},
      {"black", {0, 0, 0}, {0, 0}},
  };
  for (const auto& c : rgbToHS) expectNear(c.from.ToHS(), c.to, kTight, c.name);

  const std::vector<ConversionCase<HueSat, RGB>> hsToRGB = {
      {"green", {120, 1}, {0, 1, 0}},
      {"pale orange", {30, 0.5}, {1, 0.75, 0.5}},
      {"over-saturated is raised to 0", {0, 1.5}, {1, 0, 0}},
      {"outside the sectors", {360, 1}, {0, 0, 0}},
  };
  for (const auto& c : hsToRGB) expectNear(c.from.ToRGB(), c.to, kTight, c.name);
  expectNear(HueSat{0, 1}.ToXY(), XY{0.64, 0.33}, kTight, "red");

  const std::vector<ConversionCase<XY, RGB>> xyToRGB = {
      {"red at full brightness", {0.64, 0.33}, {1, 0, 0}},
      {"white", {0.3127, 0.3290}, {1, 1, 1}},
      {"bluish white", {0.3, 0.3}, {0.9171823870525048, 0.8862349222315444, 1}},
      {"y raised to 0.0001", {0.3, 0}, XY{0.3, 0.0001}.ToRGB()},
  };
  for (const auto& c : xyToRGB) expectNear(c.from.ToRGB(), c.to, 1e-9, c.name);

  const std::vector<ConversionCase<XY, HueSat>> xyToHS = {
      {"bluish white", {0.3, 0.3}, {256.3217740072822, 0.1137650777684556}},
      {"outside sRGB", {0.7, 0.3}, {330.6039481561288, 2.5420906131331424}},
  };
  for (const auto& c : xyToHS) expectNear(c.from.ToHS(), c.to, 1e-9, c.name);

  expectNear(RGB{1, 0.5, 0}.AtIntensity(0.5), RGB{0.5, 0.25, 0}, kTight, "at intensity");
  expectNear(RGB{1, 0.5, 0}.AtIntensity(2), RGB{2, 1, 0}, kTight, "not clamped");
  const auto [normal, value] = RGB{0.5, 0.25, 0}.Normalize();
  expectNear(normal, RGB{1, 0.5, 0}, kTight, "normalised");
  EXPECT_DOUBLE_EQ(value, 0.5);

  EXPECT_EQ((RGB{0.12345, -0.2, 1}.Round()), (RGB{0.123, 0, 1}));
  EXPECT_EQ((RGB{0.0125, -0.0001, 0.9996}.Round()), (RGB{0.013, 0, 1}));
  EXPECT_EQ((XY{0.12344, 0.33336}.Round()), (XY{0.1234, 0.3334}));
  EXPECT_EQ((RGB{1, 0.5, 0}.Bytes()), (std::array<std::uint8_t, 3>{255, 127, 0}));
  EXPECT_EQ((RGB{2, -1, 0.999}.Bytes()), (std::array<std::uint8_t, 3>{255, 0, 254}));
  EXPECT_DOUBLE_EQ((XY{0.1, 0.5}.DistanceTo(XY{0.3, 0.2})), 0.5);
}

TEST(ColorConversions, KelvinTable) {
  EXPECT_EQ(KtoRGB(2700), (RGB{1.000, 0.663, 0.341}));
  EXPECT_EQ(KtoRGB(1000), (RGB{1.000, 0.220, 0.000}));
  EXPECT_EQ(KtoRGB(12000), (RGB{0.765, 0.820, 1.000}));
  EXPECT_EQ(KtoRGB(10000), (RGB{0.812, 0.855, 1.000}));
  EXPECT_EQ(KtoRGB(500), KtoRGB(1000));
  EXPECT_EQ(KtoRGB(-40000), KtoRGB(1000));
  EXPECT_EQ(KtoRGB(20000), KtoRGB(12000));
  expectNear(KtoRGB(2750), RGB{1, (0.663 + 0.678) / 2, (0.341 + 0.369) / 2}, kTight,
             "between 2700 and 2800");
  expectNear(KtoRGB(9925), RGB{0.804 * 0.75 + 0.812 * 0.25, 0.863 * 0.75 + 0.855 * 0.25, 1}, kTight,
             "across the step at 10000");
}

TEST(ColorConversions, ColorPrecedence) {
  const Color all{.RGB = RGB{0, 1, 0}, .HS = HueSat{240, 1}, .K = 2700, .XY = XY{0.64, 0.33}};
  EXPECT_EQ(all.ToRGB()->RGB, (RGB{0, 1, 0}));
  EXPECT_EQ(*all.ToHS(), (Color{.HS = HueSat{240, 1}}));
  EXPECT_EQ(*all.ToXY(), (Color{.XY = XY{0.64, 0.33}}));
  EXPECT_EQ(*all.ToHSK(), (Color{.HS = HueSat{240, 1}, .K = 2700}));

  EXPECT_EQ((*Color{.RGB = RGB{-0.5, 1, 2}}.ToRGB()), (Color{.RGB = RGB{0, 1, 2}}));
  expectNear(*Color{.XY = XY{0.64, 0.33}}.ToRGB()->RGB, RGB{1, 0, 0}, 1e-9, "xy to rgb");
  EXPECT_EQ((*Color{.K = 2700}.ToRGB()), (Color{.RGB = KtoRGB(2700)}));
  EXPECT_EQ((*Color{.K = 2700}.ToHS()), (Color{.HS = KtoRGB(2700).ToHS()}));
  EXPECT_EQ((*Color{.K = 2700}.ToXY()), (Color{.XY = KtoRGB(2700).ToXY()}));
  EXPECT_EQ((*Color{.RGB = RGB{1, 0, 0}, .K = 2700}.ToXY()), (Color{.XY = RGB{1, 0, 0}.ToXY()}));

  EXPECT_EQ((*Color{.K = 2700}.ToHSK()), (Color{.HS = HueSat{0, 0}, .K = 2700}));
  EXPECT_EQ((*Color{.HS = HueSat{10, 0.5}}.ToHSK()), (Color{.HS = HueSat{10, 0.5}, .K = 4000}));
  EXPECT_EQ((*Color{.RGB = RGB{1, 0.5, 0}}.ToHSK()), (Color{.HS = HueSat{30, 1}, .K = 4000}));
  EXPECT_EQ((*Color{.XY = XY{0.3, 0.3}}.ToHSK()), (Color{.HS = XY{0.3, 0.3}.ToHS(), .K = 4000}));

  for (const auto& convert : {&Color::ToRGB, &Color::ToHS, &Color::ToHSK, &Color::ToXY}) {
    EXPECT_FALSE((Color{}.*convert)());
  }
}

TEST(ColorAlmostEquals, Rules) {
  const Color hs{.HS = HueSat{120, 0.5}};
  struct Case {
    std::string name;
    Color receiver;
    Color other;
    bool almost;
  };
  const std::vector<Case> cases = {
      {"hue and saturation within 0.01", hs, Color{.HS = HueSat{120.005, 0.495}}, true},
      {"hue apart", hs, Color{.HS = HueSat{120.02, 0.5}}, false},
      {"saturation apart", hs, Color{.HS = HueSat{120, 0.52}}, false},
      {"hsk with other kelvin", Color{.HS = hs.HS, .K = 2700}, Color{.HS = hs.HS, .K = 2701},
       false},
      {"hsk against hs", Color{.HS = hs.HS, .K = 2700}, hs, true},
      {"same kelvin", Color{.K = 2700}, Color{.K = 2700}, true},
      {"other kelvin", Color{.K = 2700}, Color{.K = 2701}, false},
      {"kelvin against its own xy", Color{.K = 2700}, *Color{.K = 2700}.ToXY(), false},
      {"xy against kelvin of that xy", *Color{.K = 2700}.ToXY(), Color{.K = 2700}, true},
      {"rgb within 0.01", Color{.RGB = RGB{1, 0.5, 0}}, Color{.RGB = RGB{0.995, 0.505, 0.005}},
       true},
      {"rgb apart", Color{.RGB = RGB{1, 0.5, 0}}, Color{.RGB = RGB{1, 0.52, 0}}, false},
      {"xy below 0.001", Color{.XY = XY{0.3, 0.3}}, Color{.XY = XY{0.3005, 0.3004}}, true},
      {"xy at 0.001", Color{.XY = XY{0.3, 0.3}}, Color{.XY = XY{0.301, 0.3}}, false},
      {"rgb against its xy", Color{.RGB = RGB{1, 0, 0}}, Color{.XY = XY{0.64, 0.33}}, true},
      {"empty against empty", Color{}, Color{}, false},
      {"empty against xy", Color{}, Color{.XY = XY{0.3127, 0.329}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.receiver.AlmostEquals(c.other), c.almost) << c.name;
}

TEST(ColorInterpolate, KelvinSteps) {
  struct Case {
    std::int64_t from;
    std::int64_t to;
    double factor;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {2000, 3000, 0.5, 2500},
      {2000, 3000, 0.3333, 2333},
      {3000, 2000, 0.3333, 2667},
      {2000, 3000, 0, 2000},
      {2000, 3000, 1, 3000},
      {2000, 2001, 0.99, 2000},
      // Differences beyond the integer range neither overflow nor wrap.
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1,
       std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1,
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((Color{.K = c.from}.Interpolate(Color{.K = c.to}, c.factor)),
              (Color{.K = c.expected}))
        << c.from << " to " << c.to << " at " << c.factor;
  }
}

TEST(ColorInterpolate, AlmostEqualLogsAndKeepsReceiver) {
  const Color from{.HS = HueSat{120, 1}};
  const Color to{.HS = HueSat{120.005, 0.995}};
  testing::internal::CaptureStderr();
  const Color result = from.Interpolate(to, 0.5);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, from);
  // After the "year/month/day hour:minute:second " prefix.
  ASSERT_GE(logged.size(), 20u);
  EXPECT_EQ(logged.substr(20), "ALMOST EQUAL hs:120.00,1.000 hs:120.00,0.995\n");
}

TEST(ColorInterpolate, BlendsInLuvAndKeepsTheReceiversForm) {
  const Color red{.RGB = RGB{1, 0, 0}};
  const Color blue{.RGB = RGB{0, 0, 1}};
  const Color xy{.XY = XY{0.3, 0.3}};
  const Color hsRed{.HS = HueSat{0, 1}};
  const Color hsGreen{.HS = HueSat{120, 1}};

  expectNear(*red.Interpolate(blue, 0.5).RGB, HueSat{314.60072772831984, 1}.ToRGB(), 1e-9,
             "red to blue");
  expectNear(*hsRed.Interpolate(hsGreen, 0.25).HS, HueSat{27.28523619887095, 1}, 1e-9,
             "hs red to green");
  expectNear(*xy.Interpolate(blue, 0.5).XY, HueSat{242.8784037829913, 0.4305088901087701}.ToXY(),
             1e-9, "xy to blue");

  struct Case {
    std::string name;
    Color from;
    Color to;
    double factor;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"rgb stays rgb", red, xy, 0.5, "rgb"},
      {"xy stays xy", xy, hsGreen, 0.5, "xy"},
      {"xy stays xy toward kelvin", xy, Color{.K = 2000}, 0.3, "xy"},
      {"hsk becomes hs", Color{.HS = HueSat{0, 1}, .K = 2700}, xy, 0.5, "hs"},
      {"kelvin toward hs becomes hs", Color{.K = 2700}, hsGreen, 0.5, "hs"},
      {"empty becomes hs", Color{}, red, 0.5, "hs"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.from.Interpolate(c.to, c.factor).Kind(), c.kind) << c.name;

  EXPECT_EQ(xy.Interpolate(hsGreen, 1), hsGreen);
  EXPECT_EQ(xy.Interpolate(hsGreen, 0.9999995), hsGreen);
  EXPECT_EQ(xy.Interpolate(hsGreen, 0), xy);
  EXPECT_NEAR(Color{}.Interpolate(hsGreen, 0.000002).HS->Sat, 0, 1e-4) << "empty starts white";
}

TEST(ColorJson, TextForm) {
  for (const std::string text :
       {"hs:120.00,1.000", "k:2700", "xy:0.3000,0.3000", "rgb:1.000,0.500,0.000", ""}) {
    const Color color = *Parse(text);
    EXPECT_EQ(ToJson(color), nlohmann::json(text));
    Color read{.K = 1};
    ASSERT_TRUE(FromJson(ToJson(color), read)) << text;
    EXPECT_EQ(read.String(), text);
  }

  Color partial;
  const Status status = FromJson(nlohmann::json("hs:0,1|hsk"), partial);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrUnknownColorFormat));
  EXPECT_EQ(partial, (Color{.HS = HueSat{0, 1}}));

  Color kept{.K = 2700};
  EXPECT_TRUE(FromJson(nlohmann::json(nullptr), kept));
  EXPECT_EQ(kept, (Color{.K = 2700}));
  for (const nlohmann::json& wrong :
       {nlohmann::json(5), nlohmann::json::object(), nlohmann::json::array()}) {
    EXPECT_FALSE(FromJson(wrong, kept)) << wrong;
  }
}

TEST(ColorJson, MemberForm) {
  const Color all{.RGB = RGB{1, 0.5, 0}, .HS = HueSat{30, 1}, .K = 2700, .XY = XY{0.5, 0.4}};
  const nlohmann::json written = ToMemberJson(all);
  EXPECT_EQ(written, (nlohmann::json::parse(R"({"rgb":{"red":1.0,"green":0.5,"blue":0.0},
      "hs":{"hue":30.0,"sat":1.0},"k":2700,"xy":{"x":0.5,"y":0.4}})")));
  Color read;
  ASSERT_TRUE(FromMemberJson(written, read));
  EXPECT_EQ(read, all);

  EXPECT_EQ((ToMemberJson(Color{.K = 0})), (nlohmann::json::parse(R"({"k":0})")));
  EXPECT_EQ((ToMemberJson(Color{})), nlohmann::json::object());

  Color mixedCase;
  ASSERT_TRUE(FromMemberJson(nlohmann::json::parse(R"({"HS":{"Hue":10,"SAT":0.5},"extra":true})"),
                             mixedCase));
  EXPECT_EQ(mixedCase, (Color{.HS = HueSat{10, 0.5}}));

  for (const char* bad : {R"({"k":2700.5})", R"({"k":"2700"})", R"({"rgb":"#ff0000"})",
                          R"({"xy":{"x":"0.3"}})", R"({"k":18446744073709551615})", R"([1])"}) {
    Color color;
    EXPECT_FALSE(FromMemberJson(nlohmann::json::parse(bad), color)) << bad;
  }
}

TEST(ColorJson, MemberTypes) {
  EXPECT_EQ((ToJson(RGB{1, 0.5, 0})),
            (nlohmann::json::parse(R"({"red":1.0,"green":0.5,"blue":0.0})")));
  EXPECT_EQ((ToJson(HueSat{30, 1})), (nlohmann::json::parse(R"({"hue":30.0,"sat":1.0})")));
  EXPECT_EQ((ToJson(XY{0.5, 0.4})), (nlohmann::json::parse(R"({"x":0.5,"y":0.4})")));
  RGB rgb{0.1, 0.2, 0.3};
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"Green":0.9})"), rgb));
  EXPECT_EQ(rgb, (RGB{0.1, 0.9, 0.3}));
  HueSat hs;
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"hue":true})"), hs));
  XY xy;
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"("xy:0.3,0.3")"), xy));
}

}  // namespace
}  // namespace quorbel::color
