#include "platform/mqtt/client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/hub_address.h"

namespace quorbel::platform::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// How long one turn of the loop waits for the socket: the most an `idle` call is late.
constexpr int kTurnMilliseconds = 50;
// Where TLS finds the system's certificate authorities when no file is named.
constexpr const char* kSystemCertificates = "/etc/ssl/certs";

void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string errorText(int code) {
  if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(code);
}

}  // namespace

struct Client::Library {
  struct mosquitto* handle = nullptr;
  ~Library() {
    if (handle != nullptr) mosquitto_destroy(handle);
  }
};

Result<Broker> ParseBrokerURL(std::string_view url) {
  Broker broker;
  std::string_view rest = url;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    return Fail("invalid MQTT broker URL \"" + std::string(url) +
                "\": it must begin with mqtt:// or mqtts://");
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto address = ParseHubAddress(rest, PortRule::Allowed);
  if (!address || address->host.empty()) {
    return Fail("invalid MQTT broker URL \"" + std::string(url) +
                "\": expected a host and an optional port after the scheme");
  }
  broker.host = address->host;
  if (address->port) {
    if (*address->port == 0)
      return Fail("invalid MQTT broker URL \"" + std::string(url) + "\": port 0");
    broker.port = *address->port;
  }
  return broker;
}

Client::Client(ClientOptions options)
    : options(std::move(options)), library(std::make_unique<Library>()) {}

Result<std::unique_ptr<Client>> Client::Start(ClientOptions options) {
  if (options.broker.host.empty()) return Fail("no MQTT broker host");
  initializeOnce();
  std::unique_ptr<Client> client(new Client(std::move(options)));
  const ClientOptions& set = client->options;
  struct mosquitto* handle =
      mosquitto_new(set.clientID.empty() ? nullptr : set.clientID.c_str(), true, client.get());
  if (handle == nullptr) return Fail("MQTT client: " + errorText(MOSQ_ERR_ERRNO));
  client->library->handle = handle;
  if (!set.user.empty()) {
    if (int rc = mosquitto_username_pw_set(handle, set.user.c_str(),
                                           set.password.empty() ? nullptr : set.password.c_str());
        rc != MOSQ_ERR_SUCCESS) {
      return Fail("MQTT user: " + errorText(rc));
    }
  }
  if (set.will) {
    if (int rc = mosquitto_will_set(handle, set.will->topic.c_str(),
                                    static_cast<int>(set.will->payload.size()),
                                    set.will->payload.data(), 0, set.will->retain);
        rc != MOSQ_ERR_SUCCESS) {
      return Fail("MQTT will: " + errorText(rc));
    }
  }
  if (set.broker.tls) {
    const char* file = set.caFile.empty() ? nullptr : set.caFile.c_str();
    if (int rc = mosquitto_tls_set(handle, file, file ? nullptr : kSystemCertificates, nullptr,
                                   nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      return Fail("MQTT TLS: " + errorText(rc));
    }
  }
  // Small messages go out at once rather than waiting to fill a segment.
  mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);

  mosquitto_connect_callback_set(handle, [](struct mosquitto* mosq, void* self, int rc) {
    auto* owner = static_cast<Client*>(self);
    if (rc != 0) {
      owner->noteDown(std::string("refused by the broker: ") + mosquitto_connack_string(rc));
      mosquitto_disconnect(mosq);
      return;
    }
    owner->unwritten = 0;
    owner->reportedDown = false;
    owner->sessionCameUp = true;
    owner->up.store(true, std::memory_order_release);
    if (owner->options.changed) owner->options.changed(true, "");
    if (owner->options.connected) owner->options.connected(*owner);
  });
  mosquitto_publish_callback_set(handle, [](struct mosquitto*, void* self, int) {
    auto* owner = static_cast<Client*>(self);
    if (owner->unwritten > 0) --owner->unwritten;
  });
  mosquitto_message_callback_set(
      handle, [](struct mosquitto*, void* self, const struct mosquitto_message* message) {
        auto* owner = static_cast<Client*>(self);
        if (!owner->options.received || message->topic == nullptr) return;
        owner->options.received(
            *owner, message->topic,
            std::string_view(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(std::max(0, message->payloadlen))));
      });
  client->thread = std::thread([raw = client.get()] { raw->run(); });
  return client;
}

Client::~Client() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  stopped.notify_all();
  if (thread.joinable()) thread.join();
}

Status Client::Publish(std::string_view topic, std::string_view payload, Retain retain) {
  if (!Connected()) return Fail("not connected to the MQTT broker");
  if (unwritten >= options.maxUnwritten) return Fail("too many MQTT messages wait for the broker");
  // Counted first: the library may report the message written before it returns.
  ++unwritten;
  const std::string name(topic);
  const int rc =
      mosquitto_publish(library->handle, nullptr, name.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 0, retain == Retain::Yes);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (unwritten > 0) --unwritten;
    return Fail("MQTT publish: " + errorText(rc));
  }
  return {};
}

Status Client::Subscribe(std::string_view pattern) {
  const std::string text(pattern);
  const int rc = mosquitto_subscribe(library->handle, nullptr, text.c_str(), 0);
  if (rc != MOSQ_ERR_SUCCESS) return Fail("MQTT subscribe: " + errorText(rc));
  return {};
}

bool Client::rest(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu);
  return !stopped.wait_for(lock, pause, [&] { return stopping; });
}

void Client::noteDown(const std::string& reason) {
  const bool wasUp = up.exchange(false, std::memory_order_acq_rel);
  if (!wasUp && reportedDown) return;
  reportedDown = true;
  if (options.changed) options.changed(false, reason);
}

bool Client::stopRequested() {
  std::lock_guard lock(mu);
  return stopping;
}

void Client::run() {
  std::chrono::milliseconds pause = options.firstPause;
  bool connectedOnce = false;
  while (!stopRequested()) {
    sessionCameUp = false;
    const int rc = connectedOnce ? mosquitto_reconnect(library->handle)
                                 : mosquitto_connect(library->handle, options.broker.host.c_str(),
                                                     options.broker.port,
                                                     static_cast<int>(options.keepAlive.count()));
    if (rc == MOSQ_ERR_SUCCESS) {
      connectedOnce = true;
      serve();
    } else {
      noteDown("cannot reach the broker: " + errorText(rc));
    }
    if (stopRequested()) break;
    // A session that came up starts the pauses afresh; attempts that fail make them grow.
    if (sessionCameUp) pause = options.firstPause;
    if (!rest(pause)) break;
    pause = std::min(pause * 2, options.longestPause);
  }
  if (Connected()) {
    // A clean end: the broker keeps the will to itself.
    mosquitto_disconnect(library->handle);
    for (int turn = 0; turn < 10 && mosquitto_want_write(library->handle); ++turn) {
      mosquitto_loop(library->handle, kTurnMilliseconds, 1);
    }
    up.store(false, std::memory_order_release);
  }
}

void Client::serve() {
  while (!stopRequested()) {
    const int rc = mosquitto_loop(library->handle, kTurnMilliseconds, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      noteDown("the connection ended: " + errorText(rc));
      return;
    }
    if (Connected() && options.idle) options.idle(*this, Clock::now());
  }
}

}  // namespace quorbel::platform::mqtt
