// What the end-to-end benchmarks share: a home of stored lamps that the server replays at start
// as its devices, the effects they post to it, and small steps against its HTTP interface. Every
// wait is bounded. One thread per call; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"
#include "support/test_database.h"

namespace quorbel::bench {

// Every lamp moves one stop per 50 ms tick.
extern const char kGradient[];
// Applied once, so the picture stands still.
extern const char kStill[];

// The hardware reports of `count` colour lamps ("bench:hub:lamp0000" …) stored as the server
// stores them.
[[nodiscard]] Status SeedLamps(const testsupport::DatabaseSettings& settings, int count);

// POST "/command", tried again while the HTTP service still waits for the bus; an error unless
// answered 200.
[[nodiscard]] Status PostCommand(std::uint16_t port, const std::string& json);

// GET "/state"'s body; nothing unless answered 200.
std::optional<std::string> GetState(std::uint16_t port);

// Whether GET "/state" shows `count` devices.
bool HoldsDevices(std::uint16_t port, int count);

}  // namespace quorbel::bench
