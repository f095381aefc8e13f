#include "services/hue/resource_update.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorbel::hue {

std::string ResourceUpdate::MarshalJSON() const {
  std::vector<std::string> fragments;
  if (Name)
    fragments.push_back(fmt::format(R"("metadata":{{"name":{}}})", nlohmann::json(*Name).dump()));
  if (Power) fragments.push_back(fmt::format(R"("on":{{"on":{}}})", *Power));
  if (ColorXY) {
    fragments.push_back(
        fmt::format(R"("color":{{"xy":{{"x":{:.6f},"y":{:.6f}}}}})", ColorXY->X, ColorXY->Y));
  }
  if (Brightness)
    fragments.push_back(fmt::format(R"("dimming":{{"brightness":{:.6f}}})", *Brightness));
  if (Mirek) fragments.push_back(fmt::format(R"("color_temperature":{{"mirek":{}}})", *Mirek));
  if (TransitionDuration) {
    using std::chrono::milliseconds;
    auto tenths = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::deci>>(
        *TransitionDuration);
    fragments.push_back(fmt::format(R"("dynamics":{{"duration":{}}})",
                                    std::chrono::duration_cast<milliseconds>(tenths).count()));
  }
  return fmt::format("{{{}}}", fmt::join(fragments, ","));
}

std::vector<ResourceUpdate> ResourceUpdate::Split() const {
  std::vector<ResourceUpdate> parts;
  auto add = [&](auto member) {
    if (!(this->*member)) return;
    ResourceUpdate part;
    part.*member = this->*member;
    part.TransitionDuration = TransitionDuration;
    parts.push_back(std::move(part));
  };
  add(&ResourceUpdate::Name);
  add(&ResourceUpdate::Power);
  add(&ResourceUpdate::ColorXY);
  add(&ResourceUpdate::Brightness);
  add(&ResourceUpdate::Mirek);
  return parts;
}

}  // namespace quorbel::hue
