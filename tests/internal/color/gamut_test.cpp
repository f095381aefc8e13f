#include "internal/color/gamut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel::color {

// Names the gamut in test output instead of dumping its bytes.
void PrintTo(const Gamut& gamut, std::ostream* out) { *out << gamut.Label; }

namespace {

// The corners Hue lights report for their gamut types A, B and C.
const Gamut kGamutA{"A", {0.704, 0.296}, {0.2151, 0.7106}, {0.138, 0.08}};
const Gamut kGamutB{"B", {0.675, 0.322}, {0.409, 0.518}, {0.167, 0.04}};
const Gamut kGamutC{"C", {0.6915, 0.3083}, {0.17, 0.7}, {0.1532, 0.0475}};

XY midpoint(const XY& a, const XY& b) { return XY{(a.X + b.X) / 2, (a.Y + b.Y) / 2}; }

// `along` of the way from a to b, then `outward` away from the triangle's inside, for gamut B.
XY offEdge(const XY& a, const XY& b, double along, double outward) {
  const double dx = b.X - a.X;
  const double dy = b.Y - a.Y;
  const double length = std::hypot(dx, dy);
  // Counter-clockwise corners: the outside of each edge is on its right.
  return XY{a.X + along * dx + outward * dy / length, a.Y + along * dy - outward * dx / length};
}

TEST(GamutContains, Cases) {
  const Gamut& b = kGamutB;
  const Gamut clockwise{"", b.Red, b.Blue, b.Green};
  const XY centroid{(b.Red.X + b.Green.X + b.Blue.X) / 3, (b.Red.Y + b.Green.Y + b.Blue.Y) / 3};
  struct Case {
    std::string name;
    Gamut gamut;
    XY point;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"centroid", b, centroid, true},
      {"red primary", b, b.Red, true},
      {"blue primary", b, b.Blue, true},
      {"edge midpoint", b, midpoint(b.Red, b.Green), true},
      {"0.00005 outside an edge", b, offEdge(b.Green, b.Blue, 0.5, 0.00005), true},
      {"0.001 outside an edge", b, offEdge(b.Green, b.Blue, 0.5, 0.001), false},
      {"far outside", b, XY{0.9, 0.9}, false},
      // Beyond the blue corner on the red-blue line, but past the widened box's lower side.
      {"near an extended edge, outside the box", b,
       XY{0.167 - 0.0002 * (0.675 - 0.167) / 0.282, 0.04 - 0.0002}, false},
      {"clockwise: centroid", clockwise, centroid, false},
      {"clockwise: edge midpoint", clockwise, midpoint(b.Red, b.Green), true},
      {"clockwise: primary", clockwise, b.Green, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gamut.Contains(c.point), c.contained) << c.name;
    EXPECT_EQ(Contains(std::optional<Gamut>(c.gamut), c.point), c.contained) << c.name;
  }
}

TEST(GamutContains, AbsentGamutContainsAndKeepsEverything) {
  for (const XY& point : {XY{0.3, 0.3}, XY{5, -5}, XY{std::nan(""), 0}}) {
    EXPECT_TRUE(Contains(std::nullopt, point));
    const XY conformed = Conform(std::nullopt, point);
    EXPECT_EQ(std::isnan(conformed.X), std::isnan(point.X));
    if (!std::isnan(point.X)) {
      EXPECT_EQ(conformed, point);
    }
  }
}

TEST(GamutConform, ContainedPointsStay) {
  for (const XY& point : {kGamutB.Red, midpoint(kGamutB.Red, kGamutB.Blue), XY{0.4, 0.3}}) {
    EXPECT_EQ(kGamutB.Conform(point), point);
  }
}

// What the search promises, checked against the grid itself: the result is contained and at
// least as close as every contained 0.001 grid point.
TEST(GamutConform, BeyondRedLandsNearRedAndBeatsTheGrid) {
  const Gamut& b = kGamutB;
  const XY wanted{0.8, 0.3};
  const XY conformed = b.Conform(wanted);
  EXPECT_TRUE(b.Contains(conformed));
  EXPECT_LT(conformed.DistanceTo(b.Red), 0.01);
  const double reached = wanted.DistanceTo(conformed);
  for (double x = 0.1; x < 0.8; x += 0.001) {
    for (double y = 0.0; y < 0.6; y += 0.001) {
      if (b.Contains(XY{x, y})) {
        ASSERT_LE(reached, wanted.DistanceTo(XY{x, y})) << x << "," << y;
      }
    }
  }
}

void expectSameAsReference(const Gamut& gamut, const std::vector<XY>& points) {
  for (const XY& point : points) {
    const XY fast = gamut.Conform(point);
    const XY reference = gamut.ConformReference(point);
    // Bit for bit: the same grid point and the same refinement path.
    ASSERT_EQ(fast.X, reference.X) << gamut.Label << " at " << point.X << "," << point.Y;
    ASSERT_EQ(fast.Y, reference.Y) << gamut.Label << " at " << point.X << "," << point.Y;
  }
}

// Random points around the gamut, points close outside its edges and corners (where the
// column bounds and the edge tolerance meet), and points on a round lattice, whose equal
// |dx| + |dy| distances make the tie rule decide.
std::vector<XY> pointsAround(const Gamut& gamut, int count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> wide(-0.3, 1.1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_real_distribution<double> near(0, 0.003);
  const std::array<XY, 3> corners{gamut.Red, gamut.Green, gamut.Blue};
  std::vector<XY> points;
  for (int i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0:
        points.push_back(XY{wide(random), wide(random)});
        break;
      case 1: {
        const std::size_t edge = static_cast<std::size_t>(i / 3) % 3;
        points.push_back(offEdge(corners[edge], corners[(edge + 1) % 3], unit(random) * 1.2 - 0.1,
                                 near(random)));
        break;
      }
      default:
        points.push_back(
            XY{std::round(wide(random) * 20) / 20, std::round(wide(random) * 20) / 20});
        break;
    }
  }
  return points;
}

class LampGamut : public testing::TestWithParam<Gamut> {};

TEST_P(LampGamut, ConformSameAsReference) {
  expectSameAsReference(GetParam(),
                        pointsAround(GetParam(), 700, std::hash<std::string>{}(GetParam().Label)));
}

INSTANTIATE_TEST_SUITE_P(HueTypes, LampGamut, testing::Values(kGamutA, kGamutB, kGamutC),
                         [](const testing::TestParamInfo<Gamut>& info) {
                           return info.param.Label;
                         });

TEST(GamutConform, SameAsReferenceForOddGamuts) {
  const std::vector<Gamut> gamuts = {
      {"collinear", {0.6, 0.3}, {0.4, 0.4}, {0.2, 0.5}},
      {"collinear diagonal", {0.1, 0.1}, {0.35, 0.35}, {0.6, 0.6}},
      {"horizontal", {0.6, 0.3}, {0.2, 0.3}, {0.4, 0.3}},
      {"vertical", {0.3, 0.1}, {0.3, 0.5}, {0.3, 0.2}},
      {"two corners equal", {0.6, 0.3}, {0.6, 0.3}, {0.2, 0.1}},
      {"point", {0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}},
      {"thin", {0.6, 0.3}, {0.2, 0.1}, {0.2, 0.1001}},
      {"clockwise", kGamutB.Red, kGamutB.Blue, kGamutB.Green},
  };
  std::uint64_t seed = 10;
  for (const Gamut& gamut : gamuts) expectSameAsReference(gamut, pointsAround(gamut, 60, seed++));
}

TEST(GamutConform, PointGamutEndsTheCentroidWalk) {
  const Gamut point{"", {0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}};
  const XY conformed = point.Conform(XY{0.5, 0.5});
  EXPECT_NEAR(conformed.X, 0.3, 1e-4);
  EXPECT_NEAR(conformed.Y, 0.3, 1e-4);
}

TEST(GamutConform, BadInputStaysBounded) {
  const XY nan{std::nan(""), 0.3};
  EXPECT_EQ(kGamutB.Conform(nan), kGamutB.ConformReference(nan));
  const XY huge{1e300, -1e300};
  EXPECT_EQ(kGamutB.Conform(huge), kGamutB.ConformReference(huge));
  // Corners no lamp has: a grid over them would never end.
  const Gamut absurd{"", {1e15, 0}, {0, 1e15}, {0, 0}};
  EXPECT_TRUE(absurd.Contains(absurd.Conform(XY{-5, -5})));
  const Gamut broken{"", {std::nan(""), 0}, {0, 1}, {0, 0}};
  (void)broken.Conform(XY{0.5, 0.5});
}

TEST(GamutJson, RoundTripAndLabelLeftOutWhenEmpty) {
  const nlohmann::json labelled = ToJson(kGamutB);
  EXPECT_EQ(labelled, nlohmann::json::parse(R"({"label":"B","red":{"x":0.675,"y":0.322},
      "green":{"x":0.409,"y":0.518},"blue":{"x":0.167,"y":0.04}})"));
  Gamut read;
  ASSERT_TRUE(FromJson(labelled, read));
  EXPECT_EQ(read, kGamutB);

  Gamut unlabelled = kGamutB;
  unlabelled.Label.clear();
  EXPECT_FALSE(ToJson(unlabelled).contains("label"));
}

TEST(GamutJson, ReadsHubFormAndRejectsWrongTypes) {
  Gamut read;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"RED":{"X":0.7,"y":0.3},"green":{"x":0.2,"y":0.7},
      "blue":{"x":0.1,"y":0.1},"other":1})"),
                       read));
  EXPECT_EQ(read.Red, (XY{0.7, 0.3}));
  EXPECT_EQ(read.Blue, (XY{0.1, 0.1}));
  for (const char* bad :
       {R"("gamut")", R"({"red":[0.7,0.3]})", R"({"red":{"x":"0.7"}})", R"({"label":5})"}) {
    Gamut gamut;
    EXPECT_FALSE(FromJson(nlohmann::json::parse(bad), gamut)) << bad;
  }
}

}  // namespace
}  // namespace quorbel::color
