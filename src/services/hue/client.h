// `Client`: the transport to one Philips Hue bridge. CLIP v2 over HTTPS (all resources, one kind,
// changing a light, the event stream) and two calls of the older v1 interface (registration and
// the search for new sensors).
//
// Every request of one client passes a gate of two permits (kRequestsAtOnce) and is bound to the
// caller's Context; a context that ends while a request waits for its permit sends nothing. The
// bridge's certificate chain is not checked (bridges are addressed by IP), but its public key is
// pinned: a client made with a pin refuses a bridge presenting another key
// (`ErrCertificateChanged`), before the application key is sent; one made without learns the key of
// the first peer that proves to be a bridge (`CertificatePin`): one whose resource list decodes,
// and whose certificate, where it names a bridge ID, names the bridge ID that list gives. From
// then on it holds every request to that key. The application key never appears in an error
// text. An answer beyond the transport's size limit fails its request and is logged with the
// bridge's address.
//
// Thread safety: any number of threads may call one client at once, except `Register`, which
// runs on a client nobody else uses yet. Lifetime: a client keeps its `Transport` alive; an
// `EventStream` must be destroyed before its client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/http/http_client.h"
#include "platform/request_gate.h"
#include "platform/result.h"
#include "services/hue/records.h"
#include "services/hue/resource.h"
#include "services/hue/resource_update.h"

namespace quorbel::hue {

inline constexpr ErrorIdentity ErrCertificateChanged{
    "the bridge's certificate changed: its public key is not the one recorded when it was "
    "paired (pair the bridge again if it was replaced)"};

inline constexpr ErrorIdentity ErrNotABridge{"the peer did not answer as a Hue bridge"};

// The requests one bridge is sent at once, at most.
inline constexpr std::size_t kRequestsAtOnce = 2;

// What a registration obtained.
struct Registration {
  std::string ApplicationKey;
  std::string ClientKey;  // 32 hex digits, for the entertainment stream; empty when none was given
};

// How the bridge answered a change: any status is an answer; 429 and 503 ask for a pause.
struct UpdateAnswer {
  int status = 0;
  // Retry-After, when the answer named one in seconds.
  std::optional<std::chrono::seconds> retryAfter;

  // The first error the answer describes; empty when none.
  std::string description;

  bool Refused() const { return status == 429 || status == 503; }
  bool Taken() const { return status >= 200 && status < 300; }
};

// The two HTTP clients every bridge client shares: `httpClient` for ordinary requests and
// `sseClient` for the event stream, whose unbounded request must not meet the 60-second limit.
struct Transport {
  Transport();

  platform::http::Client httpClient;
  platform::http::Client sseClient;
};

// The receiving end of an event stream: lists of updates, at most four waiting, in the order the
// bridge sent them. Owns the thread that reads the stream; destroying it ends the stream.
class EventStream {
 public:
  // Opened: the bridge answered the stream's request (once, before anything is received).
  // Closed: the stream failed (it could not be opened, a read failed, a line was not JSON);
  // Finished: the bridge ended it cleanly.
  enum class Outcome { Opened, Received, Closed, Finished, TimedOut, Ended };
  struct Next {
    Outcome outcome;
    std::vector<SSEUpdate> updates;  // for Received
  };

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // What came next, waiting until `until` at most (Opened, Received, or TimedOut); Closed or
  // Finished once the stream ended and every list was taken; Ended when `context` ends first.
  Next Receive(const platform::Context& context, platform::Clock::time_point until);

 private:
  friend class Client;
  explicit EventStream(const platform::Context& parent);
  void opened();
  // Waits while four lists are undelivered; false when the stream's context ended.
  bool push(std::vector<SSEUpdate> updates);
  void close(Outcome how);

  static constexpr std::size_t kCapacity = 4;

  const platform::ContextWithCancel context;

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable changed;
  std::deque<std::vector<SSEUpdate>> queue;
  bool openedUntold = false;
  std::optional<Outcome> closed;

  // Set once by Client::SSE, before the thread may touch anything above.
  std::thread reader;
};

class Client {
 public:
  // `host` goes into URLs as it is: the caller has checked it. `pin` ("sha256//…") is the key
  // recorded for this bridge, or empty to learn it.
  Client(std::shared_ptr<Transport> transport, std::string host, std::string token,
         std::string pin = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Obtains an application key (the bridge grants one while its link button is pressed),
  // retrying every second until it does or the context ends; keeps it as the client's token. A
  // client without a pin takes the key only from a peer that proves to be a bridge with it (see
  // above), and pins that peer; an answer that is not a registration answer is retried too.
  [[nodiscard]] Result<Registration> Register(const platform::Context& context);
  [[nodiscard]] Result<std::vector<ResourceData>> AllResources(const platform::Context& context);
  [[nodiscard]] Result<std::vector<ResourceData>> Resources(const platform::Context& context,
                                                            std::string_view kind);
  // Any answer of the bridge, whatever its status; an error only when none came.
  [[nodiscard]] Result<UpdateAnswer> UpdateResource(const platform::Context& context,
                                                    const ResourceLink& link,
                                                    const ResourceUpdate& update);
  // Starts or stops the streaming of an entertainment area.
  [[nodiscard]] Result<UpdateAnswer> StreamArea(const platform::Context& context,
                                                const std::string& areaID, bool start);
  // Asks the bridge to search for new devices of a v1 kind ("sensors").
  [[nodiscard]] Status LegacyDiscover(const platform::Context& context, std::string_view kind);
  // Follows the event stream until it ends, whatever ends it (the context included); the stream
  // writes "SSE Connect error:", "SSE Read error:" or "Parsing SSE event failed:" to the log as
  // it ends.
  std::unique_ptr<EventStream> SSE(const platform::Context& context);

  const std::string& Host() const { return host; }
  const std::string& Token() const { return token; }
  // The pinned key: the one given, or the one learned from the first answer; empty before.
  std::string CertificatePin() const;

 private:
  enum class KeyHeader { Always, WhenSet, Never };

  platform::http::Request request(std::string method, std::string_view path, KeyHeader key) const;
  [[nodiscard]] Result<platform::http::Response> send(const platform::Context& context,
                                                      const platform::http::Request& request);
  [[nodiscard]] Result<std::vector<ResourceData>> getResources(const platform::Context& context,
                                                               std::string_view path);
  [[nodiscard]] Result<UpdateAnswer> put(const platform::Context& context, const ResourceLink& link,
                                         std::string body);
  // A resource list that proves its peer a bridge pins the peer's key, when none is pinned yet.
  [[nodiscard]] Status learnPin(const platform::http::ResponseHead& head,
                                const std::vector<ResourceData>& resources);
  // Whether the peer that granted `key` (with `peerKey`) reads as a bridge with it; pins it.
  bool proveBridge(const platform::Context& context, const std::string& peerKey,
                   const std::string& key);
  // Errors of a transport that the log must see with the bridge's address.
  Error logged(const Error& error) const;
  void readStream(EventStream& stream);

  // Constant after construction.
  const std::shared_ptr<Transport> transport;
  const std::string host;

  // Written only by Register, on a client nobody else uses yet.
  std::string token;

  platform::RequestGate ch{kRequestsAtOnce};

  mutable std::mutex mu;
  // Guarded by mu.
  std::string pin;
};

}  // namespace quorbel::hue
