// Feeds resource lists to the driver's decoding of entertainment areas: what a broken or hostile
// bridge can say of its areas (channels, members, the services and lights they name) goes through
// the resource decoder, the areas a bridge streams to, and their frames. Nothing may crash or
// throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/huestream/hue_stream.h"
#include "services/hue/entertainment.h"
#include "services/hue/records.h"

using namespace quorbel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = hue::DecodeResourceList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  hue::Resources resources;
  for (hue::ResourceData& resource : *list) resources.insert_or_assign(resource.ID, resource);
  for (const hue::EntertainmentArea& area : hue::EntertainmentAreasOf(resources)) {
    huestream::Frame frame{0, huestream::ColorSpace::XYBrightness, area.ID, {}};
    for (const auto& [channel, light] : area.Channels) {
      if (frame.Channels.size() < huestream::kMaxChannels) frame.Channels.push_back({channel, {}});
    }
    (void)huestream::Encode(frame);
  }
  return 0;
}
