// Events about devices and hubs: aliases, pairing and connection, failures, readiness, and the
// `Log` messages that services address to users.
//
// Immutable once shared: build one, fill its fields, and put it on the bus as
// std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"

namespace quorbel::events {

// What the alias events share: the device and the alias.
struct AliasEvent : Event {
  AliasEvent() = default;
  AliasEvent(std::string id, std::string alias) : ID(std::move(id)), Alias(std::move(alias)) {}

  std::string ID;
  std::string Alias;
};

struct AliasAdded final : AliasEvent {
  using AliasEvent::AliasEvent;
  std::string EventDescription() const override;
};

// Removed, or displaced by a new alias with the same exclusive prefix.
struct AliasRemoved final : AliasEvent {
  using AliasEvent::AliasEvent;
  std::string EventDescription() const override;
};

// A hub accepted pairing and gave credentials. The description masks the key.
struct DeviceAccepted final : Event {
  std::string ID;
  std::string APIKey;
  std::map<std::string, std::string> Extras;

  std::string EventDescription() const override;
};

// Prefix: the ID prefix that all devices of the connected hub share.
struct DeviceConnected final : Event {
  DeviceConnected() = default;
  explicit DeviceConnected(std::string prefix) : Prefix(std::move(prefix)) {}

  std::string Prefix;

  std::string EventDescription() const override;
};

struct DeviceFailed final : Event {
  DeviceFailed() = default;
  DeviceFailed(std::string id, std::string error) : ID(std::move(id)), Error(std::move(error)) {}

  std::string ID;
  std::string Error;

  std::string EventDescription() const override;
};

// What a hub's connection is doing, as its hub service sees it: "connected" (it answered within
// the last minute), "unreachable" (it has not answered since `Since`), "refused" (it does not take
// the stored key) or "failed" (`Detail` says why).
struct HubStatus final : Event {
  using Time = std::chrono::system_clock::time_point;

  HubStatus() = default;
  HubStatus(std::string id, std::string state, std::optional<Time> since, std::string detail)
      : ID(std::move(id)), State(std::move(state)), Since(since), Detail(std::move(detail)) {}

  std::string ID;
  std::string State;
  std::optional<Time> Since;
  std::string Detail;

  // "HubStatus(id:%s, state:%s)"
  std::string EventDescription() const override;
};

// A hub found on the network by its announcement.
struct DiscoveredHub {
  std::string Kind;     // the driver, "hue"
  std::string ID;       // what pairDevice takes, "hue:192.168.1.20"
  std::string Address;  // "192.168.1.20"
  std::string Name;     // the name it announces itself by
  std::string HubID;    // its own ID: a bridge ID, a controller ID, a gateway name
  bool Paired = false;

  bool operator==(const DiscoveredHub&) const = default;
};

// The hubs the newest look at the network found.
struct HubsDiscovered final : Event {
  std::vector<DiscoveredHub> Hubs;

  // "HubsDiscovered(<count> hubs)"
  std::string EventDescription() const override;
};

// A paired hub announces itself at another address than the one it is paired at.
struct HubFoundElsewhere final : Event {
  HubFoundElsewhere() = default;
  HubFoundElsewhere(std::string id, std::string address)
      : ID(std::move(id)), Address(std::move(address)) {}

  std::string ID;       // the hub as it is paired, "hue:192.168.1.20"
  std::string Address;  // where it is now, "192.168.1.42"

  // "HubFoundElsewhere(id:%s, address:%s)"
  std::string EventDescription() const override;
};

// A hub moved: every ID of it and behind it, and every pattern naming them, is now the new hub's.
struct HubMoved final : Event {
  HubMoved() = default;
  HubMoved(std::string from, std::string to) : From(std::move(from)), To(std::move(to)) {}

  std::string From;  // "hue:192.168.1.20"
  std::string To;    // "hue:192.168.1.42"

  // "HubMoved(from:%s, to:%s)"
  std::string EventDescription() const override;
};

// {"kind", "id", "address", "name", "hubId", "paired"}
nlohmann::json ToJson(const DiscoveredHub& hub);

// What a hub says of its entertainment areas (Hue), for the snapshot's hubs: whether it can stream
// and what each area is doing.
struct HubAreas final : Event {
  struct Area {
    std::string ID;
    std::string Name;
    std::vector<std::string> Lights;  // device IDs
    std::int64_t Channels = 0;
    std::string State;  // kAreaIdle, kAreaStreaming, kAreaTaken

    bool operator==(const Area&) const = default;
  };

  std::string ID;         // the hub's
  std::string Streaming;  // kStreamingReady, or kStreamingNeedsPairing
  std::vector<Area> Areas;

  // "HubAreas(id:%s, areas:%d)"
  std::string EventDescription() const override;
};

inline constexpr std::string_view kAreaIdle = "idle";
inline constexpr std::string_view kAreaStreaming = "streaming";
inline constexpr std::string_view kAreaTaken = "taken by another application";
inline constexpr std::string_view kStreamingReady = "ready";
inline constexpr std::string_view kStreamingNeedsPairing = "pair again to stream";

inline constexpr std::string_view kHubAnswering = "connected";
inline constexpr std::string_view kHubUnreachable = "unreachable";
inline constexpr std::string_view kHubRefused = "refused";
inline constexpr std::string_view kHubRunFailed = "failed";

// The device is to be dropped, and with it the devices behind it (a hub's lights, a
// controller's panels): those whose IDs continue its ID with ":".
struct DeviceForgotten final : Event {
  DeviceForgotten() = default;
  explicit DeviceForgotten(std::string id) : ID(std::move(id)) {}

  std::string ID;

  // Whether the device with `id` goes: the forgotten device itself or one behind it.
  bool Covers(std::string_view id) const;

  // "DeviceForgotten(id:%s)", in the manner of DeviceReady.
  std::string EventDescription() const override;
};

// Connected and ready to take states.
struct DeviceReady final : Event {
  DeviceReady() = default;
  explicit DeviceReady(std::string id) : ID(std::move(id)) {}

  std::string ID;

  std::string EventDescription() const override;
};

inline constexpr std::string_view LogInfo = "info";
inline constexpr std::string_view LogError = "error";

// A message for the user interface and the log. Code: stable lower-case snake_case.
struct Log final : Event {
  Log() = default;
  Log(std::string id, std::string level, std::string code, std::string message)
      : ID(std::move(id)),
        Level(std::move(level)),
        Code(std::move(code)),
        Message(std::move(message)) {}

  std::string ID;  // the device or hub concerned; may be empty
  std::string Level;
  std::string Code;
  std::string Message;

  std::string EventDescription() const override;
};

// {"id", "apiKey", "extras"}
nlohmann::json ToJson(const DeviceAccepted& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceAccepted& event);
// {"prefix"}
nlohmann::json ToJson(const DeviceConnected& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceConnected& event);
// {"id", "error"}
nlohmann::json ToJson(const DeviceFailed& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceFailed& event);
// {"id"}
nlohmann::json ToJson(const DeviceForgotten& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceForgotten& event);
// {"id"}
nlohmann::json ToJson(const DeviceReady& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceReady& event);
// {"id" (left out when empty), "level", "code", "message"}
nlohmann::json ToJson(const Log& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Log& event);

}  // namespace quorbel::events
