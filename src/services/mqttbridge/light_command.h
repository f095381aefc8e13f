// A command in Home Assistant's JSON light schema, as the manual state it asks of a device or a
// room: "state" ("ON" or "OFF"), "brightness" (0 to 255), "color_temp" (Kelvin, as the discovery
// configs ask for; a value below 1000 is read as mireds, as older clients send),
// "color_temp_kelvin" (Kelvin), "color" ({"x", "y"}, {"h", "s"} with s in percent, or {"r", "g",
// "b"} of 0 to 255) and "transition" (seconds; taken, though a manual state shows at once). Other
// members are ignored. "OFF" asks for nothing but the power.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "effects/effects.h"
#include "platform/result.h"

namespace quorbel::mqttbridge {

// Commands are a few dozen bytes; anything far beyond is refused unread.
inline constexpr std::size_t kMaxCommandBytes = 16 * 1024;

// The manual effect the payload asks for; errors say what is wrong ("brightness must be a number
// from 0 to 255").
[[nodiscard]] Result<effects::Manual> ReadLightCommand(std::string_view payload);

// A pattern that matches exactly `text`, glob characters and all.
std::string LiteralPattern(std::string_view text);

}  // namespace quorbel::mqttbridge
