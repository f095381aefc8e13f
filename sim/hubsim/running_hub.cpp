#include "sim/hubsim/running_hub.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace quorbel::sim {

nlohmann::json ToJson(const LampView& lamp) {
  nlohmann::json view = {{"id", lamp.id},
                         {"name", lamp.name},
                         {"on", lamp.on},
                         {"brightness", lamp.brightness},
                         {"color", lamp.color},
                         {"detail", lamp.detail},
                         {"takesColor", lamp.takesColor}};
  if (lamp.reachable) view["reachable"] = *lamp.reachable;
  return view;
}

std::string CssColor(double red, double green, double blue) {
  auto byte = [](double component) {
    return static_cast<int>(std::lround(std::clamp(component, 0.0, 1.0) * 255));
  };
  return fmt::format("#{:02x}{:02x}{:02x}", byte(red), byte(green), byte(blue));
}

Result<HandChange> ReadHandChange(const nlohmann::json& action) {
  HandChange change;
  if (auto on = action.find("on"); on != action.end()) {
    if (!on->is_boolean()) return Fail("\"on\" must be true or false");
    change.on = on->get<bool>();
  }
  if (auto color = action.find("color"); color != action.end()) {
    const std::string text = color->is_string() ? color->get<std::string>() : std::string();
    unsigned value = 0;
    if (text.size() != 7 || text[0] != '#' || std::sscanf(text.c_str() + 1, "%6x", &value) != 1 ||
        text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
      return Fail("\"color\" must be \"#rrggbb\"");
    }
    change.rgb = std::array<double, 3>{((value >> 16) & 0xff) / 255.0,
                                       ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
  }
  if (auto brightness = action.find("brightness"); brightness != action.end()) {
    if (!brightness->is_number() || brightness->get<double>() < 0 ||
        brightness->get<double>() > 1) {
      return Fail("\"brightness\" must be a number from 0 to 1");
    }
    change.brightness = brightness->get<double>();
  }
  if (!change.on && !change.rgb && !change.brightness) {
    return Fail("a change by hand needs \"on\", \"color\" or \"brightness\"");
  }
  return change;
}

}  // namespace quorbel::sim
