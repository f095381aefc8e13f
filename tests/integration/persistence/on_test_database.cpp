#include "integration/persistence/on_test_database.h"

#include <nlohmann/json.hpp>

namespace quorbel::testsupport {

std::string StoredHardwareState(const std::string& id, const std::string& internalName) {
  return nlohmann::json{
      {"id", id},
      {"internalName", internalName},
      {"supportFlags", 15},
      {"colorFlags", 7},
      {"buttons", nullptr},
      {"state", {{"power", true}, {"intensity", 0.5}, {"color", "hs:120.00,1.000"}}},
      {"batteryPercentage", nullptr},
      {"unreachable", false},
      {"stale", true}}
      .dump();
}

void OnTestDatabase::SetUp() {
  database = TestDatabase::Require();
  if (!database) return;
  auto opened = OpenPool(database->Settings());
  ASSERT_TRUE(opened) << opened.error().Text();
  pool = std::move(*opened);
  queries = std::make_unique<mysqlgen::Queries>(*pool);
}

}  // namespace quorbel::testsupport
