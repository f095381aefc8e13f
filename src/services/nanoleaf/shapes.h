// The names and icons of the controller's panel shape types ("Hexagon", "shape_hexagon"), fixed
// at start. Pure functions over constant tables; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel::nanoleaf {

// The layout entry of the controller itself on Shapes and Elements; it is not a panel.
inline constexpr std::string_view kShapesControllerName = "Shapes Controller";

// "Unknown:<number>" for a type outside the table.
std::string ShapeTypeName(std::int64_t shapeType);
// "lightbulb" for a type outside the table.
std::string ShapeIcon(std::int64_t shapeType);

}  // namespace quorbel::nanoleaf
