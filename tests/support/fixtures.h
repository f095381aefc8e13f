// Data recorded from real hubs, kept in the repository under tests/fixtures (hue/, nanoleaf/,
// tradfri/; where each file comes from is in tests/fixtures/PROVENANCE.md). The build passes the
// folder's path in, so a test reads the fixtures of the checkout it was built from.
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quorbel::testsupport {

// The path of a fixture named relative to the folder, such as "hue/openhab_light.json".
std::filesystem::path FixturePath(std::string_view name);

// The bytes of a fixture; an error naming the path when it cannot be read.
[[nodiscard]] Result<std::string> ReadFixture(std::string_view name);

// A fixture read as JSON; an error naming the path when it cannot be read or parsed.
[[nodiscard]] Result<nlohmann::json> ReadJsonFixture(std::string_view name);

}  // namespace quorbel::testsupport
