// The MQTT bridge: a bus service that keeps the home's broker up to date with the UI state's
// picture (each device's state retained on its state topic, button presses on its event topic,
// the hubs' connections, and Home Assistant's discovery configs, removed when a device is
// forgotten), says "online" on the status topic with "offline" as its will, and turns what
// clients publish on the command topics into commands on the bus: a Home Assistant JSON light
// command as a manual assignment of the device, room or group, a script run as an Execute.
//
// A device's state goes out when it changes, at most once per `stateInterval` (the newest wins),
// so an effect's 20 steps a second reach the broker as a couple of messages. Nothing waits for a
// broker that is away: on each new session everything retained is sent again, and presses made
// meanwhile are dropped; a slow broker makes messages wait in the client, up to its bound.
//
// Threads: `HandleEvent` runs on the bus worker; the client's thread runs the session, publishes
// what is due and reads the commands, which it sends to the bus. `mu` guards the picture and what
// is due, and is never held while publishing or sending. Lifetime: `Stop`, or else the
// destructor, ends the session (with a DISCONNECT, so the broker keeps the will to itself) before
// anything else goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bus/contracts.h"
#include "platform/metrics.h"
#include "platform/mqtt/client.h"
#include "platform/result.h"
#include "services/mqttbridge/coalescer.h"
#include "services/mqttbridge/home_assistant.h"
#include "services/mqttbridge/topics.h"
#include "services/uistate/data.h"

namespace quorbel::mqttbridge {

struct Options {
  platform::mqtt::Broker broker;
  std::string
      caFile;  // for mqtts: the certificates that may sign the broker's; empty: the system's
  std::string clientID;  // empty: the library makes one up
  std::string user;
  std::string password;  // never logged
  std::string prefix{kDefaultPrefix};
  std::chrono::milliseconds stateInterval{500};
  // Commands are dropped, as POST /command answers 429, while more messages than this wait for
  // the services that take commands.
  std::size_t commandBacklogLimit = 10000;
  // Presses waiting for the broker; beyond it the oldest are dropped.
  std::size_t eventLimit = 1000;
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{60000};
};

class Bridge final : public Service {
 public:
  // Starts the session; an error for options that cannot work (a prefix with wildcards, a TLS
  // setting the library refuses), never for a broker that is away.
  [[nodiscard]] static Result<std::shared_ptr<Bridge>> Start(Options options);
  ~Bridge() override;

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  // The UI state's patches.
  bool Hears(std::string_view audience) const override;
  MessageTypes Hearing() const override;

  bool Connected() const { return client && client->Connected(); }
  // Ends the session (a DISCONNECT: the broker keeps the will to itself) and its thread, after
  // which nothing reaches the bus from the bridge's side. Call it before the bus goes; not from
  // the bus's own threads while others may call Connected.
  void Stop() { client.reset(); }

 private:
  explicit Bridge(Options options);

  // Takes into the picture the patches of what the bridge publishes; the rest it leaves out.
  void apply(std::span<const EventPtr> patches);
  // The client's callbacks.
  void connected(platform::mqtt::Client& session);
  void idle(platform::mqtt::Client& session, std::chrono::steady_clock::time_point now);
  void received(std::string_view topic, std::string_view payload);
  void changed(bool up, const std::string& reason);

  struct Outgoing {
    enum class Kind { State, HubState, Discovery, Removal, Event };
    Kind kind;
    std::string key;  // the device or hub
    std::string topic;
    std::string payload;
    platform::mqtt::Retain retain;
  };
  // With mu held: what is due now.
  std::vector<Outgoing> due(std::chrono::steady_clock::time_point now);
  // With mu held: records what went out.
  void sent(const Outgoing& message, std::chrono::steady_clock::time_point now);
  // Builds the command a request asks for, or says why not; the picture is read under mu.
  Result<CommandPtr> commandFor(const Request& request, std::string_view payload);
  void log(std::string_view level, std::string_view code, const std::string& message);

  // Constant after construction.
  const Options options;
  const Topics topics;

  std::atomic<EventBus*> bus{nullptr};
  // When a refused command was last logged (the client's clock, in its ticks).
  std::atomic<std::chrono::steady_clock::rep> lastRefusalLog{0};

  std::mutex mu;
  // Guarded by mu.
  // The UI state's picture as far as the bridge reads it: without the desired states of devices
  // that report back, the UI's colours, assignments, triggers and variables.
  uistate::Snapshot data;
  Coalescer states;
  Coalescer hubStates;
  // Devices and hubs whose discovery configs may have changed.
  std::set<std::string> configsChanged;
  std::set<std::string> hubsChanged;
  // The configs that went out, by device or hub, and by topic.
  std::map<std::string, std::map<std::string, std::string>> configs;
  // Forgotten devices and hubs whose configs and state the broker still keeps.
  std::map<std::string, std::vector<std::string>> removals;
  std::deque<Outgoing> events;
  bool sessionUp = false;

  // Last: its thread calls into everything above, and ends first.
  std::unique_ptr<platform::mqtt::Client> client;
};

}  // namespace quorbel::mqttbridge
