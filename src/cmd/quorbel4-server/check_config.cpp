#include "cmd/quorbel4-server/check_config.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/quorbel4-server/environment.h"
#include "cmd/quorbel4-server/settings.h"
#include "platform/httpserver/server.h"
#include "platform/mqtt/client.h"
#include "platform/mysql/mysql_pool.h"
#include "platform/text.h"
#include "services/mqttbridge/topics.h"
#include "services/mysqldb/database.h"
#include "services/mysqldb/schema_check.h"

extern char** environ;

namespace quorbel::server {
namespace {

constexpr std::string_view kSettingsAdvice =
    "settings go in the environment file (/etc/quorbel4/quorbel4.env for the systemd unit); "
    "quorbel4.env.example describes each one";

// Where the schema scripts are: beside an installed server (<prefix>/share/quorbel4 for
// <prefix>/bin/quorbel4-server, wherever it was installed), or db/ of a source checkout.
std::string schemaFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path installed =
        program.parent_path().parent_path() / QUORBEL_SCHEMA_FOLDER;
    if (std::filesystem::exists(installed / "schema.sql", error)) return installed.string();
  }
  return "db";
}

// The findings, written as they come: one line each, advice indented below a problem.
class Report {
 public:
  explicit Report(std::ostream& out) : out(out) {}

  void Ok(std::string_view text) { line("ok", text, {}); }
  void Warning(std::string_view text, std::string_view advice = {}) {
    line("warning", text, advice);
  }
  void Problem(std::string_view text, std::string_view advice = {}) {
    ++problems;
    line("error", text, advice);
  }
  // Advice for the problems above it.
  void Advice(std::string_view advice) { out << "         -> " << advice << "\n"; }
  void Say(std::string_view text) { out << text << "\n"; }
  int Problems() const { return problems; }

 private:
  void line(std::string_view label, std::string_view text, std::string_view advice) {
    out << fmt::format("{:<8} {}\n", label, text);
    if (!advice.empty()) Advice(advice);
  }

  std::ostream& out;
  int problems = 0;
};

// The settings' values; an empty one counts as unset, as the server reads them.
using Values = std::map<std::string, std::string, std::less<>>;

std::optional<int> port(std::string_view text) {
  const auto number = ParseDecimal(text);
  if (!number || text.starts_with('+') || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

// The problem with `value` in `form`; nothing when it is fine.
std::optional<std::string> formProblem(SettingForm form, const std::string& value) {
  switch (form) {
    case SettingForm::Text:
    case SettingForm::Secret:
    case SettingForm::HostNames:
      return std::nullopt;
    case SettingForm::Port:
      if (port(value)) return std::nullopt;
      return "is not a port number (1 to 65535)";
    case SettingForm::Count: {
      const auto number = ParseDecimal(value);
      if (number && *number >= 1) return std::nullopt;
      return "is not a whole number of at least 1";
    }
    case SettingForm::CountOrZero: {
      const auto number = ParseDecimal(value);
      if (number && *number >= 0) return std::nullopt;
      return "is not a whole number of at least 0";
    }
    case SettingForm::ListenAddress: {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return "is not host:port (\":8080\" listens everywhere)";
      const auto number = ParseDecimal(std::string_view(value).substr(colon + 1));
      if (!number || *number < 0 || *number > 65535)
        return "has no valid port after its last \":\"";
      return std::nullopt;
    }
    case SettingForm::BrokerURL:
      if (platform::mqtt::ParseBrokerURL(value)) return std::nullopt;
      return "is not mqtt://host[:port] or mqtts://host[:port]";
    case SettingForm::TopicPrefix:
      return mqttbridge::PrefixProblem(value);
    case SettingForm::Switch:
      if (value == "true" || value == "false") return std::nullopt;
      return "is neither \"true\" nor \"false\" (only \"true\" turns it on)";
    case SettingForm::Origins:
      for (const std::string& origin : platform::SplitList(value, ',')) {
        const bool scheme = origin.starts_with("http://") || origin.starts_with("https://");
        const auto afterScheme = origin.find("://") + 3;
        if (!scheme || origin.find('/', afterScheme) != std::string::npos) {
          return fmt::format("holds \"{}\", which is not an origin such as http://panel.home:8080",
                             origin);
        }
      }
      return std::nullopt;
    case SettingForm::Latitude:
      if (ParseMeasure(value, form)) return std::nullopt;
      return "is not a latitude in decimal degrees (-90 to 90, north positive), such as 52.52";
    case SettingForm::Longitude:
      if (ParseMeasure(value, form)) return std::nullopt;
      return "is not a longitude in decimal degrees (-180 to 180, east positive), such as 13.405";
    case SettingForm::Metres:
      if (ParseMeasure(value, form)) return std::nullopt;
      return "is not a height in metres (-500 to 9000)";
  }
  return std::nullopt;
}

// The sun's features need both halves of the place; one alone is a slip.
void checkPlace(Report& report, const Values& values) {
  const bool latitude = values.contains("QUORBEL4_LATITUDE");
  const bool longitude = values.contains("QUORBEL4_LONGITUDE");
  if (latitude && longitude) return;
  if (latitude || longitude) {
    report.Problem(fmt::format("{} is set but {} is not",
                               latitude ? "QUORBEL4_LATITUDE" : "QUORBEL4_LONGITUDE",
                               latitude ? "QUORBEL4_LONGITUDE" : "QUORBEL4_LATITUDE"),
                   "sun triggers and the adaptive white need both, in decimal degrees");
    return;
  }
  report.Ok(
      "QUORBEL4_LATITUDE and QUORBEL4_LONGITUDE are not set: sun triggers and the adaptive "
      "white are off");
}

// The settings of the list, each checked; returns the values that are set.
Values checkSettings(Report& report) {
  const int before = report.Problems();
  Values values;
  for (const Setting& setting : ServerSettings()) {
    const char* raw = std::getenv(setting.name);
    if (raw == nullptr || *raw == '\0') {
      if (setting.need == Need::Required)
        report.Problem(fmt::format("{} is not set", setting.name));
      continue;
    }
    const std::string value = raw;
    values[setting.name] = value;
    const bool secret = setting.form == SettingForm::Secret;
    const std::string shown =
        secret ? std::string(" is set (not shown)") : fmt::format("=\"{}\"", value);
    if (auto problem = formProblem(setting.form, value)) {
      const std::string text = fmt::format("{}{} {}", setting.name, secret ? "" : shown, *problem);
      // A switch that is not "true" is off: the server starts, perhaps not as meant.
      if (setting.form == SettingForm::Switch) {
        report.Warning(text);
      } else {
        report.Problem(text);
      }
    } else {
      report.Ok(setting.name + shown);
    }
  }
  if (report.Problems() > before) report.Advice(kSettingsAdvice);
  // A misspelt name would otherwise be ignored without a word.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (!name.starts_with("QUORBEL4_")) continue;
    bool known = false;
    for (const Setting& setting : ServerSettings()) known = known || name == setting.name;
    if (!known) {
      report.Warning(fmt::format("{} is not a setting of this server, so it changes nothing", name),
                     "check its spelling against quorbel4.env.example");
    }
  }
  return values;
}

void checkListen(Report& report, const Values& values) {
  const auto listen = values.find("QUORBEL4_HTTP_LISTEN");
  if (listen == values.end() || formProblem(SettingForm::ListenAddress, listen->second)) return;
  platform::httpserver::ServerOptions options;
  options.listen = listen->second;
  options.threads = 1;
  auto server = platform::httpserver::Server::New(std::move(options));
  if (server) {
    report.Ok(fmt::format("the HTTP interface can listen on {}", listen->second));
    return;
  }
  const std::string& error = server.error().Text();
  if (error.find("in use") != std::string::npos) {
    report.Warning(fmt::format("{} is taken: {}", listen->second, error),
                   "fine if this server is already running there; otherwise stop whatever "
                   "holds the port or choose another in QUORBEL4_HTTP_LISTEN");
  } else if (error.find("ermission") != std::string::npos) {
    report.Problem(fmt::format("cannot listen on {}: {}", listen->second, error),
                   "ports below 1024 need the CAP_NET_BIND_SERVICE capability (the systemd "
                   "unit's AmbientCapabilities=); choose a port such as 8080 instead");
  } else {
    report.Problem(fmt::format("cannot listen on {}: {}", listen->second, error),
                   "QUORBEL4_HTTP_LISTEN must name an address of this machine (or none: "
                   "\":8080\" listens on every interface)");
  }
}

// The server's error number in a database error text ("Error 1045 (28000): …").
std::optional<unsigned> serverErrorNumber(std::string_view text) {
  const auto at = text.find("Error ");
  if (at == std::string_view::npos) return std::nullopt;
  unsigned number = 0;
  const char* begin = text.data() + at + 6;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
  if (error != std::errc() || end == begin) return std::nullopt;
  return number;
}

struct DatabaseTarget {
  std::string host;
  int port = 0;
  std::string user;
  std::string schema;

  std::string ClientCommand() const {
    return fmt::format("mariadb -h {} -P {} -u {} -p {}", host, port, user, schema);
  }
};

std::string connectAdvice(const Error& error, const DatabaseTarget& target) {
  switch (serverErrorNumber(error.Text()).value_or(0)) {
    case 1045:  // access denied for the user
      return fmt::format(
          "the database refused the login: check QUORBEL4_DB_USER and QUORBEL4_DB_PASSWORD, and "
          "that the user may log in from this machine (CREATE USER '{}'@'<this host>' "
          "IDENTIFIED BY '<password>')",
          target.user);
    case 1044:  // access denied to the database
    case 1049:  // unknown database
      return fmt::format(
          "create the database and let the user in (CREATE DATABASE `{0}` CHARACTER SET utf8mb4 "
          "COLLATE utf8mb4_bin; GRANT ALL PRIVILEGES ON `{0}`.* TO '{1}'@'<this host>'), then "
          "apply the schema: {2} < {3}/schema.sql",
          target.schema, target.user, target.ClientCommand(), schemaFolder());
    default:
      return fmt::format(
          "no database answered at {}:{}: is MariaDB or MySQL running there, listening on that "
          "address and port (its bind-address), and reachable through any firewall?",
          target.host, target.port);
  }
}

void checkDatabase(Report& report, const Values& values) {
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  const auto host = value("QUORBEL4_DB_HOST");
  const auto portText = value("QUORBEL4_DB_PORT");
  const auto user = value("QUORBEL4_DB_USER");
  const auto password = value("QUORBEL4_DB_PASSWORD");
  const auto schema = value("QUORBEL4_DB_SCHEMA");
  const auto portNumber = portText ? port(*portText) : std::nullopt;
  if (!host || !portNumber || !user || !password || !schema) {
    report.Problem("the database was not tried: its settings above are incomplete");
    return;
  }
  const DatabaseTarget target{*host, *portNumber, *user, *schema};
  const std::string where =
      fmt::format("database {} on {}:{} as {}", *schema, *host, *portNumber, *user);
  auto pool = platform::mysql::Pool::Open({*host, *portNumber, *user, *password, *schema});
  if (!pool) {
    report.Problem(fmt::format("{}: {}", where, pool.error().Text()));
    return;
  }
  auto deadline = platform::WithTimeout(platform::Context::Background(), mysqldb::kConnectDeadline);
  if (auto answered = (*pool)->Ping(deadline.context); !answered) {
    report.Problem(fmt::format("{}: {}", where, answered.error().Text()),
                   connectAdvice(answered.error(), target));
    return;
  }
  report.Ok(where + " answers");

  auto expected = mysqldb::ReadSchemaScript(mysqldb::BuiltInSchemaScript());
  if (!expected) {
    report.Problem("the built-in schema cannot be read: " + expected.error().Text());
    return;
  }
  auto gaps = mysqldb::FindSchemaGaps(deadline.context, **pool, *expected);
  if (!gaps) {
    report.Problem("the database's tables cannot be listed: " + gaps.error().Text(),
                   "the user needs to read the database's catalogue (information_schema)");
    return;
  }
  std::size_t columns = 0;
  for (const auto& table : *expected) columns += table.columns.size();
  if (gaps->Empty()) {
    report.Ok(fmt::format("the database holds all {} tables and {} columns the server uses",
                          expected->size(), columns));
    return;
  }
  const std::string apply =
      fmt::format("{} < {}/schema.sql", target.ClientCommand(), schemaFolder());
  for (const std::string& table : gaps->missingTables) {
    report.Problem(fmt::format("table {} is missing", table),
                   fmt::format("apply the schema, which adds the missing tables and changes "
                               "nothing else: {}",
                               apply));
  }
  for (const std::string& column : gaps->missingColumns) {
    report.Problem(fmt::format("column {} is missing", column),
                   fmt::format("the table was made by another version of the schema: apply the "
                               "migrate-*.sql scripts of {} that it needs, or make the table "
                               "anew from schema.sql",
                               schemaFolder()));
  }
}

}  // namespace

int CheckConfig(std::ostream& out) {
  Report report(out);
  report.Say("Checking the configuration of quorbel4-server " QUORBEL4_VERSION);
  const Values values = checkSettings(report);
  checkPlace(report, values);
  checkListen(report, values);
  checkDatabase(report, values);
  const int problems = report.Problems();
  report.Say(problems == 0
                 ? std::string("The configuration is fine.")
                 : fmt::format("{} problem{} found; put {} right before starting the server.",
                               problems, problems == 1 ? "" : "s", problems == 1 ? "it" : "them"));
  out.flush();
  return problems == 0 ? 0 : 1;
}

}  // namespace quorbel::server
