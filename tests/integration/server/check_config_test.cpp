// quorbel4-server --check-config against real databases, from a configuration that is fine to
// ones with every kind of mistake, each with its advice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/mysql/mysql_pool.h"
#include "support/loopback.h"
#include "support/server_process.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

using Environment = std::map<std::string, std::string>;

struct Finished {
  int status;
  std::string out;
  std::string err;
};

Finished run(const Environment& environment, const std::vector<std::string>& arguments) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  ServerProcess process(ServerBinary(), entries, arguments);
  const int status = process.WaitForExit(kGenerous);
  return {status, process.Stdout(), process.Stderr()};
}

Finished checkConfig(const Environment& environment) {
  return run(environment, {"--check-config"});
}

// The settings of a server on `database`, listening on any free port of 127.0.0.1.
Environment on(const DatabaseSettings& database) {
  Environment environment{{"QUORBEL4_HTTP_LISTEN", "127.0.0.1:0"}};
  for (const std::string& entry : ServerDatabaseEnvironment(database)) {
    const auto equals = entry.find('=');
    environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return environment;
}

TEST(CheckConfigTest, NamesEverySettingThatIsMissingOrMalformed) {
  const Finished checked = checkConfig({
      {"QUORBEL4_DB_PORT", "33o6"},
      {"QUORBEL4_DB_USER", "quorbel4"},
      {"QUORBEL4_DB_PASSWORD", "hidden-in-every-line"},
      {"QUORBEL4_HTTP_LISTEN", "8080"},
      {"QUORBEL4_VERBOSE", "yes"},
      {"QUORBEL4_DB_BACKLOG_LIMIT", "0"},
      {"QUORBEL4_HTTP_ALLOWED_ORIGINS", "http://panel.home:8080, panel.home"},
      {"QUORBEL4_DB_PASWORD", "typo"},
      {"QUORBEL4_MQTT_URL", "tcp://broker.home"},
      {"QUORBEL4_MQTT_PASSWORD", "hidden-as-well"},
      {"QUORBEL4_MQTT_TOPIC_PREFIX", "home/#"},
  });
  EXPECT_EQ(checked.status, 1);
  for (const char* line : {
           "error    QUORBEL4_DB_HOST is not set\n",
           "error    QUORBEL4_DB_PORT=\"33o6\" is not a port number (1 to 65535)\n",
           "ok       QUORBEL4_DB_USER=\"quorbel4\"\n",
           "ok       QUORBEL4_DB_PASSWORD is set (not shown)\n",
           "error    QUORBEL4_DB_SCHEMA is not set\n",
           "error    QUORBEL4_HTTP_LISTEN=\"8080\" is not host:port",
           "warning  QUORBEL4_VERBOSE=\"yes\" is neither \"true\" nor \"false\"",
           "error    QUORBEL4_HTTP_ALLOWED_ORIGINS=\"http://panel.home:8080, panel.home\" holds "
           "\"panel.home\", which is not an origin",
           "warning  QUORBEL4_DB_PASWORD is not a setting of this server",
           "error    the database was not tried: its settings above are incomplete\n",
           "error    QUORBEL4_DB_BACKLOG_LIMIT=\"0\" is not a whole number of at least 1\n",
           "error    QUORBEL4_MQTT_URL=\"tcp://broker.home\" is not mqtt://host[:port] or "
           "mqtts://host[:port]\n",
           "ok       QUORBEL4_MQTT_PASSWORD is set (not shown)\n",
           "error    QUORBEL4_MQTT_TOPIC_PREFIX=\"home/#\" holds a wildcard (\"+\" or \"#\")\n"
           "         -> settings go in the environment file (/etc/quorbel4/quorbel4.env",
       }) {
    EXPECT_THAT(checked.out, HasSubstr(line));
  }
  EXPECT_THAT(checked.out, HasSubstr("9 problems found"));
  EXPECT_EQ(checked.out.find("-> settings go"), checked.out.rfind("-> settings go")) << "once";
  EXPECT_THAT(checked.out, Not(HasSubstr("hidden-in-every-line")));
  EXPECT_THAT(checked.out, Not(HasSubstr("hidden-as-well")));
}

TEST(CheckConfigTest, ChecksTheHomesPlaceForTheSun) {
  struct Case {
    Environment place;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"QUORBEL4_LATITUDE", "52.52"},
        {"QUORBEL4_LONGITUDE", "+13.405"},
        {"QUORBEL4_ELEVATION", "34"}},
       {"ok       QUORBEL4_LATITUDE=\"52.52\"\n", "ok       QUORBEL4_LONGITUDE=\"+13.405\"\n",
        "ok       QUORBEL4_ELEVATION=\"34\"\n"}},
      {{{"QUORBEL4_LATITUDE", "52.52"}},
       {"error    QUORBEL4_LATITUDE is set but QUORBEL4_LONGITUDE is not\n"
        "         -> sun triggers and the adaptive white need both"}},
      {{{"QUORBEL4_LATITUDE", "95"}, {"QUORBEL4_LONGITUDE", "13,4"}, {"QUORBEL4_ELEVATION", "1e3"}},
       {"error    QUORBEL4_LATITUDE=\"95\" is not a latitude in decimal degrees (-90 to 90",
        "error    QUORBEL4_LONGITUDE=\"13,4\" is not a longitude in decimal degrees",
        "error    QUORBEL4_ELEVATION=\"1e3\" is not a height in metres"}},
      {{},
       {"ok       QUORBEL4_LATITUDE and QUORBEL4_LONGITUDE are not set: sun triggers and the "
        "adaptive white are off\n"}},
  };
  for (const Case& c : cases) {
    const Finished checked = checkConfig(c.place);
    for (const std::string& line : c.lines) EXPECT_THAT(checked.out, HasSubstr(line));
  }
}

TEST(CheckConfigTest, PassesAGoodConfigurationAndWarnsOfATakenListenAddress) {
  auto database = TestDatabase::Require();
  if (!database) return;
  Environment environment = on(database->Settings());
  Finished checked = checkConfig(environment);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("ok       the HTTP interface can listen on 127.0.0.1:0\n"));
  EXPECT_THAT(checked.out, ::testing::ContainsRegex(
                               "ok       database .+ answers\n"
                               "ok       the database holds all [0-9]+ tables and [0-9]+ columns"));
  EXPECT_THAT(checked.out, HasSubstr("The configuration is fine.\n"));
  EXPECT_THAT(checked.out, Not(HasSubstr(database->Settings().password)));

  SilentListener taken;
  environment["QUORBEL4_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(taken.Port());
  checked = checkConfig(environment);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_THAT(checked.out,
              HasSubstr("warning  127.0.0.1:" + std::to_string(taken.Port()) + " is taken"));
  EXPECT_THAT(checked.out, HasSubstr("fine if this server is already running there"));
}

TEST(CheckConfigTest, AdvisesOnADatabaseThatRefusesIsAbsentOrIsNotThere) {
  auto database = TestDatabase::Require();
  if (!database) return;
  struct Case {
    std::string name;
    std::function<void(DatabaseSettings&)> change;
    std::string advice;
  } cases[] = {
      {"wrong password", [](DatabaseSettings& s) { s.password = "not-" + s.password; },
       "-> the database refused the login: check QUORBEL4_DB_USER and QUORBEL4_DB_PASSWORD"},
      {"no such database", [](DatabaseSettings& s) { s.schema += "_never_made"; },
       "-> create the database and let the user in (CREATE DATABASE `"},
      {"nobody listening", [](DatabaseSettings& s) { s.port = FreeLoopbackPort(); },
       "-> no database answered at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseSettings settings = database->Settings();
    c.change(settings);
    const Finished checked = checkConfig(on(settings));
    EXPECT_EQ(checked.status, 1);
    EXPECT_THAT(checked.out, HasSubstr(c.advice));
    EXPECT_THAT(checked.out, HasSubstr("1 problem found"));
    EXPECT_THAT(checked.out, Not(HasSubstr(settings.password)));
  }
}

TEST(CheckConfigTest, NamesTheTablesAndColumnsTheDatabaseLacks) {
  auto database = TestDatabase::Require();
  if (!database) return;
  const DatabaseSettings& settings = database->Settings();
  auto pool = platform::mysql::Pool::Open(
      {settings.host, settings.port, settings.user, settings.password, settings.schema});
  ASSERT_TRUE(pool) << pool.error().Text();
  ASSERT_TRUE((*pool)->Exec(platform::Context::Background(), "DROP TABLE script_trigger", {}));
  ASSERT_TRUE((*pool)->Exec(platform::Context::Background(),
                            "ALTER TABLE device_auth DROP COLUMN extras", {}));
  const Finished checked = checkConfig(on(settings));
  EXPECT_EQ(checked.status, 1);
  EXPECT_THAT(checked.out,
              HasSubstr("error    table script_trigger is missing\n"
                        "         -> apply the schema, which adds the missing tables"));
  EXPECT_THAT(checked.out, HasSubstr("/schema.sql"));
  EXPECT_THAT(checked.out, HasSubstr("error    column device_auth.extras is missing\n"
                                     "         -> the table was made by another version"));
  EXPECT_THAT(checked.out, HasSubstr("2 problems found"));
}

}  // namespace
}  // namespace quorbel::testsupport
