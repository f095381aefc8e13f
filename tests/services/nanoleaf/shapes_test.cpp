#include "services/nanoleaf/shapes.h"

#include <gtest/gtest.h>

namespace quorbel::nanoleaf {
namespace {

TEST(Shapes, NameAndIconByTypeWithFallbacks) {
  struct Case {
    std::int64_t type;
    const char* name;
    const char* icon;
  };
  const Case cases[] = {
      {0, "Legacy Triangle", "shape_triangle"},
      {1, "Rhythm", "shape_triangle"},
      {2, "Square", "shape_square"},
      {3, "Control Square Master", "shape_square"},
      {4, "Control Square Passive", "shape_square"},
      {7, "Hexagon", "shape_hexagon"},
      {8, "Triangle", "shape_triangle"},
      {9, "Mini Triangle", "shape_triangle"},
      {12, "Shapes Controller", "shape_hexagon"},
      {15, "Element Corner", "shape_hexagon_corner"},
      {5, "Unknown:5", "lightbulb"},
      {20, "Unknown:20", "lightbulb"},
      {-1, "Unknown:-1", "lightbulb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShapeTypeName(c.type), c.name) << c.type;
    EXPECT_EQ(ShapeIcon(c.type), c.icon) << c.type;
  }
}

}  // namespace
}  // namespace quorbel::nanoleaf
