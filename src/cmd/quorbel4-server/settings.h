// Every environment variable the server reads: its name, whether it must be set, what form its
// value takes, and what it means. `--help` lists them from here and `--check-config` checks the
// environment against them; the README's table and deploy/quorbel4.env.example document the same
// names (a test holds the four together).
#pragma once

#include <span>

namespace quorbel::server {

enum class SettingForm {
  Text,           // any non-empty text
  Secret,         // any non-empty text, never shown
  Port,           // a TCP port, 1 to 65535
  Count,          // a whole number of at least 1
  CountOrZero,    // a whole number of at least 0
  ListenAddress,  // host:port as a TCP listen takes it (empty host: every interface)
  Switch,         // "true" turns it on; anything else leaves it off
  Origins,        // comma-separated http:// or https:// origins
  HostNames,      // comma-separated host names
  Latitude,       // decimal degrees, -90 to 90, north positive
  Longitude,      // decimal degrees, -180 to 180, east positive
  Metres,         // a height in metres, -500 to 9000
  BrokerURL,      // mqtt://host[:port] or mqtts://host[:port]
  TopicPrefix,    // MQTT topic levels without wildcards
};

enum class Need { Required, Optional };

struct Setting {
  const char* name;
  Need need;
  SettingForm form;
  const char* meaning;  // one sentence for --help, with the default where there is one
};

std::span<const Setting> ServerSettings();

}  // namespace quorbel::server
