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

}  // namespace quorbel::testsupport
