#include "platform/httpserver/connections/web_socket_session.h"

#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/log.h"

namespace quorbel::platform::httpserver::connections {
namespace {

namespace websocket = beast::websocket;

// Client messages are never used; anything longer than this ends the connection.
constexpr std::size_t kMaxClientMessage = 16 * 1024;
// Dead WebSocket peers are found by pings sent after half of this without traffic.
constexpr auto kWebSocketIdleTimeout = std::chrono::seconds(60);

template <typename Stream>
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(Stream stream, std::shared_ptr<const Shared> sharedState,
                   const WebSocketRoute& webSocketRoute, std::optional<ConnectionSlot> taken)
      : ws(std::move(stream)),
        timer(ws.get_executor()),
        shared(std::move(sharedState)),
        route(webSocketRoute),
        slot(std::move(taken)) {}

  // The feed (and with it the subscription) exists before the handshake is answered, so a
  // client that got its answer misses nothing sent after it; it writes only once accepted.
  void Run(Message request) {
    beast::get_lowest_layer(ws).expires_never();
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = kWebSocketIdleTimeout;
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    ws.read_message_max(kMaxClientMessage);
    ws.text(true);
    // Beast would cut each message into 4 KiB frames, one send and one wake-up of the reader
    // each; a whole snapshot is hundreds of them.
    ws.auto_fragment(false);
    std::weak_ptr<WebSocketSession> weak = this->weak_from_this();
    auto wake = [weak] {
      auto self = weak.lock();
      if (!self || self->wakePending.exchange(true)) return;
      asio::post(self->ws.get_executor(), [self] { self->poll(); });
    };
    try {
      feed = route.open(std::move(wake));
    } catch (const std::exception& e) {
      LogPrint(std::string("websocket feed failed: ") + e.what());
    }
    ws.async_accept(request, [self = this->shared_from_this()](ErrorCode error) {
      if (error || !self->feed) return self->stop();
      self->accepted = true;
      self->read();
      self->poll();
    });
  }

 private:
  using Step = WebSocketFeed::Step;

  // Messages from the client are discarded; reading keeps control frames and timeouts working
  // and notices a client that went away.
  void read() {
    ws.async_read(incoming, [self = this->shared_from_this()](ErrorCode error, std::size_t) {
      if (error) return self->stop();
      self->incoming.consume(self->incoming.size());
      self->read();
    });
  }

  void poll() {
    wakePending.store(false);
    if (!accepted || !feed || writing) return;
    Step step;
    try {
      step = feed->Next(Clock::now());
    } catch (const std::exception& e) {
      LogPrint(std::string("websocket feed failed: ") + e.what());
      step.kind = Step::Kind::Close;
    }
    switch (step.kind) {
      case Step::Kind::Idle:
        return;
      case Step::Kind::Write:
        return send(std::move(step.message));
      case Step::Kind::WaitUntil:
        timer.expires_at(step.until);
        timer.async_wait([self = this->shared_from_this()](ErrorCode error) {
          if (!error) self->poll();
        });
        return;
      case Step::Kind::Close:
        writing = true;
        ws.async_close(websocket::close_reason(websocket::close_code::try_again_later),
                       [self = this->shared_from_this()](ErrorCode) { self->stop(); });
        return;
    }
  }

  // The write queue of shared messages; the feed asks for the next one only once the last is out.
  void send(std::shared_ptr<const std::string> message) {
    writes.push_back(std::move(message));
    if (writing) return;
    writeFront();
  }

  void writeFront() {
    writing = true;
    ws.async_write(asio::buffer(*writes.front()),
                   [self = this->shared_from_this()](ErrorCode error, std::size_t) {
                     self->writing = false;
                     if (error) return self->stop();
                     self->writes.erase(self->writes.begin());
                     if (self->feed) self->feed->Written(Clock::now());
                     if (!self->writes.empty()) return self->writeFront();
                     self->poll();
                   });
  }

  // Ends the feed at once; pending operations finish with errors and release the session.
  void stop() {
    feed.reset();
    timer.cancel();
    ErrorCode ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<Stream> ws;
  asio::steady_timer timer;
  std::shared_ptr<const Shared> shared;  // keeps `route` alive
  const WebSocketRoute& route;
  const std::optional<ConnectionSlot> slot;
  beast::flat_buffer incoming;
  std::unique_ptr<WebSocketFeed> feed;
  std::vector<std::shared_ptr<const std::string>> writes;
  bool accepted = false;
  bool writing = false;
  std::atomic<bool> wakePending{false};
};

}  // namespace

template <typename Stream>
void ServeWebSocket(Stream stream, std::shared_ptr<const Shared> shared,
                    const WebSocketRoute& route, std::optional<ConnectionSlot> slot,
                    Message request) {
  std::make_shared<WebSocketSession<Stream>>(std::move(stream), std::move(shared), route,
                                             std::move(slot))
      ->Run(std::move(request));
}

template void ServeWebSocket(PlainStream, std::shared_ptr<const Shared>, const WebSocketRoute&,
                             std::optional<ConnectionSlot>, Message);
template void ServeWebSocket(TlsStream, std::shared_ptr<const Shared>, const WebSocketRoute&,
                             std::optional<ConnectionSlot>, Message);

}  // namespace quorbel::platform::httpserver::connections
