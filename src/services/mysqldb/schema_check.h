// What the server expects of its database, and whether a database has it: every table of the
// schema this build was made with (db/schema.sql, embedded at build time) with every column,
// checked against the database's own catalogue. For `quorbel4-server --check-config`, so that an
// install whose schema is missing or out of date is told so before the first statement fails.
//
// Pure functions apart from `FindSchemaGaps`, which runs one query on the pool it is given; all
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform::mysql {
class Pool;
}

namespace quorbel::mysqldb {

struct TableColumns {
  std::string table;
  std::vector<std::string> columns;  // in the order the schema names them
};

// The tables and columns of the CREATE TABLE statements of a schema script; keys, indexes and
// comments are passed over. An error when the script makes no table.
[[nodiscard]] Result<std::vector<TableColumns>> ReadSchemaScript(std::string_view script);

// db/schema.sql as this build knows it.
std::string_view BuiltInSchemaScript();

struct SchemaGaps {
  std::vector<std::string> missingTables;
  std::vector<std::string> missingColumns;  // "table.column", of the tables that are present
  bool Empty() const { return missingTables.empty() && missingColumns.empty(); }
};

// What `expected` names that the connection's current database lacks. Table names compare
// exactly, column names without regard to case, as the server compares them.
[[nodiscard]] Result<SchemaGaps> FindSchemaGaps(const platform::Context& context,
                                                platform::mysql::Pool& pool,
                                                const std::vector<TableColumns>& expected);

}  // namespace quorbel::mysqldb
