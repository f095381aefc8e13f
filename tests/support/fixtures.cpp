#include "support/fixtures.h"

#include <fstream>
#include <sstream>

namespace quorbel::testsupport {

std::filesystem::path FixturePath(std::string_view name) {
  return std::filesystem::path(QUORBEL_FIXTURES_DIR) / name;
}

Result<std::string> ReadFixture(std::string_view name) {
  const std::filesystem::path path = FixturePath(name);
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("cannot read fixture " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Result<nlohmann::json> ReadJsonFixture(std::string_view name) {
  auto text = ReadFixture(name);
  if (!text) return Fail(text.error());
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return Fail("fixture " + FixturePath(name).string() + " is not JSON");
  return json;
}

Result<std::vector<HubAddressCase>> HubAddressCases(std::string_view kind) {
  auto table = ReadJsonFixture("hub_addresses.json");
  if (!table) return Fail(table.error());
  std::vector<HubAddressCase> cases;
  for (const nlohmann::json& entry : table->at("cases")) {
    const nlohmann::json& id = entry.at(kind);
    cases.push_back({entry.at("address").get<std::string>(),
                     id.is_null() ? std::nullopt : std::optional(id.get<std::string>())});
  }
  if (cases.empty()) return Fail("hub_addresses.json holds no case");
  return cases;
}

}  // namespace quorbel::testsupport
