// Data recorded from real hubs, kept in the repository under tests/fixtures (hue/, nanoleaf/,
// tradfri/; where each file comes from is in tests/fixtures/PROVENANCE.md), and the table of hub
// addresses that the drivers and the web UI share. The build passes the folder's path in, so a
// test reads the fixtures of the checkout it was built from.
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quorbel::testsupport {

// The path of a fixture named relative to the folder, such as "hue/openhab_light.json".
std::filesystem::path FixturePath(std::string_view name);

// The bytes of a fixture; an error naming the path when it cannot be read.
[[nodiscard]] Result<std::string> ReadFixture(std::string_view name);

// A fixture read as JSON; an error naming the path when it cannot be read or parsed.
[[nodiscard]] Result<nlohmann::json> ReadJsonFixture(std::string_view name);

// One address of hub_addresses.json for one hub kind: the hub ID it makes, or nothing where the
// kind refuses it.
struct HubAddressCase {
  std::string address;
  std::optional<std::string> id;
};

// The cases for `kind` ("hue", "nanoleaf", "tradfri"); an error when the table cannot be read.
[[nodiscard]] Result<std::vector<HubAddressCase>> HubAddressCases(std::string_view kind);

}  // namespace quorbel::testsupport
