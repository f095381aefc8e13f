#include "internal/color/gamut.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"

namespace quorbel::color {
namespace {

constexpr double kBoundsMargin = 0.0001;
constexpr double kEdgeDistanceSquare = 1e-8;
constexpr double kCoarseStep = 0.001;
constexpr int kCentroidSteps = 5000;

struct Bounds {
  double xMin = 0;
  double xMax = 0;
  double yMin = 0;
  double yMax = 0;
};

std::array<XY, 3> cornersOf(const Gamut& gamut) { return {gamut.Red, gamut.Green, gamut.Blue}; }

Bounds getBounds(const Gamut& gamut) {
  const auto [r, g, b] = cornersOf(gamut);
  return Bounds{
      std::min({r.X, g.X, b.X}) - kBoundsMargin, std::max({r.X, g.X, b.X}) + kBoundsMargin,
      std::min({r.Y, g.Y, b.Y}) - kBoundsMargin, std::max({r.Y, g.Y, b.Y}) + kBoundsMargin};
}

bool isInBounds(const Bounds& bounds, const XY& p) {
  return bounds.xMin <= p.X && p.X <= bounds.xMax && bounds.yMin <= p.Y && p.Y <= bounds.yMax;
}

double side(const XY& p, const XY& p1, const XY& p2) {
  return (p.X - p1.X) * (p2.Y - p1.Y) + (p.Y - p1.Y) * (p1.X - p2.X);
}

bool naiveContains(const Gamut& gamut, const XY& p) {
  return side(p, gamut.Red, gamut.Green) < 0 && side(p, gamut.Green, gamut.Blue) < 0 &&
         side(p, gamut.Blue, gamut.Red) < 0;
}

double distanceSquarePointToSegment(const XY& p, const XY& p1, const XY& p2) {
  const double sqLength1 = (p2.X - p1.X) * (p2.X - p1.X) + (p2.Y - p1.Y) * (p2.Y - p1.Y);
  const double dotProduct =
      ((p.X - p1.X) * (p2.X - p1.X) + (p.Y - p1.Y) * (p2.Y - p1.Y)) / sqLength1;
  if (dotProduct < 0) return (p.X - p1.X) * (p.X - p1.X) + (p.Y - p1.Y) * (p.Y - p1.Y);
  if (dotProduct <= 1) {
    return (p1.X - p.X) * (p1.X - p.X) + (p1.Y - p.Y) * (p1.Y - p.Y) -
           dotProduct * dotProduct * sqLength1;
  }
  // Also a zero-length segment, whose dot product is NaN.
  return (p.X - p2.X) * (p.X - p2.X) + (p.Y - p2.Y) * (p.Y - p2.Y);
}

bool atTheEdge(const Gamut& gamut, const XY& p) {
  return distanceSquarePointToSegment(p, gamut.Red, gamut.Green) <= kEdgeDistanceSquare ||
         distanceSquarePointToSegment(p, gamut.Green, gamut.Blue) <= kEdgeDistanceSquare ||
         distanceSquarePointToSegment(p, gamut.Blue, gamut.Red) <= kEdgeDistanceSquare;
}

// Contains with the bounds computed once per search rather than once per point.
bool containsWithin(const Gamut& gamut, const Bounds& bounds, const XY& p) {
  if (!isInBounds(bounds, p)) return false;
  if (naiveContains(gamut, p)) return true;
  return atTheEdge(gamut, p);
}

// The grid coordinates of the coarse search, accumulated by repeated addition exactly as the
// search loop does, so that any order of visiting reproduces the same points bit for bit.
std::vector<double> gridLine(double from, double to) {
  std::vector<double> line;
  line.reserve(static_cast<std::size_t>((to - from) / kCoarseStep) + 2);
  for (double v = from; v < to; v += kCoarseStep) line.push_back(v);
  return line;
}

struct GridLines {
  Bounds bounds;
  std::vector<double> xs;
  std::vector<double> ys;
};

// A driver conforms colour after colour for the same few lamps: the grid lines of the last
// bounds searched on this thread are kept, since accumulating them costs a quarter of a search.
const GridLines& gridLinesFor(const Bounds& bounds) {
  thread_local GridLines last{Bounds{}, {}, {}};
  const Bounds& known = last.bounds;
  const bool same = known.xMin == bounds.xMin && known.xMax == bounds.xMax &&
                    known.yMin == bounds.yMin && known.yMax == bounds.yMax && !last.xs.empty();
  if (!same)
    last =
        GridLines{bounds, gridLine(bounds.xMin, bounds.xMax), gridLine(bounds.yMin, bounds.yMax)};
  return last;
}

struct Candidate {
  double distance = 0;
  std::size_t column = 0;
  std::size_t row = 0;
};

// The coarse search keeps the first strictly closest grid point in its x-major scan order,
// which is the least (distance, column, row); this order makes the visiting order irrelevant.
bool isBetter(const Candidate& candidate, const std::optional<Candidate>& best) {
  if (!best) return true;
  if (candidate.distance != best->distance) return candidate.distance < best->distance;
  if (candidate.column != best->column) return candidate.column < best->column;
  return candidate.row < best->row;
}

std::optional<XY> literalCoarseSearch(const Gamut& gamut, const XY& wanted) {
  const Bounds bounds = getBounds(gamut);
  std::optional<XY> best;
  double bestDistance = 0;
  for (double x = bounds.xMin; x < bounds.xMax; x += kCoarseStep) {
    for (double y = bounds.yMin; y < bounds.yMax; y += kCoarseStep) {
      const XY candidate{x, y};
      if (!containsWithin(gamut, bounds, candidate)) continue;
      const double distance = wanted.DistanceTo(candidate);
      if (!best || distance < bestDistance) {
        best = candidate;
        bestDistance = distance;
      }
    }
  }
  return best;
}

struct Interval {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();

  bool IsEmpty() const { return !(lo <= hi); }

  // Keeps the y with a + b * y <= c.
  void Clip(double a, double b, double c) {
    if (b > 0) {
      hi = std::min(hi, (c - a) / b);
    } else if (b < 0) {
      lo = std::max(lo, (c - a) / b);
    } else if (a > c) {
      hi = -std::numeric_limits<double>::infinity();
    }
  }
};

// Margins that make the column intervals below a superset of what the floating-point tests
// accept: their rounding errors stay below 1e-13 for coordinates within kPlausibleExtent.
constexpr double kSideMargin = 1e-11;
constexpr double kEdgeReach = 1e-4 + 1e-8;
constexpr double kProjectionMargin = 1e-9;
constexpr double kIndexMargin = 1e-9;

// For one column of the grid, an interval of y outside of which Contains is certainly false:
// the hull of the strict inside and of the three edge bands, each widened a little.
class ColumnBounds {
 public:
  explicit ColumnBounds(const Gamut& gamut) : corners(cornersOf(gamut)) {
    for (std::size_t k = 0; k < 3; ++k) {
      const XY& p1 = corners[k];
      const XY& p2 = corners[(k + 1) % 3];
      Edge& edge = edges[k];
      edge.from = p1;
      edge.dx = p2.X - p1.X;
      edge.dy = p2.Y - p1.Y;
      edge.length = std::hypot(edge.dx, edge.dy);
      if (edge.length != 0) {
        edge.ux = edge.dx / edge.length;
        edge.uy = edge.dy / edge.length;
      }
    }
  }

  Interval Column(double x) const {
    Interval hull{std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity()};
    const auto add = [&hull](const Interval& part) {
      if (part.IsEmpty()) return;
      hull.lo = std::min(hull.lo, part.lo);
      hull.hi = std::max(hull.hi, part.hi);
    };
    Interval inside;
    for (const Edge& edge : edges) {
      // side = (x - x1) dy + (y - y1)(-dx)
      inside.Clip((x - edge.from.X) * edge.dy + edge.from.Y * edge.dx, -edge.dx, kSideMargin);
    }
    add(inside);
    for (const XY& corner : corners) {
      const double dx = x - corner.X;
      const double halfSquare = kEdgeReach * kEdgeReach - dx * dx;
      if (halfSquare >= 0) {
        const double half = std::sqrt(halfSquare);
        add(Interval{corner.Y - half, corner.Y + half});
      }
    }
    for (const Edge& edge : edges) {
      if (edge.length == 0) continue;
      const double ux = edge.ux;
      const double uy = edge.uy;
      const double relativeX = x - edge.from.X;
      // Across the edge: |(-uy, ux) . (p - p1)| <= reach; along it: 0 <= u . (p - p1) <= length.
      const double across = -uy * relativeX - ux * edge.from.Y;
      const double along = ux * relativeX - uy * edge.from.Y;
      Interval band;
      band.Clip(across, ux, kEdgeReach);
      band.Clip(-across, -ux, kEdgeReach);
      band.Clip(along, uy, edge.length + kProjectionMargin);
      band.Clip(-along, -uy, kProjectionMargin);
      add(band);
    }
    return hull;
  }

 private:
  struct Edge {
    XY from;
    double dx = 0;
    double dy = 0;
    double length = 0;
    double ux = 0;  // unit direction, when the edge has a length
    double uy = 0;
  };

  std::array<XY, 3> corners;
  std::array<Edge, 3> edges;
};

// The coarse search without scanning the grid: columns are visited outward from the wanted
// x and abandoned once their x distance alone exceeds the best; in a column only the rows
// within its ColumnBounds can be contained, and only the nearest contained row below and
// above the wanted y can be the column's closest (the distances of farther rows on one side
// are larger by about a grid step, far more than their rounding while coordinates are modest).
std::optional<XY> fastCoarseSearch(const Gamut& gamut, const XY& wanted) {
  const Bounds bounds = getBounds(gamut);
  const GridLines& grid = gridLinesFor(bounds);
  const std::vector<double>& xs = grid.xs;
  const std::vector<double>& ys = grid.ys;
  if (xs.empty() || ys.empty()) return std::nullopt;
  const ColumnBounds columnBounds(gamut);
  // Rows at or below the wanted y are [0, firstAbove).
  const auto firstAbove =
      static_cast<std::size_t>(std::upper_bound(ys.begin(), ys.end(), wanted.Y) - ys.begin());

  std::optional<Candidate> best;
  const auto consider = [&](std::size_t column, std::size_t row) {
    const XY point{xs[column], ys[row]};
    const Candidate candidate{wanted.DistanceTo(point), column, row};
    if (best && candidate.distance > best->distance) return true;  // farther rows only get worse
    if (!containsWithin(gamut, bounds, point)) return false;
    if (isBetter(candidate, best)) best = candidate;
    return true;
  };
  const auto searchColumn = [&](std::size_t column) {
    const Interval rows = columnBounds.Column(xs[column]);
    if (rows.IsEmpty()) return;
    const auto first = static_cast<std::size_t>(
        std::lower_bound(ys.begin(), ys.end(), rows.lo - kIndexMargin) - ys.begin());
    const auto end = static_cast<std::size_t>(
        std::upper_bound(ys.begin(), ys.end(), rows.hi + kIndexMargin) - ys.begin());
    for (std::size_t row = std::min(end, firstAbove); row > first; --row) {
      if (consider(column, row - 1)) break;
    }
    for (std::size_t row = std::max(first, firstAbove); row < end; ++row) {
      if (consider(column, row)) break;
    }
  };

  auto right =
      static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), wanted.X) - xs.begin());
  auto left = right;  // columns [left, right) are done
  while (left > 0 || right < xs.size()) {
    const double leftGap =
        left > 0 ? std::abs(wanted.X - xs[left - 1]) : std::numeric_limits<double>::infinity();
    const double rightGap = right < xs.size() ? std::abs(wanted.X - xs[right])
                                              : std::numeric_limits<double>::infinity();
    const bool goLeft = leftGap <= rightGap;
    if (best && (goLeft ? leftGap : rightGap) > best->distance) break;
    searchColumn(goLeft ? --left : right++);
  }
  if (!best) return std::nullopt;
  return XY{xs[best->column], ys[best->row]};
}

// Each refinement keeps only points on the edge and strictly closer; its loop limits follow the
// best as it moves. The distance is tested first since it is the cheaper test.
XY refine(const Gamut& gamut, const XY& wanted, XY best) {
  const auto pass = [&](double reach, double step) {
    double bestDistance = wanted.DistanceTo(best);
    for (double x = best.X - reach; x < best.X + reach; x += step) {
      for (double y = best.Y - reach; y < best.Y + reach; y += step) {
        const XY candidate{x, y};
        const double distance = wanted.DistanceTo(candidate);
        if (distance < bestDistance && atTheEdge(gamut, candidate)) {
          best = candidate;
          bestDistance = distance;
        }
      }
    }
  };
  pass(0.001, 0.0002);
  pass(0.0001, 0.00003);
  return best;
}

// For a gamut too thin for the grid. A degenerate one (corners on a line or at one point) can
// be stepped over, so the walk ends after its 5000 steps, on the centroid.
XY centroidWalk(const Gamut& gamut, const XY& wanted) {
  const XY centroid{(gamut.Red.X + gamut.Green.X + gamut.Blue.X) / 3,
                    (gamut.Red.Y + gamut.Green.Y + gamut.Blue.Y) / 3};
  const XY step{(centroid.X - wanted.X) / kCentroidSteps, (centroid.Y - wanted.Y) / kCentroidSteps};
  XY point = wanted;
  for (int i = 0; i < kCentroidSteps; ++i) {
    point.X += step.X;
    point.Y += step.Y;
    if (gamut.Contains(point)) return point;
  }
  return centroid;
}

// Chromaticities of real primaries lie well within this; a gamut beyond it would make the grid
// search run for hours (or forever, once a 0.001 step no longer changes a coordinate), so it is
// only walked toward its centroid.
constexpr double kPlausibleMin = -1;
constexpr double kPlausibleMax = 2;

bool isPlausible(const Gamut& gamut) {
  const auto plausible = [](double v) { return kPlausibleMin <= v && v <= kPlausibleMax; };
  return std::ranges::all_of(cornersOf(gamut),
                             [&](const XY& c) { return plausible(c.X) && plausible(c.Y); });
}

// Beyond this the distances of rows a grid step apart may round to the same value, which the
// column shortcut of fastCoarseSearch does not allow for.
constexpr double kFastSearchReach = 1e6;

using CoarseSearch = std::optional<XY> (*)(const Gamut&, const XY&);

XY conformWith(const Gamut& gamut, const XY& wanted, CoarseSearch coarseSearch) {
  if (gamut.Contains(wanted)) return wanted;
  if (!isPlausible(gamut)) return centroidWalk(gamut, wanted);
  const auto best = coarseSearch(gamut, wanted);
  if (!best) return centroidWalk(gamut, wanted);
  return refine(gamut, wanted, *best);
}

std::optional<XY> productionCoarseSearch(const Gamut& gamut, const XY& wanted) {
  const bool modest =
      std::abs(wanted.X) <= kFastSearchReach && std::abs(wanted.Y) <= kFastSearchReach;
  return modest ? fastCoarseSearch(gamut, wanted) : literalCoarseSearch(gamut, wanted);
}

}  // namespace

bool Gamut::Contains(const color::XY& point) const {
  return containsWithin(*this, getBounds(*this), point);
}

XY Gamut::Conform(const color::XY& point) const {
  return conformWith(*this, point, productionCoarseSearch);
}

XY Gamut::ConformReference(const color::XY& point) const {
  return conformWith(*this, point, literalCoarseSearch);
}

bool Contains(const std::optional<Gamut>& gamut, const XY& point) {
  return !gamut || gamut->Contains(point);
}

XY Conform(const std::optional<Gamut>& gamut, const XY& point) {
  return gamut ? gamut->Conform(point) : point;
}

nlohmann::json ToJson(const Gamut& gamut) {
  nlohmann::json json = nlohmann::json::object();
  jsontools::Put(json, "label", gamut.Label, jsontools::WhenEmpty::LeaveOut);
  jsontools::Put(json, "red", gamut.Red);
  jsontools::Put(json, "green", gamut.Green);
  jsontools::Put(json, "blue", gamut.Blue);
  return json;
}

Status FromJson(const nlohmann::json& json, Gamut& gamut) {
  return jsontools::ReadObject(json, "label", gamut.Label, "red", gamut.Red, "green", gamut.Green,
                               "blue", gamut.Blue);
}

}  // namespace quorbel::color
