// One panel of a controller as the bridge streams it: its layout, the last requested power and
// intensity, the four colour bytes to send and when they should be reached, and the bookkeeping of
// the fast send and the slow resends.
//
// A plain record without a lock of its own: the bridge's `mu` guards every panel.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device/state.h"
#include "platform/context.h"
#include "services/nanoleaf/datagrams.h"

namespace quorbel::nanoleaf {

// Red, green, blue and a fourth byte that is 255 while the panel shows a colour; all four are 0
// while it is off or has never been set.
using RGBA = std::array<std::uint8_t, 4>;

// How many slow resends follow a change, and how many ticks lie between them.
inline constexpr int kSlowUpdatesAfterChange = 3;
inline constexpr int kTicksPerSlowUpdate = 10;

struct Panel {
  std::uint16_t ID = 0;
  std::string FullID;  // the panel's device ID
  bool On = false;
  double Intensity = 0;
  RGBA ColorRGBA{};
  platform::Clock::time_point TransitionAt{};
  std::int64_t O = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t ShapeType = 0;
  bool Stale = false;  // to be sent at the next tick
  int SlowUpdates = 0;
  int TicksUntilSlowUpdate = 0;

  // Takes the change's power and intensity and sends the colour they give, white without one.
  void apply(const device::State& change, platform::Clock::time_point transitionAt);
  // Marks the panel for sending when the bytes differ; the transition time is taken either way.
  void update(const RGBA& bytes, platform::Clock::time_point transitionAt);
  // The panel's 8-byte datagram record, with the transition still to go from `now`.
  PanelRecord message(platform::Clock::time_point now) const;
};

// The four bytes of a lit panel for an RGB colour at an intensity.
RGBA LitBytes(const color::RGB& rgb, double intensity);

}  // namespace quorbel::nanoleaf
