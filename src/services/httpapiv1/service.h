// The HTTP service: the HTTP interface's routes (GET "/state", POST "/command", GET
// "/color/:value", GET "/resolve", GET "/events", GET "/healthz", GET "/metrics" where it is
// switched on, the WebSockets "/subscribe" and "/subscribe-simple", the embedded web UI) over its
// own copy of the UI snapshot, which it builds from the `Patch` events of the bus and fans out to
// the open subscriptions, and the recent `Log` and `DeviceFailed` events it heard. It counts the
// commands it answered by status, and tells the process's metrics its connections by kind and
// its subscribers. POST "/command?wait=stored" answers once the command's database writes are
// stored (stored_answer.h).
//
// A plain bus `Service`: `HandleEvent` runs on its bus worker; requests and WebSocket sessions
// run on the server's own threads. The live state (live_state.h) keeps the snapshot and the
// subscribers; `mu` guards the bus, for a moment at a time. Lives for the process; destroying it
// stops the server first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/contracts.h"
#include "platform/httpserver/server.h"
#include "platform/httpserver/static_files.h"
#include "platform/metrics.h"
#include "platform/result.h"
#include "services/httpapiv1/health.h"
#include "services/httpapiv1/live_state.h"
#include "services/httpapiv1/recent_events.h"
#include "services/httpapiv1/subscription.h"

namespace quorbel::device {
class Resolver;
}

namespace quorbel::httpapiv1 {

// Request bodies beyond this are refused with 413 before they are read.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// POST "/command?wait=stored" answers 503 with what is still pending when its command's writes
// are not all stored by then; a database that answers stores them in milliseconds.
inline constexpr std::chrono::milliseconds kStoredWaitLimit{10000};

// Far more than an effect over a large home leaves waiting at once (its steps come as bursts of
// one patch per lamp), and a few megabytes of queued messages.
inline constexpr std::size_t kDefaultCommandBacklogLimit = 10000;

// The setting that names the extra host names; a refused Host is told to add its name there.
inline constexpr std::string_view kAllowedHostsVariable = "QUORBEL4_HTTP_ALLOWED_HOSTS";
inline constexpr std::string_view kHostRefusal =
    "Host not allowed; add its name to QUORBEL4_HTTP_ALLOWED_HOSTS";

struct Options {
  std::string listen;  // "host:port"; an empty host means every interface
  // Who may use the interface (see AccessPolicy): full origins, and the host names it answers to
  // besides IP addresses and "localhost": listed ones and the machine's own.
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> allowedHosts;
  std::vector<std::string> ownHostNames;
  // Serving ended for good after the start (the listener failed); by default it is logged.
  std::function<void(const Error&)> servingFailed;
  // The most HTTP connections served at once (idle ones make room for new ones), and the most
  // WebSocket subscribers apart from them (see ServerOptions). None: no cap.
  std::optional<std::size_t> maxConnections;
  std::optional<std::size_t> maxSubscribers;
  // POST "/command" answers 429 while more messages than this wait for a service that takes
  // commands (EventBus::CommandBacklog), so that a flood costs bounded memory.
  std::size_t commandBacklogLimit = kDefaultCommandBacklogLimit;
  // The device registry, whose matcher GET "/resolve" answers with; without one every pattern
  // matches nothing.
  std::shared_ptr<device::Resolver> resolver;
  // How long "/subscribe-simple" stays silent before it tells its client it is alive.
  std::chrono::milliseconds quietLimit = kChangedEntriesQuietLimit;
  // How long POST "/command?wait=stored" waits for the writes its command caused.
  std::chrono::milliseconds storedWaitLimit = kStoredWaitLimit;
  // What GET "/healthz" says of the database; without it the database counts as reachable.
  // Called on the server's threads.
  std::function<DatabaseHealth()> databaseHealth;
  // The text GET "/metrics" answers with (the Prometheus text format); without it there is no
  // such route. Called on the server's threads.
  std::function<std::string()> metricsText;
  // When not empty, GET "/metrics" answers only a request with "Authorization: Bearer <token>".
  std::string metricsToken;
};

class Service final : public quorbel::Service {
 public:
  explicit Service(const Options& options);
  ~Service() override;

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  bool Hears(std::string_view audience) const override;

  // The bound port; 0 before serving.
  std::uint16_t Port() const;

  // From now on POST "/command" answers 503 "Shutting down"; everything else goes on. Any thread.
  void StopTakingCommands() { stopping.store(true); }

 private:
  friend Result<std::shared_ptr<Service>> New(Options options);

  platform::httpserver::ServerOptions routes(const Options& options);
  platform::httpserver::Response health();
  // Counts the answer of answerCommand by its status.
  platform::httpserver::Response command(const platform::httpserver::Request& request);
  platform::httpserver::Response answerCommand(const platform::httpserver::Request& request);
  platform::httpserver::Response metrics(const platform::httpserver::Request& request);
  platform::httpserver::Response resolve(const platform::httpserver::Request& request);
  platform::httpserver::Response recent(const platform::httpserver::Request& request);
  // The newest hubs found on the network: {"hubs": [...]}, empty before the first look.
  platform::httpserver::Response discover();

  // Constant after construction.
  const platform::httpserver::StaticFiles files;
  const std::shared_ptr<device::Resolver> resolver;
  const std::function<DatabaseHealth()> databaseHealth;
  const std::function<std::string()> metricsText;
  const std::string metricsToken;
  // Locked on its own.
  RecentEvents recentEvents;
  std::atomic<bool> stopping{false};
  // Open subscriptions of "/subscribe" and "/subscribe-simple".
  std::atomic<std::size_t> patchListSubscribers{0};
  std::atomic<std::size_t> changedEntriesSubscribers{0};
  // Set by New before serving.
  std::size_t commandBacklogLimit = kDefaultCommandBacklogLimit;
  std::chrono::milliseconds storedWaitLimit = kStoredWaitLimit;
  // Internally locked.
  LiveState live;

  std::mutex mu;
  // Guarded by mu.
  EventBus* bus = nullptr;
  std::string discovered = R"({"hubs":[]})";

  // Last: destroyed first, so no request runs on a half-destroyed service; the collector
  // reads the server.
  std::unique_ptr<platform::httpserver::Server> server;
  platform::MetricCollection connectionMetrics;
};

// Binds the listen address and serves before it returns.
Result<std::shared_ptr<Service>> New(Options options);

}  // namespace quorbel::httpapiv1
