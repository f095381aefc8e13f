/*
 * Both functions look a shape number up in one constant table, so a single entry gives a type its
 * name and its icon, and a number without an entry gets a fallback text instead of an error.
 */
#include "services/nanoleaf/shapes.h"

#include <map>
#include <string_view>

namespace quorbel::nanoleaf {

namespace {

struct Shape {
  std::string_view name;
  std::string_view icon;
};

// Built on the first call, which C++ runs once even when threads arrive together, and constant
// afterwards, so lookups take no lock.
const std::map<std::int64_t, Shape>& shapeTable() {
  static const std::map<std::int64_t, Shape> table{
      {0, {"Legacy Triangle", "shape_triangle"}},
      {1, {"Rhythm", "shape_triangle"}},
      {2, {"Square", "shape_square"}},
      {3, {"Control Square Master", "shape_square"}},
      {4, {"Control Square Passive", "shape_square"}},
      {7, {"Hexagon", "shape_hexagon"}},
      {8, {"Triangle", "shape_triangle"}},
      {9, {"Mini Triangle", "shape_triangle"}},
      {12, {kShapesControllerName, "shape_hexagon"}},
      {15, {"Element Corner", "shape_hexagon_corner"}},
  };
  return table;
}

}  // namespace

std::string ShapeTypeName(std::int64_t shapeType) {
  const auto& table = shapeTable();
  const auto found = table.find(shapeType);
  // The numbers have gaps: 5 has no entry and gives "Unknown:5".
  if (found == table.end()) return "Unknown:" + std::to_string(shapeType);
  return std::string(found->second.name);
}

std::string ShapeIcon(std::int64_t shapeType) {
  const auto& table = shapeTable();
  const auto found = table.find(shapeType);
  return std::string(found == table.end() ? "lightbulb" : found->second.icon);
}

}  // namespace quorbel::nanoleaf
