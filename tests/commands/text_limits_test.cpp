#include "commands/text_limits.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quorbel::commands {
namespace {

TEST(TextLimits, CountCharactersOrBytesAndNameTheFieldAndTheLimit) {
  const std::string fourBytes = "\xF0\x9F\x92\xA1";  // one character
  struct Case {
    std::string text;
    TextLimit limit;
    std::string error;  // empty: it fits
  };
  const Case cases[] = {
      {std::string(255, 'a'), kNameLimit, ""},
      {std::string(256, 'a'), kNameLimit, "f is longer than 255 characters"},
      {[&] {
         std::string text;
         for (int i = 0; i < 255; ++i) text += fourBytes;
         return text;
       }(),
       kNameLimit, ""},
      {std::string(254, 'a') + fourBytes + "b", kNameLimit, "f is longer than 255 characters"},
      {std::string(10, 'a'), {0, 10}, ""},
      {std::string(9, 'a') + "\xC3\xA9", {0, 10}, "f is longer than 10 bytes"},
      {"", kPatternLimit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto fits = CheckLength("f", c.text, c.limit);
    EXPECT_EQ(fits ? std::string() : fits.error().Text(), c.error);
  }
}

// What a column of db/schema.sql holds: characters (CHAR, VARCHAR) or bytes (BINARY, VARBINARY,
// TEXT).
struct Capacity {
  std::size_t characters = 0;
  std::size_t bytes = 0;
};

std::map<std::string, Capacity> schemaColumns() {
  std::ifstream file(QUORBEL_SCHEMA_FILE);
  std::stringstream text;
  text << file.rdbuf();
  std::map<std::string, Capacity> columns;
  const std::regex table(R"(CREATE TABLE IF NOT EXISTS (\w+) \(([^;]*)\))");
  const std::regex column(R"(^\s+`?(\w+)`?\s+(VARBINARY|BINARY|VARCHAR|CHAR|TEXT)(?:\((\d+)\))?)",
                          std::regex::multiline);
  const std::string schema = text.str();
  for (std::sregex_iterator t(schema.begin(), schema.end(), table), end; t != end; ++t) {
    const std::string body = (*t)[2];
    for (std::sregex_iterator c(body.begin(), body.end(), column); c != end; ++c) {
      const std::string type = (*c)[2];
      const std::size_t size = (*c)[3].matched ? std::stoul((*c)[3]) : 65535;
      Capacity& capacity = columns[std::string((*t)[1]) + "." + std::string((*c)[1])];
      (type.ends_with("CHAR") ? capacity.characters : capacity.bytes) = size;
    }
  }
  return columns;
}

// The most UTF-8 bytes a text within `limit` can have.
std::size_t mostBytes(TextLimit limit) {
  if (limit.bytes != 0) return limit.bytes;
  return 4 * limit.characters;
}

TEST(TextLimits, AreWhatTheColumnsOfTheSchemaHold) {
  struct Stored {
    const char* column;
    TextLimit limit;
    std::size_t prefix = 0;  // bytes stored before the text
  };
  const Stored stored[] = {
      {"device_alias.id", kNameLimit},
      {"device_alias.alias", kNameLimit},
      {"device_auth.id", kNameLimit},
      {"device_auth.api_key", kLongTextLimit},
      {"device_info.id", kNameLimit},
      {"device_assignment.match", kPatternLimit},
      {"device_assignment_origin.origin", kLongTextLimit},
      {"script.name", kNameLimit},
      {"script_trigger.name", kNameLimit},
      {"script_trigger.event", kNameLimit},
      {"script_trigger.device_match", kPatternLimit},
      {"script_trigger.parameter", kLongTextLimit},
      {"script_trigger.script_target", kPatternLimit},
      {"script_trigger.script_name", kNameLimit},
      {"script_variable.scope", kPatternLimit, kPatternScopePrefix.size()},
      {"script_variable.name", kNameLimit},
      {"script_variable.value", kLongTextLimit},
  };
  const auto columns = schemaColumns();
  // Each limit is all that some column holds, so that none refuses what could be stored.
  std::map<std::pair<std::size_t, std::size_t>, bool> tight;
  for (const Stored& s : stored) {
    SCOPED_TRACE(s.column);
    auto found = columns.find(s.column);
    ASSERT_NE(found, columns.end()) << "no such text column in db/schema.sql";
    const Capacity& capacity = found->second;
    bool fits = false;
    bool exact = false;
    if (capacity.characters != 0) {
      // A character column holds as many characters as it says, of any size.
      const std::size_t characters = s.limit.characters != 0 ? s.limit.characters : s.limit.bytes;
      fits = s.prefix + characters <= capacity.characters;
      exact = s.prefix + characters == capacity.characters;
    } else {
      fits = s.prefix + mostBytes(s.limit) <= capacity.bytes;
      exact = s.prefix + mostBytes(s.limit) == capacity.bytes;
    }
    EXPECT_TRUE(fits) << "the column cannot hold every text within the limit";
    if (exact) tight[{s.limit.characters, s.limit.bytes}] = true;
  }
  for (const TextLimit limit : {kNameLimit, kPatternLimit, kLongTextLimit}) {
    EXPECT_TRUE((tight[{limit.characters, limit.bytes}]))
        << limit.characters << " characters, " << limit.bytes
        << " bytes: less than every column that keeps it holds";
  }
}

}  // namespace
}  // namespace quorbel::commands
