/*
 * Runs the Queries statements against a real MySQL database and checks what they leave behind by
 * listing tables and comparing them with expected rows. The fixture opens a pool on a test
 * database and builds the queries on it, and the tests then write, list, delete and list again
 * through that one object. Lists are sorted here before comparison where the order of rows is not
 * under test, while lists of assignments are compared as they come. Two tests also change the
 * tables themselves through the pool, to store rows that cannot be read and to carry an earlier
 * schema through its migration.
 */
#include "services/mysqldb/mysqlgen/queries.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/mysql/mysql_pool.h"
#include "support/test_database.h"

namespace quorbel::mysqlgen {
namespace {

// Dereferences the parse result unchecked, so it is fit only for well-formed literals written in
// the tests.
Uuid uuid(std::string_view text) { return *Uuid::Parse(text); }

using namespace std::chrono_literals;
using platform::mysql::Pool;
using testsupport::TestDatabase;

const Context kNoDeadline = Context::Background();

// Orders by ID and then alias, because one device can hold several aliases and sorting by ID alone
// would leave their order open. The vector is taken by value, so the caller's list stays as it
// was.
template <typename Record>
std::vector<Record> sortedAliases(std::vector<Record> records) {
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.ID, a.Alias) < std::tie(b.ID, b.Alias);
  });
  return records;
}

// GoogleTest builds a new fixture object for each test, so pool and queries are not shared between
// tests. Expected lists name the full contents of a table, so the tests count on finding it empty
// at the start.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = TestDatabase::Require();
    // Returning here leaves queries null, and the test bodies use it without a check. GoogleTest
    // leaves out the body only when SetUp has skipped the test or failed fatally.
    if (!database) return;
    const auto& settings = database->Settings();
    auto opened = testsupport::OpenPool(settings);
    // The fatal form matters: it ends SetUp and keeps the test body from running with a null pool.
    ASSERT_TRUE(opened) << opened.error().Text();
    pool = std::move(*opened);
    queries = std::make_unique<Queries>(*pool);
  }

  // Unwraps a result inside an expression. It uses EXPECT because the fatal ASSERT macros need a
  // function returning void. After a failure the test goes on with a default value, such as an
  // empty list, so T must be default constructible.
  template <typename T>
  static T must(Result<T> result) {
    EXPECT_TRUE(result) << result.error().Text();
    return result ? std::move(*result) : T{};
  }

  // Members are destroyed in reverse order: queries goes before the pool it was built on, and the
  // pool before the database it connects to. Keep this order when adding fields.
  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<Pool> pool;
  std::unique_ptr<Queries> queries;
};

// Evaluates the call once and keeps the result so the error text can be printed. The do-while
// makes it a single statement, usable as the body of an unbraced loop. A failure returns from the
// enclosing function, which must return void, and the argument must not mention a variable named
// checked, since the local one would hide it.
#define ASSERT_OK(status)                           \
  do {                                              \
    auto checked = (status);                        \
    ASSERT_TRUE(checked) << checked.error().Text(); \
  } while (false)

TEST_F(QueriesTest, AliasesInsertOnceAndDelete) {
  ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, "hue:b1:1", "quorbel:name:Desk"));
  // Repeating the same pair must succeed without adding a row: four inserts lead to three rows
  // below.
  ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, "hue:b1:1", "quorbel:name:Desk"));
  // The next two inserts share first the ID and then the alias with another row, and both must be
  // stored, so neither half is a key alone.
  ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, "hue:b1:1", "quorbel:room:Office"));
  ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, "hue:b1:2", "quorbel:room:Office"));
  EXPECT_EQ(sortedAliases(must(queries->ListDeviceAliases(kNoDeadline))),
            (std::vector<DeviceAlias>{{"hue:b1:1", "quorbel:name:Desk"},
                                      {"hue:b1:1", "quorbel:room:Office"},
                                      {"hue:b1:2", "quorbel:room:Office"}}));

  // Removes one pair only: the other alias of hue:b1:1 stays, and so does the same alias on
  // hue:b1:2.
  ASSERT_OK(queries->DeleteDeviceAlias(kNoDeadline, "hue:b1:1", "quorbel:room:Office"));
  EXPECT_EQ(sortedAliases(must(queries->ListDeviceAliases(kNoDeadline))),
            (std::vector<DeviceAlias>{{"hue:b1:1", "quorbel:name:Desk"},
                                      {"hue:b1:2", "quorbel:room:Office"}}));
  ASSERT_OK(queries->DeleteDeviceAliasByID(kNoDeadline, "hue:b1:1"));
  // No sorting is needed with a single row left.
  EXPECT_EQ(must(queries->ListDeviceAliases(kNoDeadline)),
            (std::vector<DeviceAlias>{{"hue:b1:2", "quorbel:room:Office"}}));
}

TEST_F(QueriesTest, SubDeviceRowsGoByExactPrefix) {
  // The "_" of the hub ID must not match any character, nor "%" any text.
  const std::vector<std::string> ids = {
      "tradfri:gw_1",        // the device itself: kept
      "tradfri:gw_1:65537",  // a sub-device: removed
      "tradfri:gw_1:a:b",    // a deeper one: removed
      "tradfri:gwx1:65537",  // differs where the "_" stands: kept
      "tradfri:gw_10:1",     // a longer hub ID: kept
      "tradfri:gw%1:2",      // kept
  };
  // Each ID goes into three tables because each table has its own delete-by-pattern statement to
  // check.
  for (const auto& id : ids) {
    ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, id, "quorbel:group:x"));
    ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, id, "hardware_state", "{}"));
    ASSERT_OK(queries->ReplaceDeviceAuth(kNoDeadline, id, "key", "{}"));
  }
  // The C++ literal "\\" is one backslash, which makes LIKE take the "_" literally. The ":" before
  // the "%" spares both the device itself, which has no colon after gw_1, and tradfri:gw_10:1,
  // which has a "0" there.
  EXPECT_EQ(SubDevicePattern("tradfri:gw_1"), "tradfri:gw\\_1:%");
  // The second prefix holds a backslash and a percent sign. No stored ID starts with "a", so its
  // deletes must run without error and remove nothing.
  for (const std::string& pattern : {SubDevicePattern("tradfri:gw_1"), SubDevicePattern("a\\b%")}) {
    ASSERT_OK(queries->DeleteDeviceAliasByIDLike(kNoDeadline, pattern));
    ASSERT_OK(queries->DeleteDeviceInfoByIDLike(kNoDeadline, pattern));
    ASSERT_OK(queries->DeleteDeviceAuthByIDLike(kNoDeadline, pattern));
  }
  // Written in byte order to match the sorted IDs: "%" comes before "_", which comes before "x",
  // and tradfri:gw_1 comes before the longer tradfri:gw_10:1.
  const std::vector<std::string> kept = {"tradfri:gw%1:2", "tradfri:gw_1", "tradfri:gw_10:1",
                                         "tradfri:gwx1:65537"};
  // Generic because the three lists hold different row types that share only the ID field used
  // here.
  auto sortedIDs = [](const auto& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sortedIDs(must(queries->ListDeviceAliases(kNoDeadline))), kept);
  EXPECT_EQ(sortedIDs(must(queries->ListDeviceInfos(kNoDeadline))), kept);
  EXPECT_EQ(sortedIDs(must(queries->ListDeviceAuth(kNoDeadline))), kept);
}

TEST_F(QueriesTest, DeviceAuthReplacesByID) {
  ASSERT_OK(queries->ReplaceDeviceAuth(kNoDeadline, "hue:10.0.0.20", "old-key", "{}"));
  // Replaces both the key and the JSON of the row above, so the three writes leave two rows.
  ASSERT_OK(queries->ReplaceDeviceAuth(kNoDeadline, "hue:10.0.0.20", "new-key", R"({"pin":"ab"})"));
  ASSERT_OK(queries->ReplaceDeviceAuth(kNoDeadline, "nanoleaf:10.0.0.30", "k2", "{}"));
  auto auths = must(queries->ListDeviceAuth(kNoDeadline));
  std::sort(auths.begin(), auths.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(auths, (std::vector<DeviceAuth>{{"hue:10.0.0.20", "new-key", R"({"pin":"ab"})"},
                                            {"nanoleaf:10.0.0.30", "k2", "{}"}}));
  ASSERT_OK(queries->DeleteDeviceAuth(kNoDeadline, "hue:10.0.0.20"));
  EXPECT_EQ(must(queries->ListDeviceAuth(kNoDeadline)).size(), 1u);
}

TEST_F(QueriesTest, DeviceInfoKeepsOneRowPerKind) {
  ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, "hue:b1:1", "hardware_state",
                                       R"({"id":"hue:b1:1","v":1})"));
  ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, "hue:b1:1", "hardware_state",
                                       R"({"id":"hue:b1:1","v":2})"));
  ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, "hue:b1:1", "hardware_metadata",
                                       R"({"id":"hue:b1:1"})"));
  ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, "hue:b1:2", "hardware_state",
                                       R"({"id":"hue:b1:2"})"));
  // Four writes give three rows: version 2 replaced version 1 of the same ID and kind, while the
  // metadata kind kept a row of its own.
  auto infos = must(queries->ListDeviceInfos(kNoDeadline));
  std::sort(infos.begin(), infos.end(),
            [](auto& a, auto& b) { return std::tie(a.ID, a.Kind) < std::tie(b.ID, b.Kind); });
  EXPECT_EQ(infos,
            (std::vector<DeviceInfo>{{"hue:b1:1", "hardware_metadata", R"({"id":"hue:b1:1"})"},
                                     {"hue:b1:1", "hardware_state", R"({"id":"hue:b1:1","v":2})"},
                                     {"hue:b1:2", "hardware_state", R"({"id":"hue:b1:2"})"}}));
  // Deletes by ID across kinds: both rows of hue:b1:1 go, leaving one of the three.
  ASSERT_OK(queries->DeleteDeviceInfoByID(kNoDeadline, "hue:b1:1"));
  EXPECT_EQ(must(queries->ListDeviceInfos(kNoDeadline)).size(), 1u);
}

TEST_F(QueriesTest, AssignmentsComeOldestFirstAndReplaceTheirDate) {
  // The fraction of 123456 microseconds, and the second row only one microsecond later, show that
  // dates keep full precision. Rounded to milliseconds, both rows would come back with the wrong
  // date and could not be told apart by it.
  const DateTime t0 = std::chrono::sys_days(std::chrono::year(2026) / 12 / 20) + 6h + 123456us;
  const Uuid a = uuid("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  const Uuid b = uuid("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d");
  ASSERT_OK(queries->ReplaceDeviceAssignment(kNoDeadline, {a, t0, "hue:*", R"({"solid":{}})"}));
  ASSERT_OK(queries->ReplaceDeviceAssignment(kNoDeadline,
                                             {b, t0 + 1us, "nanoleaf:*", R"({"random":{}})"}));
  // Left unsorted on purpose, since the order by date is part of what is checked.
  EXPECT_EQ(must(queries->ListDeviceAssignments(kNoDeadline)),
            (std::vector<DeviceAssignment>{{a, t0, "hue:*", R"({"solid":{}})"},
                                           {b, t0 + 1us, "nanoleaf:*", R"({"random":{}})"}}));

  // Writing the same ID again replaces date, match and script together. The date moves from t0 to
  // t0 + 1s, past the other row's t0 + 1us, so this row goes from first to last.
  ASSERT_OK(
      queries->ReplaceDeviceAssignment(kNoDeadline, {a, t0 + 1s, "hue:b1:*", R"({"pattern":{}})"}));
  EXPECT_EQ(must(queries->ListDeviceAssignments(kNoDeadline)),
            (std::vector<DeviceAssignment>{{b, t0 + 1us, "nanoleaf:*", R"({"random":{}})"},
                                           {a, t0 + 1s, "hue:b1:*", R"({"pattern":{}})"}}));
  ASSERT_OK(queries->DeleteDeviceAssignment(kNoDeadline, b));
  EXPECT_EQ(must(queries->ListDeviceAssignments(kNoDeadline)).size(), 1u);
}

TEST_F(QueriesTest, AMatchChangesInPlaceAndOriginsKeepOneRowEach) {
  const DateTime t0 = std::chrono::sys_days(std::chrono::year(2026) / 12 / 20) + 6h;
  const Uuid a = uuid("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  const Uuid b = uuid("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d");
  ASSERT_OK(queries->ReplaceDeviceAssignment(kNoDeadline, {a, t0, "hue:*", "{}"}));
  ASSERT_OK(queries->ReplaceDeviceAssignment(kNoDeadline, {b, t0 + 1s, "nanoleaf:*", "{}"}));
  // Unlike a replace, this must leave the date and script alone, so the row keeps its place ahead
  // of the later one.
  ASSERT_OK(queries->UpdateDeviceAssignmentMatch(kNoDeadline, a, "hue:{1,2}"));
  EXPECT_EQ(must(queries->ListDeviceAssignments(kNoDeadline)),
            (std::vector<DeviceAssignment>{{a, t0, "hue:{1,2}", "{}"},
                                           {b, t0 + 1s, "nanoleaf:*", "{}"}}));

  ASSERT_OK(queries->ReplaceDeviceAssignmentOrigin(kNoDeadline, a, "ui"));
  // A second origin for the same assignment takes the place of "ui", so three writes leave two
  // rows.
  ASSERT_OK(queries->ReplaceDeviceAssignmentOrigin(kNoDeadline, a, "script:evening"));
  ASSERT_OK(queries->ReplaceDeviceAssignmentOrigin(kNoDeadline, b, "trigger:x"));
  auto origins = must(queries->ListDeviceAssignmentOrigins(kNoDeadline));
  // The origins differ between the rows, so they are enough to fix the order.
  std::sort(origins.begin(), origins.end(),
            [](const auto& x, const auto& y) { return x.Origin < y.Origin; });
  EXPECT_EQ(origins,
            (std::vector<DeviceAssignmentOrigin>{{a, "script:evening"}, {b, "trigger:x"}}));
  ASSERT_OK(queries->DeleteDeviceAssignmentOrigin(kNoDeadline, b));
  EXPECT_EQ(must(queries->ListDeviceAssignmentOrigins(kNoDeadline)),
            (std::vector<DeviceAssignmentOrigin>{{a, "script:evening"}}));
}

TEST_F(QueriesTest, ScriptsSaveAndDelete) {
  ASSERT_OK(queries->SaveScript(kNoDeadline, "evening", R"([{"x":1}])"));
  // Saving under an existing name overwrites the script instead of failing or adding a row.
  ASSERT_OK(queries->SaveScript(kNoDeadline, "evening", R"([{"x":2}])"));
  EXPECT_EQ(must(queries->ListScripts(kNoDeadline)),
            (std::vector<Script>{{"evening", R"([{"x":2}])"}}));
  ASSERT_OK(queries->DeleteScript(kNoDeadline, "evening"));
  EXPECT_TRUE(must(queries->ListScripts(kNoDeadline)).empty());
}

TEST_F(QueriesTest, TriggersReadWithTheNameLast) {
  const Uuid id = uuid("3c1f9e2a-7b6d-4c5e-8f90-a1b2c3d4e5f6");
  // The name goes in second, right after the ID, but is listed last. Both forms are filled by
  // position with strings, so mixed-up fields would still compile and only the comparison would
  // show them. The final "null" is text and must come back as that text.
  ASSERT_OK(queries->ReplaceScriptTrigger(
      kNoDeadline,
      {id, "Name", "Button", "hue:b1:switch", "on-press", "hue:b1:*", "toggle", "[1]", "null"}));
  EXPECT_EQ(must(queries->ListScriptTriggers(kNoDeadline)),
            (std::vector<ScriptTrigger>{{id, "Button", "hue:b1:switch", "on-press", "hue:b1:*",
                                         "toggle", "[1]", "null", "Name"}}));
  ASSERT_OK(queries->DeleteScriptTrigger(kNoDeadline, id));
  EXPECT_TRUE(must(queries->ListScriptTriggers(kNoDeadline)).empty());
}

TEST_F(QueriesTest, VariablesReplaceByScopeAndName) {
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, "global", "mode", "day"));
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, "global", "mode", "night"));
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, "devices:a;b", "mode", "x"));
  // The scope of a selection of many devices: longer than any index key could be.
  std::string room = "devices:";
  // Each entry is 58 characters, the number being padded to eight digits, so the scope is 8 + 60 *
  // 58 = 3488 characters long. That is above the 3072 bytes InnoDB allows for an index key.
  for (int light = 0; light < 60; ++light)
    room += fmt::format("hue:001788fffe4a5b6c:{:08}-1b3d-4e5f-8a9b-0c1d2e3f4a5b;", light);
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, room, "mode", "y"));
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, room, "mode", "z"));
  // Differs from the scope above only in its very last character, so a key made from just the
  // beginning of the scope would merge the two.
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, room + "x", "mode", "w"));
  auto variables = must(queries->ListScriptVariables(kNoDeadline));
  // Sorting by scope is enough here because the two writes to a repeated scope share a name and
  // leave one row.
  std::sort(variables.begin(), variables.end(), [](auto& a, auto& b) { return a.Scope < b.Scope; });
  EXPECT_EQ(variables, (std::vector<ScriptVariable>{{"devices:a;b", "mode", "x"},
                                                    {room, "mode", "z"},
                                                    {room + "x", "mode", "w"},
                                                    {"global", "mode", "night"}}));
}

TEST_F(QueriesTest, RowThatCannotBeReadFailsTheList) {
  // A NULL where a date-time belongs, which only a changed table can hold.
  ASSERT_OK(pool->Exec(kNoDeadline,
                       "ALTER TABLE device_assignment MODIFY created_date DATETIME(6) NULL", {}));
  struct Case {
    const char* id;
    const char* createdDate;
    const char* error;
  };
  // One case per unreadable column: the first breaks the date and keeps a valid ID, the second
  // breaks the ID and keeps a valid date.
  const Case cases[] = {
      {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", nullptr, "cannot read column 1 as date-time"},
      {"not-a-uuid", "2026-12-20 06:00:00", "cannot read column 0 as a UUID: \"not-a-uuid\""},
  };
  // A readable row stays in the table through both cases, so the list must fail as a whole instead
  // of returning the rows it could read.
  ASSERT_OK(queries->ReplaceDeviceAssignment(
      kNoDeadline, {uuid("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"), {}, "*", "{}"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Clears the bad row of the case before, whose error could otherwise be reported in place of
    // this one's.
    ASSERT_OK(pool->Exec(
        kNoDeadline,
        "DELETE FROM device_assignment WHERE id <> '9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d'", {}));
    platform::mysql::Value date =
        c.createdDate ? platform::mysql::Value(std::string(c.createdDate)) : nullptr;
    // Written as raw SQL because the query method takes a parsed UUID and a date-time, which
    // cannot express these values. Without column names, the values depend on the table's column
    // order.
    ASSERT_OK(pool->Exec(kNoDeadline, "INSERT INTO device_assignment VALUES (?, ?, '*', '{}')",
                         {std::string(c.id), date}));
    auto listed = queries->ListDeviceAssignments(kNoDeadline);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Text(), c.error);
  }
}

TEST_F(QueriesTest, PassedDeadlineFailsWithTheDeadlineError) {
  // A timeout of zero has already passed when the statements start, so the read and the write
  // below must both report it.
  auto [context, cancel] = platform::WithTimeout(kNoDeadline, 0ms);
  auto listed = queries->ListScripts(context);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(platform::ErrDeadlineExceeded));
  auto written = queries->SaveScript(context, "x", "[]");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(platform::ErrDeadlineExceeded));
}

// Keys as the server holds them: written with and without a trailing space, each is a row of its
// own, and deleting one form leaves the other.
TEST_F(QueriesTest, KeysThatDifferOnlyInTrailingSpacesAreTwoRows) {
  const std::string id = "hue:b1:1";
  // Under a collation that pads with spaces, MySQL takes these two IDs as equal, and a write for
  // one would hit the row of the other.
  const std::string padded = id + " ";
  for (const std::string& device : {id, padded}) {
    ASSERT_OK(queries->ReplaceDeviceAuth(kNoDeadline, device, "key of " + device, "{}"));
    ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, device, "hardware_state", "{}"));
    // Two devices with two aliases each give the four alias rows counted below.
    for (const char* alias : {"quorbel:tag:pad", "quorbel:tag:pad "})
      ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, device, alias));
  }
  for (const char* name : {"evening", "evening "}) {
    ASSERT_OK(queries->SaveScript(kNoDeadline, name, "[]"));
    // The space is tried in the variable's name here and in its scope on the next line, as both
    // are parts of the key.
    ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, "global", name, name));
    ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, std::string("match:") + name, "k", name));
  }
  EXPECT_EQ(must(queries->ListDeviceAuth(kNoDeadline)).size(), 2u);
  EXPECT_EQ(must(queries->ListDeviceInfos(kNoDeadline)).size(), 2u);
  EXPECT_EQ(must(queries->ListDeviceAliases(kNoDeadline)).size(), 4u);
  EXPECT_EQ(must(queries->ListScripts(kNoDeadline)).size(), 2u);
  auto variables = must(queries->ListScriptVariables(kNoDeadline));
  std::sort(variables.begin(), variables.end(),
            [](auto& a, auto& b) { return std::tie(a.Scope, a.Name) < std::tie(b.Scope, b.Name); });
  EXPECT_EQ(variables, (std::vector<ScriptVariable>{{"global", "evening", "evening"},
                                                    {"global", "evening ", "evening "},
                                                    {"match:evening", "k", "evening"},
                                                    {"match:evening ", "k", "evening "}}));

  // Of the four rows, this removes the one with neither space, and the next call removes both rows
  // of the padded ID. What is left pairs the plain ID with the padded alias.
  ASSERT_OK(queries->DeleteDeviceAlias(kNoDeadline, id, "quorbel:tag:pad"));
  ASSERT_OK(queries->DeleteDeviceAliasByID(kNoDeadline, padded));
  EXPECT_EQ(must(queries->ListDeviceAliases(kNoDeadline)),
            (std::vector<DeviceAlias>{{id, "quorbel:tag:pad "}}));
  ASSERT_OK(queries->DeleteDeviceAuth(kNoDeadline, id));
  EXPECT_EQ(must(queries->ListDeviceAuth(kNoDeadline)),
            (std::vector<DeviceAuth>{{padded, "key of " + padded, "{}"}}));
  ASSERT_OK(queries->DeleteDeviceInfoByID(kNoDeadline, padded));
  EXPECT_EQ(must(queries->ListDeviceInfos(kNoDeadline)),
            (std::vector<DeviceInfo>{{id, "hardware_state", "{}"}}));
  ASSERT_OK(queries->DeleteScript(kNoDeadline, "evening"));
  EXPECT_EQ(must(queries->ListScripts(kNoDeadline)), (std::vector<Script>{{"evening ", "[]"}}));
}

// An unreadable file is recorded as a failure but does not end the test; the result is then an
// empty string, which yields no statements.
std::string fileText(const char* path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The statements of an SQL file, without its comment lines.
std::vector<std::string> statementsOf(const std::string& script) {
  std::string code;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    // Comment lines go before the split, so a semicolon inside one cannot cut a statement in two.
    // Only lines with "--" at the very start are dropped; an indented or trailing comment stays in
    // the statement.
    if (!line.starts_with("--")) code += line + "\n";
  }
  std::vector<std::string> statements;
  std::istringstream parts(code);
  // Splits at every semicolon, even one inside a quoted string, so the SQL files must not contain
  // such strings.
  for (std::string statement; std::getline(parts, statement, ';');) {
    // Drops blank pieces, such as the newline left after the last semicolon.
    if (statement.find_first_not_of(" \n") != std::string::npos) statements.push_back(statement);
  }
  return statements;
}

// Every column of the database's tables with its type, nullability, collation and key part.
std::vector<platform::mysql::Row> columnsOf(Pool& pool) {
  // The fixed order by table and column position lets two results be compared directly, and makes
  // a changed column order count as a difference. COALESCE turns the NULL collation of columns
  // that hold no text into an empty string.
  auto columns =
      pool.Query(kNoDeadline,
                 "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
                 "COALESCE(COLLATION_NAME, ''), COLUMN_KEY FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION",
                 {});
  EXPECT_TRUE(columns) << columns.error().Text();
  return columns ? std::move(*columns) : std::vector<platform::mysql::Row>{};
}

// A database made by the schema of before: the statements read it as they always did, and the
// migration keeps every row and leaves the tables exactly as today's schema makes them.
TEST_F(QueriesTest, EarlierDatabaseStillReadsAndMovesToByteKeys) {
  // Taken before the tables are dropped, as the measure for the migrated ones at the end.
  const std::vector<platform::mysql::Row> today = columnsOf(*pool);
  for (const char* table : {"device_alias", "device_auth", "device_info", "device_assignment",
                            "script", "script_trigger", "script_variable"}) {
    ASSERT_OK(pool->Exec(kNoDeadline, fmt::format("DROP TABLE {}", table), {}));
  }
  for (const auto& statement : statementsOf(fileText(QUORBEL_EARLIER_SCHEMA_FILE)))
    ASSERT_OK(pool->Exec(kNoDeadline, statement, {}));
  // Makes sure the earlier schema really differs; otherwise the equality after the migration would
  // prove nothing.
  ASSERT_NE(columnsOf(*pool), today);

  ASSERT_OK(queries->InsertDeviceAlias(kNoDeadline, "hue:b1:1", "quorbel:tag:pad"));
  ASSERT_OK(queries->ReplaceDeviceAuth(kNoDeadline, "hue:b1", "key", "{}"));
  ASSERT_OK(queries->ReplaceDeviceInfo(kNoDeadline, "hue:b1:1", "hardware_state", "{}"));
  ASSERT_OK(queries->SaveScript(kNoDeadline, "evening", "[]"));
  ASSERT_OK(queries->UpdateScriptVariables(kNoDeadline, "global", "mode", "day"));
  // Reads five tables through the same statements, before and after the migration, so the two
  // snapshots can be compared whole.
  auto stored = [&] {
    return std::make_tuple(
        must(queries->ListDeviceAliases(kNoDeadline)), must(queries->ListDeviceAuth(kNoDeadline)),
        must(queries->ListDeviceInfos(kNoDeadline)), must(queries->ListScripts(kNoDeadline)),
        must(queries->ListScriptVariables(kNoDeadline)));
  };
  const auto before = stored();
  // Checks real contents of the aliases, at index 0, and the scripts, at index 3. Comparing the
  // snapshots alone would also pass if both were empty.
  EXPECT_EQ(std::get<0>(before), (std::vector<DeviceAlias>{{"hue:b1:1", "quorbel:tag:pad"}}));
  EXPECT_EQ(std::get<3>(before), (std::vector<Script>{{"evening", "[]"}}));

  for (const auto& statement : statementsOf(fileText(QUORBEL_KEY_MIGRATION_FILE)))
    ASSERT_OK(pool->Exec(kNoDeadline, statement, {}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(columnsOf(*pool), today);
  // The padded name must now become a row beside "evening" instead of overwriting it, which shows
  // the new keys at work and not just in the column listing.
  ASSERT_OK(queries->SaveScript(kNoDeadline, "evening ", "[1]"));
  EXPECT_EQ(must(queries->ListScripts(kNoDeadline)).size(), 2u);
}

}  // namespace
}  // namespace quorbel::mysqlgen
