#include "services/hue/entertainment.h"

#include <algorithm>

namespace quorbel::hue {

namespace {

constexpr std::int64_t kLastChannel = 19;

// The light an entertainment service renders: named by newer bridges, its owner's light before.
std::optional<std::string> lightOf(const Resources& resources, const std::string& serviceID) {
  const auto service = resources.find(serviceID);
  if (service == resources.end() || service->second.Type != "entertainment") return std::nullopt;
  if (const auto& renderer = service->second.RendererReference;
      renderer && renderer->Kind == "light")
    return resources.contains(renderer->ID) ? std::optional(renderer->ID) : std::nullopt;
  if (!service->second.Owner) return std::nullopt;
  const auto owner = resources.find(service->second.Owner->ID);
  if (owner == resources.end()) return std::nullopt;
  auto light = owner->second.ServiceID("light");
  if (!light || !resources.contains(*light)) return std::nullopt;
  return light;
}

}  // namespace

std::vector<EntertainmentArea> EntertainmentAreasOf(const Resources& resources) {
  std::vector<EntertainmentArea> areas;
  for (const auto& [id, resource] : resources) {
    if (resource.Type != "entertainment_configuration") continue;
    EntertainmentArea area;
    area.ID = id;
    area.Name = resource.Metadata.Name;
    area.Active = resource.Status == "active";
    if (area.Active && resource.ActiveStreamer) area.Streamer = resource.ActiveStreamer->ID;
    area.ChannelCount = resource.Channels.size();
    for (const EntertainmentChannel& channel : resource.Channels) {
      if (channel.ChannelID < 0 || channel.ChannelID > kLastChannel || channel.Members.empty())
        continue;
      auto light = lightOf(resources, channel.Members.front().Service.ID);
      if (!light) continue;
      area.Channels.emplace_back(static_cast<std::uint8_t>(channel.ChannelID), *light);
      if (std::ranges::find(area.Lights, *light) == area.Lights.end())
        area.Lights.push_back(*light);
    }
    areas.push_back(std::move(area));
  }
  return areas;
}

}  // namespace quorbel::hue
