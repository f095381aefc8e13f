// A private database per test, on the server named by QUORBEL4_TEST_DB_HOST, _PORT, _USER,
// _PASSWORD and _SCHEMA (./dev test exports them; `eval "$(./dev db test-env)"` does by hand).
//
// Each TestDatabase is a fresh database named after _SCHEMA with the tables of db/schema.sql,
// dropped again when the object goes, so tests that run in parallel never see each other's rows.
// Databases left behind by test processes that died are dropped by the next one.
// Use from the thread that runs the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mysql/mysql_pool.h"
#include "platform/result.h"

namespace quorbel::testsupport {

// Skips the calling test for `reason`, or fails it when CI=true, where every test must run.
// The caller returns at once after it.
void SkipOrFailOnCI(const std::string& reason);

// The statements of db/schema.sql, which make the eight tables.
Result<std::string> SchemaScript();

struct DatabaseSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string schema;
};

// A connection pool on `database`, for a test to seed and read its tables.
Result<std::unique_ptr<platform::mysql::Pool>> OpenPool(const DatabaseSettings& database);

// The QUORBEL4_DB_* entries ("NAME=value") that point a server process at `database`.
std::vector<std::string> ServerDatabaseEnvironment(const DatabaseSettings& database);

class TestDatabase {
 public:
  // Null when the test database is not configured: the test is then skipped with a message, or
  // fails when CI=true. Also null, with the test failed, when the server cannot be used.
  // Call from a test body or SetUp and return at once when null.
  static std::unique_ptr<TestDatabase> Require();
  // The same without a test: an error when the test database is not configured or not usable.
  static Result<std::unique_ptr<TestDatabase>> Create();

  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // The settings of the server, with `schema` naming this fresh database.
  const DatabaseSettings& Settings() const { return settings; }

 private:
  explicit TestDatabase(DatabaseSettings fresh) : settings(std::move(fresh)) {}
  static Result<std::unique_ptr<TestDatabase>> create(const DatabaseSettings& server);
  DatabaseSettings settings;
};

}  // namespace quorbel::testsupport
