// What the persistence tests share: a fresh database of a test's own with the statements to seed
// and read its tables, and the stored form of a hardware report to seed it with. Use from the
// thread that runs the test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/test_database.h"

namespace quorbel::testsupport {

// The stored form of a colour lamp's hardware report (marked stale, as the server stores it), for
// seeding the table device_info: the server learns the lamp from its own replay.
std::string StoredHardwareState(const std::string& id, const std::string& internalName);

// The test body returns at once when `queries` is null (the database is not configured or not
// usable; the test is then skipped or failed).
class OnTestDatabase : public ::testing::Test {
 protected:
  void SetUp() override;

  const DatabaseSettings& Settings() const { return database->Settings(); }

  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<platform::mysql::Pool> pool;
  std::unique_ptr<mysqlgen::Queries> queries;
};

}  // namespace quorbel::testsupport
