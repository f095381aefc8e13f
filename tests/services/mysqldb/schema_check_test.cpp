#include "services/mysqldb/schema_check.h"

#include <gtest/gtest.h>

#include "platform/mysql/mysql_pool.h"
#include "support/test_database.h"

namespace quorbel::mysqldb {
namespace {

using platform::Context;

std::vector<std::string> columnsOf(const std::vector<TableColumns>& tables, std::string_view name) {
  for (const TableColumns& table : tables) {
    if (table.table == name) return table.columns;
  }
  return {};
}

TEST(SchemaCheckTest, ReadsTheTablesAndColumnsOfCreateStatements) {
  auto tables = ReadSchemaScript(R"sql(-- a comment: CREATE TABLE not_this (x INT)
CREATE TABLE IF NOT EXISTS first (
  id    VARBINARY(1020) NOT NULL,
  `match` TEXT NOT NULL,
  hash  BINARY(32) AS (UNHEX(SHA2(id, 256))) STORED,
  PRIMARY KEY (id),
  KEY first_match (`match`(16)),
  UNIQUE KEY first_hash (hash),
  CONSTRAINT first_check CHECK (id <> '')
) ENGINE = InnoDB;

create table second (
  Value TEXT
);
)sql");
  ASSERT_TRUE(tables) << tables.error().Text();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].table, "first");
  EXPECT_EQ((*tables)[0].columns, (std::vector<std::string>{"id", "match", "hash"}));
  EXPECT_EQ((*tables)[1].table, "second");
  EXPECT_EQ((*tables)[1].columns, (std::vector<std::string>{"Value"}));

  EXPECT_FALSE(ReadSchemaScript("-- nothing here\nSELECT 1;\n"));
}

TEST(SchemaCheckTest, TheBuiltInSchemaIsTheOneTheStatementsUse) {
  auto tables = ReadSchemaScript(BuiltInSchemaScript());
  ASSERT_TRUE(tables) << tables.error().Text();
  EXPECT_EQ(columnsOf(*tables, "device_alias"), (std::vector<std::string>{"id", "alias"}));
  EXPECT_EQ(columnsOf(*tables, "device_assignment"),
            (std::vector<std::string>{"id", "created_date", "match", "effect"}));
  EXPECT_EQ(
      columnsOf(*tables, "script_trigger"),
      (std::vector<std::string>{"id", "name", "event", "device_match", "parameter", "script_target",
                                "script_name", "script_pre", "script_post"}));
  EXPECT_EQ(columnsOf(*tables, "script_variable"),
            (std::vector<std::string>{"scope", "name", "value", "scope_hash"}));
}

TEST(SchemaCheckTest, FindsTheTablesAndColumnsADatabaseLacks) {
  auto database = testsupport::TestDatabase::Require();
  if (!database) return;
  const auto& settings = database->Settings();
  auto pool = platform::mysql::Pool::Open(
      {settings.host, settings.port, settings.user, settings.password, settings.schema});
  ASSERT_TRUE(pool) << pool.error().Text();
  auto expected = ReadSchemaScript(BuiltInSchemaScript());
  ASSERT_TRUE(expected);

  auto gaps = FindSchemaGaps(Context::Background(), **pool, *expected);
  ASSERT_TRUE(gaps) << gaps.error().Text();
  EXPECT_TRUE(gaps->Empty()) << "a database made by db/schema.sql has everything";

  ASSERT_TRUE((*pool)->Exec(Context::Background(), "DROP TABLE script", {}));
  ASSERT_TRUE((*pool)->Exec(Context::Background(), "ALTER TABLE device_info DROP COLUMN data", {}));
  gaps = FindSchemaGaps(Context::Background(), **pool, *expected);
  ASSERT_TRUE(gaps) << gaps.error().Text();
  EXPECT_EQ(gaps->missingTables, (std::vector<std::string>{"script"}));
  EXPECT_EQ(gaps->missingColumns, (std::vector<std::string>{"device_info.data"}));
}

}  // namespace
}  // namespace quorbel::mysqldb
