// The entertainment areas of a bridge (its "entertainment_configuration" resources), as the
// driver streams to them: each area's channels with the light each one drives, its lights, and
// whether it streams and for which application.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/hue/resource.h"

namespace quorbel::hue {

struct EntertainmentArea {
  std::string ID;
  std::string Name;
  bool Active = false;                  // streaming now, for whichever application
  std::optional<std::string> Streamer;  // the application that streams ("auth_v1" ID)
  std::size_t ChannelCount = 0;
  // The channels that drive a light the bridge knows: channel ID, light ID. A light of many
  // segments has many channels.
  std::vector<std::pair<std::uint8_t, std::string>> Channels;
  std::vector<std::string> Lights;  // each once, in channel order

  bool operator==(const EntertainmentArea&) const = default;
};

// The areas of a resource list, in no particular order. A channel whose service names no light
// the list has (a light of another kind, gone since) drives nothing.
std::vector<EntertainmentArea> EntertainmentAreasOf(const Resources& resources);

}  // namespace quorbel::hue
