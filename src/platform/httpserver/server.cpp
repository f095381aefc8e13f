#include "platform/httpserver/server.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/log.h"

namespace quorbel::platform::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Message = http::request<http::string_body>;

template <typename Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Client messages are never used; anything longer than this ends the connection.
constexpr std::size_t kMaxClientMessage = 16 * 1024;
// A closing connection discards what the client still sends for this long, so that the client
// reads our answer instead of a reset; also the longest wait for a TLS close.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Dead WebSocket peers are found by pings sent after half of this without traffic.
constexpr auto kWebSocketIdleTimeout = std::chrono::seconds(60);
// After a transient accept failure (out of descriptors) the listener retries after this.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// A streamed response whose client lets this much pile up is ended: it is not reading.
constexpr std::size_t kMaxQueuedStreamBytes = 8 << 20;

// One of the connections served at once, held by whatever serves it (the HTTP session, then its
// WebSocket session) and given back when that goes.
class ConnectionSlot {
 public:
  using Count = std::atomic<std::size_t>;

  // A slot, or nothing once `limit` connections are served.
  static std::optional<ConnectionSlot> Take(std::shared_ptr<Count> count,
                                            std::optional<std::size_t> limit) {
    std::size_t served = count->load();
    do {
      if (limit && served >= *limit) return std::nullopt;
    } while (!count->compare_exchange_weak(served, served + 1));
    return ConnectionSlot(std::move(count));
  }

  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (count) count->fetch_sub(1);
  }

 private:
  explicit ConnectionSlot(std::shared_ptr<Count> taken) : count(std::move(taken)) {}
  std::shared_ptr<Count> count;  // null once moved from
};

// Where a producer's thread reaches its session. It is closed before the server's threads and
// context go: a producer that held the session then might let go of it last, and the session
// would be destroyed on that thread, after the context its socket belongs to.
struct ProducerGate {
  std::mutex mu;
  bool open = true;  // guarded by mu
};

struct Shared {
  ServerOptions options;
  std::unique_ptr<ssl::context> tls;  // with options.tls
  std::string publicKeyPin;           // of options.tls
  std::shared_ptr<ConnectionSlot::Count> connections = std::make_shared<ConnectionSlot::Count>(0);
  std::shared_ptr<ProducerGate> producers = std::make_shared<ProducerGate>();
};

template <typename Stream>
Stream openStream(tcp::socket socket, const Shared& shared) {
  if constexpr (kIsTls<Stream>) {
    return Stream(std::move(socket), *shared.tls);
  } else {
    return Stream(std::move(socket));
  }
}

// "/a//b" -> "/a/b".
std::string mergedSlashes(std::string_view path) {
  std::string merged;
  merged.reserve(path.size());
  for (char c : path) {
    if (c != '/' || merged.empty() || merged.back() != '/') merged.push_back(c);
  }
  return merged;
}

// Our view of a request head; the body follows once read.
Request requestHead(const Message& message, PathSlashes slashes) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  request.path = slashes == PathSlashes::Merge ? mergedSlashes(path) : std::string(path);
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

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

// The producer's handle of a streamed response. It reaches its session only through the two
// functions, which hold the session weakly: the session may end first.
class StreamHandle final : public ResponseStream {
 public:
  StreamHandle(std::function<void(std::string)> sendText, std::function<void()> finishStream)
      : send(std::move(sendText)),
        finish(std::move(finishStream)),
        done(WithCancel(Context::Background())) {}
  ~StreamHandle() override { done.cancel(); }

  bool Write(std::string text) override {
    if (ended.load()) return false;
    if (queued.fetch_add(text.size()) + text.size() > kMaxQueuedStreamBytes) {
      finish();
      return false;
    }
    send(std::move(text));
    return true;
  }
  void Close() override { finish(); }
  const Context& Ended() const override { return done.context; }

  // The session's side: bytes that went out, and the end of the stream.
  void Sent(std::size_t bytes) { queued.fetch_sub(bytes); }
  void End() {
    ended.store(true);
    done.cancel();
  }

 private:
  const std::function<void(std::string)> send;
  const std::function<void()> finish;
  const ContextWithCancel done;
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> queued{0};
};

template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // Without a slot the session only tells the client that the server is full.
  HttpSession(tcp::socket socket, std::shared_ptr<const Shared> sharedState,
              std::optional<ConnectionSlot> taken)
      : stream(openStream<Stream>(std::move(socket), *sharedState)),
        shared(std::move(sharedState)),
        slot(std::move(taken)) {}
  ~HttpSession() {
    if (streamHandle) streamHandle->End();
  }

  void Run() {
    asio::dispatch(stream.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kIsTls<Stream>) {
        self->handshake();
      } else {
        self->begin();
      }
    });
  }

 private:
  const ServerOptions& options() const { return shared->options; }
  beast::tcp_stream& transport() { return beast::get_lowest_layer(stream); }

  void handshake() {
    transport().expires_after(options().requestTimeout);
    stream.async_handshake(ssl::stream_base::server,
                           [self = this->shared_from_this()](ErrorCode error) {
                             if (error) return self->stop();
                             self->begin();
                           });
  }

  // At once, without waiting for the request: a client over the cap learns it is one too many.
  void begin() {
    if (slot) return readHeader();
    Response full = ErrorResponse(503, "Service Unavailable");
    full.headers.emplace_back("Retry-After", "1");
    reply(std::move(full), Close::Yes);
  }

  void readHeader() {
    parser.emplace();
    parser->body_limit(options().maxBodyBytes);
    transport().expires_after(options().requestTimeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = this->shared_from_this()](ErrorCode error, std::size_t) { self->onHeader(error); });
  }

  void onHeader(ErrorCode error) {
    if (error) return onReadError(error);
    const Message& message = parser->get();
    head = requestHead(message, options().slashes);
    // Which of two Host headers holds would be a guess, and the checks on the host with it.
    if (message.count(http::field::host) > 1) {
      return reply(ErrorResponse(400, "Bad Request"), Close::Yes);
    }
    if (auto refusal = screen(options().screenHead)) return reply(std::move(*refusal), Close::Yes);
    if (beast::iequals(message[http::field::expect], "100-continue") && !parser->is_done()) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        message.version());
      transport().expires_after(options().requestTimeout);
      http::async_write(
          stream, *proceed,
          [self = this->shared_from_this(), proceed](ErrorCode writeError, std::size_t) {
            if (writeError) return self->stop();
            self->readBody();
          });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream, buffer, *parser,
                     [self = this->shared_from_this()](ErrorCode error, std::size_t) {
                       if (error) return self->onReadError(error);
                       self->dispatch(self->parser->release());
                     });
  }

  void onReadError(ErrorCode error) {
    if (error == http::error::body_limit) {
      return reply(ErrorResponse(413, "Request Entity Too Large"), Close::Yes);
    }
    if (error == http::error::header_limit) {
      return reply(ErrorResponse(431, "Request Header Fields Too Large"), Close::Yes);
    }
    // Malformed requests get an answer; closed, reset or timed-out connections just end.
    bool malformed =
        error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message;
    if (!malformed) return stop();
    reply(ErrorResponse(400, "Bad Request"), Close::Yes);
  }

  // A hook's refusal, or nothing; a hook that throws refuses with 500.
  std::optional<Response> screen(const RequestScreen& hook) {
    if (!hook) return std::nullopt;
    try {
      return hook(*head);
    } catch (const std::exception& e) {
      LogPrint(std::string("http request screen failed: ") + e.what());
      return ErrorResponse(500, "Internal Server Error");
    }
  }

  void dispatch(Message message) {
    Request& request = *head;
    request.body = std::move(message.body());
    for (const WebSocketRoute& route : options().webSockets) {
      if (route.path != request.path || message.method() != http::verb::get) continue;
      if (!websocket::is_upgrade(message)) {
        return reply(ErrorResponse(400, "Bad Request"), Close::No, &message);
      }
      if (auto refusal = screen(options().screenUpgrade)) {
        return reply(std::move(*refusal), Close::Yes, &message);
      }
      std::make_shared<WebSocketSession<Stream>>(std::move(stream), shared, route, std::move(slot))
          ->Run(std::move(message));
      return;
    }
    Response response = answer(request);
    if (response.stream && message.method() != http::verb::head) {
      return startStream(std::move(response), message);
    }
    reply(std::move(response), Close::No, &message);
  }

  Response answer(Request& request) {
    auto match = options().routes.Find(request.method, request.path);
    request.params = std::move(match.params);
    Handler route = [&match](const Request& routed) {
      if (match.handler) return (*match.handler)(routed);
      return match.pathKnown ? ErrorResponse(405, "Method Not Allowed")
                             : ErrorResponse(404, "Not Found");
    };
    try {
      return options().wrapRoutes ? options().wrapRoutes(request, route) : route(request);
    } catch (const std::exception& e) {
      LogPrint(std::string("http handler failed: ") + e.what());
      return ErrorResponse(500, "Internal Server Error");
    }
  }

  enum class Close { No, Yes };

  template <typename Body>
  void setHead(http::response<Body>& message, const Response& response) {
    if (!response.contentType.empty()) {
      message.set(http::field::content_type, response.contentType);
    }
    for (const auto& [name, value] : response.headers) message.insert(name, value);
  }

  // `request` is null when the request could not be read whole.
  void reply(Response response, Close close, const Message* request = nullptr) {
    bool keepAlive = close == Close::No && request && request->keep_alive();
    bool headOnly = request && request->method() == http::verb::head;
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), request ? request->version() : 11);
    setHead(*message, response);
    message->keep_alive(keepAlive);
    if (headOnly) {
      message->content_length(response.body.size());
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    transport().expires_after(options().requestTimeout);
    http::async_write(
        stream, *message,
        [self = this->shared_from_this(), message, keepAlive](ErrorCode error, std::size_t) {
          if (error) return self->stop();
          if (keepAlive) return self->readHeader();
          self->linger();
        });
  }

  // A streamed body has no length: it ends with the connection, which the client reads as the
  // end of the body (over TLS after a close_notify, so that it can tell an end from a cut).
  void startStream(Response response, const Message& request) {
    auto message = std::make_shared<http::response<http::empty_body>>(
        static_cast<http::status>(response.status), request.version());
    setHead(*message, response);
    message->keep_alive(false);
    std::weak_ptr<HttpSession> weak = this->weak_from_this();
    auto onStrand = [weak, gate = shared->producers](auto work) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      if (auto self = weak.lock()) {
        asio::post(self->stream.get_executor(),
                   [self, work = std::move(work)]() mutable { work(*self); });
      }
    };
    streamHandle = std::make_shared<StreamHandle>(
        [onStrand](std::string text) {
          onStrand([text = std::move(text)](HttpSession& self) mutable {
            self.queueStreamText(std::move(text));
          });
        },
        [onStrand] { onStrand([](HttpSession& self) { self.finishStream(); }); });
    transport().expires_after(options().requestTimeout);
    http::async_write(stream, *message,
                      [self = this->shared_from_this(), message](ErrorCode error, std::size_t) {
                        self->streamWriting = false;
                        if (error || self->streamEnded) return self->endStream();
                        self->watchStreamClient();
                        self->writeStreamFront();
                      });
    streamWriting = true;
    if (!response.body.empty()) streamHandle->Write(std::move(response.body));
    try {
      response.stream(streamHandle);
    } catch (const std::exception& e) {
      LogPrint(std::string("http stream producer failed: ") + e.what());
      finishStream();
    }
  }

  void queueStreamText(std::string text) {
    if (streamEnded) return;
    streamQueue.push_back(std::move(text));
    if (!streamWriting) writeStreamFront();
  }

  void writeStreamFront() {
    if (streamEnded) return;
    if (streamQueue.empty()) {
      if (streamFinishing) closeStream();
      return;
    }
    streamWriting = true;
    transport().expires_after(options().requestTimeout);
    asio::async_write(stream, asio::buffer(streamQueue.front()),
                      [self = this->shared_from_this()](ErrorCode error, std::size_t written) {
                        self->streamWriting = false;
                        self->streamHandle->Sent(written);
                        // The client may have gone meanwhile; the queue stays whole until then.
                        if (error || self->streamEnded) return self->endStream();
                        self->streamQueue.pop_front();
                        self->transport().expires_never();
                        self->writeStreamFront();
                      });
  }

  // Reading during a stream notices a client that went away; what it sends is dropped. The read
  // stays pending for the whole stream, so its end is also where a TLS close begins.
  void watchStreamClient() {
    transport().expires_never();
    stream.async_read_some(buffer.prepare(4096),
                           [self = this->shared_from_this()](ErrorCode error, std::size_t) {
                             if (self->streamClosing) return self->shutdownStream();
                             if (error) return self->endStream();
                             self->watchStreamClient();
                           });
  }

  void finishStream() {
    if (streamFinishing || streamEnded) return;
    streamFinishing = true;
    if (!streamWriting) writeStreamFront();
  }

  // Everything queued went out: the connection closes, over TLS after a close_notify, which
  // waits for the client watch to end.
  void closeStream() {
    streamHandle->End();
    if constexpr (kIsTls<Stream>) {
      streamClosing = true;
      transport().cancel();
    } else {
      endStream();
    }
  }

  void shutdownStream() {
    if constexpr (kIsTls<Stream>) {
      transport().expires_after(kLingerTime);
      stream.async_shutdown([self = this->shared_from_this()](ErrorCode) { self->endStream(); });
    } else {
      endStream();
    }
  }

  void endStream() {
    if (streamEnded) return;
    streamEnded = true;
    streamHandle->End();
    ErrorCode ignored;
    transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    stop();
  }

  void linger() {
    ErrorCode ignored;
    transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    transport().expires_after(kLingerTime);
    discard();
  }

  void discard() {
    buffer.consume(buffer.size());
    transport().async_read_some(buffer.prepare(4096),
                                [self = this->shared_from_this()](ErrorCode error, std::size_t) {
                                  if (error) return self->stop();
                                  self->discard();
                                });
  }

  void stop() {
    ErrorCode ignored;
    transport().socket().close(ignored);
  }

  Stream stream;
  std::shared_ptr<const Shared> shared;
  std::optional<ConnectionSlot> slot;  // handed on to the WebSocket session of an upgrade
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<Request> head;  // of the request being read
  // A streamed response, once started.
  std::shared_ptr<StreamHandle> streamHandle;
  std::deque<std::string> streamQueue;
  bool streamWriting = false;
  bool streamFinishing = false;  // the producer closed: end once the queue is out
  bool streamClosing = false;    // the queue is out; a TLS close follows the client watch
  bool streamEnded = false;
};

struct ListenAddress {
  std::string host;
  std::string port;
};

Result<ListenAddress> splitListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address");
  ListenAddress parts{address.substr(0, colon), address.substr(colon + 1)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  unsigned port = 0;
  auto [end, error] =
      std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
  if (parts.port.empty() || error != std::errc() || end != parts.port.data() + parts.port.size() ||
      port > 65535) {
    return Fail("invalid port \"" + parts.port + "\"");
  }
  return parts;
}

// The server side of TLS 1.2 and later with the caller's certificate and key.
Result<std::unique_ptr<ssl::context>> tlsContext(const TlsIdentity& identity) {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    ErrorCode error;
    context->use_certificate_chain(asio::buffer(identity.certificatePem), error);
    if (error) return Fail("TLS certificate: " + error.message());
    context->use_private_key(asio::buffer(identity.privateKeyPem), ssl::context::pem, error);
    if (error) return Fail("TLS private key: " + error.message());
    return context;
  } catch (const std::exception& e) {
    return Fail(std::string("TLS setup: ") + e.what());
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(std::shared_ptr<Shared> sharedState)
      : shared(std::move(sharedState)),
        io(std::max(1, shared->options.threads)),
        acceptor(asio::make_strand(io)),
        retry(acceptor.get_executor()) {}

  Status bind() {
    const std::string& listen = shared->options.listen;
    auto parts = splitListenAddress(listen);
    if (!parts) return Fail(parts.error().Wrap("listen tcp " + listen));
    std::vector<tcp::endpoint> candidates;
    ErrorCode error;
    if (parts->host.empty()) {
      auto port = static_cast<unsigned short>(std::stoi(parts->port));
      candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(
          parts->host, parts->port, tcp::resolver::numeric_service | tcp::resolver::passive, error);
      if (error) return Fail("listen tcp " + listen + ": " + error.message());
      for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }
    for (const tcp::endpoint& endpoint : candidates) {
      if (open(endpoint, error)) return {};
    }
    return Fail("listen tcp " + listen + ": bind: " + error.message());
  }

  bool open(const tcp::endpoint& endpoint, ErrorCode& error) {
    ErrorCode ignored;
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), error);
    if (error) return false;
    if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
    acceptor.bind(endpoint, error);
    if (error) return false;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    return !error;
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](ErrorCode error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        auto slot = ConnectionSlot::Take(shared->connections, shared->options.maxConnections);
        if (shared->tls) {
          std::make_shared<HttpSession<TlsStream>>(std::move(socket), shared, std::move(slot))
              ->Run();
        } else {
          std::make_shared<HttpSession<PlainStream>>(std::move(socket), shared, std::move(slot))
              ->Run();
        }
        return accept();
      }
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
          error == asio::error::no_memory || error == asio::error::connection_aborted) {
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([this](ErrorCode waitError) {
          if (!waitError) accept();
        });
        return;
      }
      Error failure("accept: " + error.message());
      if (shared->options.servingFailed) return shared->options.servingFailed(failure);
      LogPrint("http server stopped accepting connections: " + failure.Text());
    });
  }

  void start() {
    accept();
    for (int i = 0; i < std::max(1, shared->options.threads); ++i) {
      threads.emplace_back([this] { runLoop(); });
    }
  }

  // A failing handler must not take a server thread with it.
  void runLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        LogPrint(std::string("http server: ") + e.what());
      }
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(shared->producers->mu);
      shared->producers->open = false;
    }
    io.stop();
    for (std::thread& thread : threads) thread.join();
  }

  std::shared_ptr<const Shared> shared;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::vector<std::thread> threads;
};

Server::Server(std::unique_ptr<Impl> serving) : impl(std::move(serving)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  auto shared = std::make_shared<Shared>(Shared{std::move(options), nullptr, {}});
  if (const auto& identity = shared->options.tls) {
    auto context = tlsContext(*identity);
    if (!context) return Fail(context.error());
    auto pin = httpserver::PublicKeyPin(identity->certificatePem);
    if (!pin) return Fail(pin.error().Wrap("TLS certificate"));
    shared->tls = std::move(*context);
    shared->publicKeyPin = std::move(*pin);
  }
  auto impl = std::make_unique<Impl>(std::move(shared));
  if (auto bound = impl->bind(); !bound) return Fail(bound.error());
  impl->start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl->acceptor.local_endpoint().port(); }

const std::string& Server::PublicKeyPin() const { return impl->shared->publicKeyPin; }

std::size_t Server::OpenConnections() const { return impl->shared->connections->load(); }

}  // namespace quorbel::platform::httpserver
