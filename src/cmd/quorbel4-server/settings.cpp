#include "cmd/quorbel4-server/settings.h"

#include <array>

namespace quorbel::server {

std::span<const Setting> ServerSettings() {
  static constexpr std::array<Setting, 29> kSettings = {{
      {"QUORBEL4_DB_HOST", Need::Required, SettingForm::Text, "database host name or address"},
      {"QUORBEL4_DB_PORT", Need::Required, SettingForm::Port, "database port (decimal)"},
      {"QUORBEL4_DB_USER", Need::Required, SettingForm::Text, "database user"},
      {"QUORBEL4_DB_PASSWORD", Need::Required, SettingForm::Secret, "database password"},
      {"QUORBEL4_DB_SCHEMA", Need::Required, SettingForm::Text, "database (schema) name"},
      {"QUORBEL4_HTTP_LISTEN", Need::Required, SettingForm::ListenAddress,
       "HTTP listen address, host:port (empty host: all interfaces)"},
      {"QUORBEL4_VERBOSE", Need::Optional, SettingForm::Switch,
       "\"true\" prints the high-volume events and commands instead of counting them"},
      {"QUORBEL4_HTTP_ALLOWED_ORIGINS", Need::Optional, SettingForm::Origins,
       "comma-separated origins whose pages may use the HTTP interface across origins (the "
       "server's own origin is always allowed)"},
      {"QUORBEL4_HTTP_ALLOWED_HOSTS", Need::Optional, SettingForm::HostNames,
       "comma-separated extra host names the HTTP interface answers to (IP addresses, localhost "
       "and the machine's names always)"},
      {"QUORBEL4_DB_BACKLOG_LIMIT", Need::Optional, SettingForm::Count,
       "writes that may wait while the database is unavailable (default 100000)"},
      {"QUORBEL4_HTTP_MAX_CONNECTIONS", Need::Optional, SettingForm::Count,
       "HTTP connections served at once; idle ones make room for new ones (default 1024, or a "
       "quarter of the open-file limit when that is lower)"},
      {"QUORBEL4_HTTP_MAX_SUBSCRIBERS", Need::Optional, SettingForm::Count,
       "WebSocket subscribers at once, apart from the HTTP connections (default 1024, or a "
       "quarter of the open-file limit when that is lower)"},
      {"QUORBEL4_COMMAND_BACKLOG_LIMIT", Need::Optional, SettingForm::Count,
       "messages that may wait for the services that take commands before POST /command "
       "answers 429 (default 10000)"},
      {"QUORBEL4_STOP_TIMEOUT_SECONDS", Need::Optional, SettingForm::Count,
       "on SIGTERM or SIGINT, how long the server may take to finish and store what waits "
       "(default 10)"},
      {"QUORBEL4_METRICS", Need::Optional, SettingForm::Switch,
       "\"true\" serves the server's metrics on GET /metrics in the Prometheus text format"},
      {"QUORBEL4_METRICS_TOKEN", Need::Optional, SettingForm::Secret,
       "a token GET /metrics then asks for as \"Authorization: Bearer <token>\" (none by "
       "default)"},
      {"QUORBEL4_LATITUDE", Need::Optional, SettingForm::Latitude,
       "where the home is, in decimal degrees north (south negative), for sun triggers and the "
       "adaptive white; with QUORBEL4_LONGITUDE"},
      {"QUORBEL4_LONGITUDE", Need::Optional, SettingForm::Longitude,
       "where the home is, in decimal degrees east (west negative); with QUORBEL4_LATITUDE"},
      {"QUORBEL4_ELEVATION", Need::Optional, SettingForm::Metres,
       "the home's height above sea level in metres, which moves sunrise and sunset a little "
       "(default 0)"},
      {"QUORBEL4_HUE_LIGHT_REQUESTS_PER_SECOND", Need::Optional, SettingForm::Count,
       "light changes each Hue bridge is sent a second, at most (default 10, as the vendor "
       "advises)"},
      {"QUORBEL4_HUE_GROUP_REQUESTS_PER_SECOND", Need::Optional, SettingForm::CountOrZero,
       "changes of a whole room or zone each Hue bridge is sent a second, at most; 0 sends none "
       "(default 1)"},
      {"QUORBEL4_MQTT_URL", Need::Optional, SettingForm::BrokerURL,
       "the MQTT broker the server joins (mqtt://host:port, or mqtts:// for TLS); unset: no MQTT"},
      {"QUORBEL4_MQTT_CLIENT_ID", Need::Optional, SettingForm::Text,
       "the server's MQTT client ID (default quorbel4- and the machine's host name)"},
      {"QUORBEL4_MQTT_USER", Need::Optional, SettingForm::Text,
       "the MQTT user name (none by default)"},
      {"QUORBEL4_MQTT_PASSWORD", Need::Optional, SettingForm::Secret, "the MQTT user's password"},
      {"QUORBEL4_MQTT_TOPIC_PREFIX", Need::Optional, SettingForm::TopicPrefix,
       "the topic levels before the server's MQTT topics (default quorbel4)"},
      {"QUORBEL4_MQTT_CA_FILE", Need::Optional, SettingForm::Text,
       "for mqtts: the file of certificates that may sign the broker's (default: the system's)"},
      {"QUORBEL4_TRADFRI_REQUESTS_PER_SECOND", Need::Optional, SettingForm::Count,
       "requests a TRÅDFRI gateway is sent in any second at most, its polls' included (default "
       "5)"},
      {"QUORBEL4_HUE_STREAM_FRAMES_PER_SECOND", Need::Optional, SettingForm::Count,
       "frames a second of an effect streamed to a Hue entertainment area (default 25, at most "
       "50)"},
  }};
  return kSettings;
}

}  // namespace quorbel::server
