// The server's configuration: every setting comes from an environment variable, and this is the
// one place that reads them. Each service's options are read when start-up reaches that service,
// so the first missing required variable is the one reported. Missing or malformed values end the
// process through LogFatal. Main thread, start-up only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/event_bus.h"
#include "cmd/quorbel4-server/settings.h"
#include "services/httpapiv1/service.h"
#include "services/hue/driver.h"
#include "services/mqttbridge/bridge.h"
#include "services/mysqldb/database.h"
#include "services/sun/sky.h"
#include "services/tradfri/driver.h"

namespace quorbel::server {

// A signed decimal integer: an optional sign, digits only, within 64 bits.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// A decimal number (an optional sign, digits, an optional fraction) within the range of `form`
// (Latitude, Longitude or Metres); none for anything else.
std::optional<double> ParseMeasure(std::string_view text, SettingForm form);

// The value; absent or empty is fatal with "Expected env: NAME".
std::string env(const char* name);

// A signed decimal integer (optional sign, digits only, 64-bit range); anything else is fatal with
// "Expected numeric env: NAME".
std::int64_t envInt(const char* name);

// An optional setting that counts something: `fallback` when absent or empty; otherwise a decimal
// integer of at least `least` (1 unless said), anything else being fatal with "Expected numeric
// env: NAME".
std::int64_t envCount(const char* name, std::int64_t fallback, std::int64_t least = 1);

// QUORBEL4_VERBOSE.
EventBusOptions BusOptions();
// QUORBEL4_DB_HOST, _PORT, _USER, _PASSWORD, _SCHEMA (required, in this order) and
// QUORBEL4_DB_BACKLOG_LIMIT.
mysqldb::DatabaseOptions DatabaseOptions();
// QUORBEL4_HTTP_LISTEN (required), QUORBEL4_HTTP_ALLOWED_ORIGINS and QUORBEL4_HTTP_ALLOWED_HOSTS,
// with the machine's own host names, QUORBEL4_HTTP_MAX_CONNECTIONS (by default 1024, or half the
// file limit when that is lower), QUORBEL4_COMMAND_BACKLOG_LIMIT, and QUORBEL4_METRICS with
// QUORBEL4_METRICS_TOKEN. Serving that fails for good ends the process.
httpapiv1::Options HttpOptions();
// The home's place: QUORBEL4_LATITUDE and QUORBEL4_LONGITUDE, and QUORBEL4_ELEVATION. Without
// either of the first two there is none, and `missing` names what is not set; a value that is set
// but not a number in its range is fatal with "Expected numeric env: NAME".
struct SunSettings {
  std::optional<sun::Place> place;
  std::vector<std::string> missing;
};
SunSettings SunPlace();
// QUORBEL4_MQTT_URL and, when it is set, QUORBEL4_MQTT_CLIENT_ID, _USER, _PASSWORD,
// _TOPIC_PREFIX and _CA_FILE, with the command backlog limit the HTTP interface keeps; none when
// the URL is unset. A URL or prefix that cannot work is fatal.
std::optional<mqttbridge::Options> MqttOptions(std::size_t commandBacklogLimit);
// QUORBEL4_STOP_TIMEOUT_SECONDS.
std::chrono::seconds StopTimeout();
// QUORBEL4_HUE_LIGHT_REQUESTS_PER_SECOND, QUORBEL4_HUE_GROUP_REQUESTS_PER_SECOND and
// QUORBEL4_HUE_STREAM_FRAMES_PER_SECOND.
hue::ServiceOptions HueOptions();
// QUORBEL4_TRADFRI_REQUESTS_PER_SECOND.
tradfri::Options TradfriOptions();

}  // namespace quorbel::server
