// An MQTT 3.1.1 client over libmosquitto: one session with one broker (plain TCP or TLS), kept
// up by a thread of its own that connects, reconnects with a pause that grows from `firstPause`
// to `longestPause` while the broker is away, and hands its owner what happens through callbacks.
//
// Every libmosquitto call happens on that thread. The callbacks run there too, and only from them
// may the owner publish and subscribe: `connected` when a session is up (subscribe, and publish
// what the broker should hold), `idle` after each turn of the loop (about every 50 ms while the
// session is up: publish what became due), `received` for each message, `changed` when the
// session comes or goes (with the broker's reason). Messages go at QoS 0, so nothing waits for an
// acknowledgement, and `Publish` refuses once `maxUnwritten` of them wait for the socket: memory
// stays bounded when the broker stops reading, and whatever the owner keeps instead is its own
// to bound. A session that ends without a DISCONNECT (a crash, a lost network) makes the broker
// publish the will.
//
// Thread safety: `Connected` from any thread; `Publish`, `Subscribe` and `Unwritten` from the
// callbacks only. Lifetime: the thread starts in `Start` and ends in the destructor, which sends
// a DISCONNECT first when a session is up (so the broker keeps the will to itself), and joins the
// thread; a connection attempt under way (a name to resolve, a TCP handshake) is waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.h"

namespace quorbel::platform::mqtt {

struct Broker {
  std::string host;  // a name, an IPv4 literal or an IPv6 literal (without brackets)
  std::uint16_t port = 1883;
  bool tls = false;
};

// "mqtt://host[:port]" (port 1883 by default) or "mqtts://host[:port]" (TLS, 8883); IPv6
// literals in brackets. Nothing may follow the address but an optional "/".
[[nodiscard]] Result<Broker> ParseBrokerURL(std::string_view url);

struct Will {
  std::string topic;
  std::string payload;
  bool retain = true;
};

enum class Retain { No, Yes };

class Client;

struct ClientOptions {
  Broker broker;
  // For TLS: the file of the certificates that may sign the broker's; empty for the system's.
  std::string caFile;
  std::string clientID;  // empty: the library makes one up
  std::string user;      // empty: no user and no password
  std::string password;  // never logged
  std::optional<Will> will;
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{60000};
  std::size_t maxUnwritten = 2000;

  // Each gets the client to publish and subscribe with.
  std::function<void(Client&)> connected;
  std::function<void(Client&, std::chrono::steady_clock::time_point now)> idle;
  std::function<void(Client&, std::string_view topic, std::string_view payload)> received;
  // true with an empty text when a session came up; false with why it went or could not come.
  std::function<void(bool up, const std::string& reason)> changed;
};

class Client {
 public:
  // Starts the thread; an error for options that cannot work (no host, a TLS setting the library
  // refuses), never for a broker that is away.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Start(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return up.load(std::memory_order_acquire); }

  // An error when no session is up or too many messages wait for the socket.
  [[nodiscard]] Status Publish(std::string_view topic, std::string_view payload, Retain retain);
  [[nodiscard]] Status Subscribe(std::string_view pattern);
  // Published in this session and not yet written to the socket.
  std::size_t Unwritten() const { return unwritten; }

  struct Library;

 private:
  explicit Client(ClientOptions options);
  void run();
  // Keeps one session until it ends or the client stops.
  void serve();
  bool stopRequested();
  // Waits `pause` unless the client stops first; false when it stops.
  bool rest(std::chrono::milliseconds pause);
  void noteDown(const std::string& reason);

  // Constant after construction.
  const ClientOptions options;
  const std::unique_ptr<Library> library;

  std::atomic<bool> up{false};
  // The client's thread only.
  std::size_t unwritten = 0;
  bool reportedDown = false;
  bool sessionCameUp = false;

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable stopped;
  bool stopping = false;

  // Last: started once everything above is ready.
  std::thread thread;
};

}  // namespace quorbel::platform::mqtt
