#include "cmd/quorbel4-server/environment.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cmd/quorbel4-server/stop.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/text.h"

namespace quorbel::server {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseMeasure(std::string_view text, SettingForm form) {
  double low = 0;
  double high = 0;
  switch (form) {
    case SettingForm::Latitude:
      low = -90, high = 90;
      break;
    case SettingForm::Longitude:
      low = -180, high = 180;
      break;
    case SettingForm::Metres:
      low = -500, high = 9000;
      break;
    default:
      return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign, and also "inf", "nan" and exponents.
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) ||
      digits.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

namespace {

// An optional comma-separated list; none when absent.
std::vector<std::string> envList(const char* name) {
  const char* value = std::getenv(name);
  return platform::SplitList(value == nullptr ? "" : value, ',');
}

// The machine's host name, and its first label when it is a dotted name.
std::vector<std::string> machineHostNames() {
  std::vector<std::string> names;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    std::string full(name);
    names.push_back(full);
    if (auto dot = full.find('.'); dot != std::string::npos) names.push_back(full.substr(0, dot));
  }
  return names;
}

// Far more connections (and, as many again, subscribers) than a home's clients open, and room left
// below the file limit for the database, the hubs and the files.
std::int64_t defaultConnectionCap() {
  constexpr std::int64_t kCap = 1024;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kCap;
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(files.rlim_cur) / 4, 1, kCap);
}

// An optional text setting: `fallback` when absent or empty.
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : std::string(value);
}

// A switch setting: on for exactly "true".
bool envSwitch(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "true";
}

}  // namespace

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') platform::LogFatal(std::string("Expected env: ") + name);
  return value;
}

std::int64_t envInt(const char* name) {
  const char* value = std::getenv(name);
  const std::optional<std::int64_t> number = value == nullptr ? std::nullopt : ParseDecimal(value);
  if (!number) platform::LogFatal(std::string("Expected numeric env: ") + name);
  return *number;
}

std::int64_t envCount(const char* name, std::int64_t fallback, std::int64_t least) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::optional<std::int64_t> number = ParseDecimal(value);
  if (!number) platform::LogFatal(std::string("Expected numeric env: ") + name);
  if (*number < least) {
    platform::LogFatal(fmt::format("{} must be at least {}, not {}", name, least, *number));
  }
  return *number;
}

EventBusOptions BusOptions() {
  EventBusOptions options;
  options.showVerboseEvents = VerboseSwitch(std::getenv("QUORBEL4_VERBOSE"));
  return options;
}

mysqldb::DatabaseOptions DatabaseOptions() {
  mysqldb::DatabaseOptions options;
  options.host = env("QUORBEL4_DB_HOST");
  options.port = envInt("QUORBEL4_DB_PORT");
  options.user = env("QUORBEL4_DB_USER");
  options.password = env("QUORBEL4_DB_PASSWORD");
  options.databaseName = env("QUORBEL4_DB_SCHEMA");
  options.backlogLimit = static_cast<std::size_t>(
      envCount("QUORBEL4_DB_BACKLOG_LIMIT", mysqldb::kDefaultBacklogLimit));
  return options;
}

httpapiv1::Options HttpOptions() {
  httpapiv1::Options options;
  options.listen = env("QUORBEL4_HTTP_LISTEN");
  options.allowedOrigins = envList("QUORBEL4_HTTP_ALLOWED_ORIGINS");
  options.allowedHosts = envList(std::string(httpapiv1::kAllowedHostsVariable).c_str());
  options.ownHostNames = machineHostNames();
  options.servingFailed = [](const Error& error) {
    platform::LogFatal("Failed to listen to webserver " + error.Text());
  };
  options.maxConnections =
      static_cast<std::size_t>(envCount("QUORBEL4_HTTP_MAX_CONNECTIONS", defaultConnectionCap()));
  options.maxSubscribers =
      static_cast<std::size_t>(envCount("QUORBEL4_HTTP_MAX_SUBSCRIBERS", defaultConnectionCap()));
  options.commandBacklogLimit = static_cast<std::size_t>(
      envCount("QUORBEL4_COMMAND_BACKLOG_LIMIT",
               static_cast<std::int64_t>(httpapiv1::kDefaultCommandBacklogLimit)));
  if (envSwitch("QUORBEL4_METRICS")) {
    options.metricsText = [] { return platform::ProcessMetrics().Text(); };
    const char* token = std::getenv("QUORBEL4_METRICS_TOKEN");
    options.metricsToken = token == nullptr ? "" : token;
  }
  return options;
}

SunSettings SunPlace() {
  auto measure = [](const char* name, SettingForm form) -> std::optional<double> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    auto number = ParseMeasure(value, form);
    if (!number) platform::LogFatal(std::string("Expected numeric env: ") + name);
    return number;
  };
  SunSettings settings;
  const auto latitude = measure("QUORBEL4_LATITUDE", SettingForm::Latitude);
  const auto longitude = measure("QUORBEL4_LONGITUDE", SettingForm::Longitude);
  const auto elevation = measure("QUORBEL4_ELEVATION", SettingForm::Metres);
  if (!latitude) settings.missing.emplace_back("QUORBEL4_LATITUDE");
  if (!longitude) settings.missing.emplace_back("QUORBEL4_LONGITUDE");
  if (latitude && longitude)
    settings.place = sun::Place{*latitude, *longitude, elevation.value_or(0)};
  return settings;
}

hue::ServiceOptions HueOptions() {
  hue::ServiceOptions options;
  // Beyond a million a second no bridge answers; the cap keeps the figure an int.
  constexpr std::int64_t kMost = 1'000'000;
  options.lightRequestsPerSecond = static_cast<int>(std::min(
      envCount("QUORBEL4_HUE_LIGHT_REQUESTS_PER_SECOND", options.lightRequestsPerSecond), kMost));
  options.groupRequestsPerSecond = static_cast<int>(std::min(
      envCount("QUORBEL4_HUE_GROUP_REQUESTS_PER_SECOND", options.groupRequestsPerSecond, 0),
      kMost));
  options.streamFramesPerSecond = static_cast<int>(std::min<std::int64_t>(
      envCount("QUORBEL4_HUE_STREAM_FRAMES_PER_SECOND", options.streamFramesPerSecond),
      hue::kMostFramesPerSecond));
  return options;
}

std::optional<mqttbridge::Options> MqttOptions(std::size_t commandBacklogLimit) {
  const std::string url = envOr("QUORBEL4_MQTT_URL", "");
  if (url.empty()) return std::nullopt;
  auto broker = platform::mqtt::ParseBrokerURL(url);
  if (!broker) platform::LogFatal("MQTT failed " + broker.error().Text());
  mqttbridge::Options options;
  options.broker = *broker;
  const std::vector<std::string> names = machineHostNames();
  options.clientID = envOr("QUORBEL4_MQTT_CLIENT_ID",
                           "quorbel4-" + (names.empty() ? std::string("server") : names.back()));
  options.user = envOr("QUORBEL4_MQTT_USER", "");
  options.password = envOr("QUORBEL4_MQTT_PASSWORD", "");
  options.prefix = envOr("QUORBEL4_MQTT_TOPIC_PREFIX", std::string(mqttbridge::kDefaultPrefix));
  if (auto problem = mqttbridge::PrefixProblem(options.prefix)) {
    platform::LogFatal("MQTT failed QUORBEL4_MQTT_TOPIC_PREFIX " + *problem);
  }
  options.caFile = envOr("QUORBEL4_MQTT_CA_FILE", "");
  options.commandBacklogLimit = commandBacklogLimit;
  return options;
}

std::chrono::seconds StopTimeout() {
  return std::chrono::seconds(
      envCount("QUORBEL4_STOP_TIMEOUT_SECONDS", kDefaultStopTimeout.count()));
}

tradfri::Options TradfriOptions() {
  tradfri::Options options;
  options.requestsPerSecond = static_cast<int>(std::min<std::int64_t>(
      envCount("QUORBEL4_TRADFRI_REQUESTS_PER_SECOND", tradfri::kDefaultRequestsPerSecond),
      std::numeric_limits<int>::max()));
  return options;
}

}  // namespace quorbel::server
