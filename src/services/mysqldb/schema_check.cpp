#include "services/mysqldb/schema_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/mysql/mysql_pool.h"
#include "platform/text.h"

namespace quorbel::mysqldb {
namespace {

using platform::AsciiEqualIgnoringCase;

// The first word of `text` and what follows it; a back-quoted identifier is one word without its
// quotes.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  text = platform::TrimSpaces(text);
  if (text.starts_with('`')) {
    const auto close = text.find('`', 1);
    if (close == std::string_view::npos) return {text.substr(1), {}};
    return {text.substr(1, close - 1), text.substr(close + 1)};
  }
  std::size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
         text[end] != '(' && text[end] != ',') {
    ++end;
  }
  return {text.substr(0, end), text.substr(end)};
}

// Lines of a table's body that define no column.
bool definesNoColumn(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "PRIMARY", "KEY",   "UNIQUE", "INDEX",    "CONSTRAINT",
      "FOREIGN", "CHECK", "PERIOD", "FULLTEXT", "SPATIAL"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view keyword) {
    return AsciiEqualIgnoringCase(word, keyword);
  });
}

// "CREATE TABLE [IF NOT EXISTS] name (": the name.
std::optional<std::string> createdTable(std::string_view line) {
  auto [create, rest] = firstWord(line);
  if (!AsciiEqualIgnoringCase(create, "CREATE")) return std::nullopt;
  auto [table, afterTable] = firstWord(rest);
  if (!AsciiEqualIgnoringCase(table, "TABLE")) return std::nullopt;
  auto [name, afterName] = firstWord(afterTable);
  if (AsciiEqualIgnoringCase(name, "IF")) {
    auto [notWord, afterNot] = firstWord(afterName);
    auto [exists, afterExists] = firstWord(afterNot);
    name = firstWord(afterExists).first;
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

Result<std::vector<TableColumns>> ReadSchemaScript(std::string_view script) {
  std::vector<TableColumns> tables;
  bool inTable = false;
  while (!script.empty()) {
    const auto end = script.find('\n');
    const std::string_view line = platform::TrimSpaces(script.substr(0, end));
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    if (line.empty() || line.starts_with("--")) continue;
    if (!inTable) {
      if (auto name = createdTable(line)) {
        tables.push_back({*name, {}});
        inTable = true;
      }
      continue;
    }
    if (line.starts_with(')')) {
      inTable = false;
      continue;
    }
    const std::string_view word = firstWord(line).first;
    if (!word.empty() && !definesNoColumn(word)) tables.back().columns.emplace_back(word);
  }
  if (tables.empty()) return Fail("the schema script makes no table");
  return tables;
}

Result<SchemaGaps> FindSchemaGaps(const platform::Context& context, platform::mysql::Pool& pool,
                                  const std::vector<TableColumns>& expected) {
  auto rows = pool.Query(context,
                         "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
                         "WHERE TABLE_SCHEMA = DATABASE()",
                         {});
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::set<std::string>> present;
  for (const auto& row : *rows) {
    const auto* table = row.size() == 2 ? std::get_if<std::string>(&row[0]) : nullptr;
    const auto* column = row.size() == 2 ? std::get_if<std::string>(&row[1]) : nullptr;
    if (table != nullptr && column != nullptr)
      present[*table].insert(platform::AsciiLower(*column));
  }
  SchemaGaps gaps;
  for (const TableColumns& table : expected) {
    const auto found = present.find(table.table);
    if (found == present.end()) {
      gaps.missingTables.push_back(table.table);
      continue;
    }
    for (const std::string& column : table.columns) {
      if (!found->second.contains(platform::AsciiLower(column))) {
        gaps.missingColumns.push_back(fmt::format("{}.{}", table.table, column));
      }
    }
  }
  return gaps;
}

}  // namespace quorbel::mysqldb
