#include "services/httpapiv1/server.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/log.h"

namespace quorbel::httpapiv1 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

// Client messages are never used; anything longer than this ends the connection.
constexpr std::size_t kMaxClientMessage = 16 * 1024;
// A closing connection discards what the client still sends for this long, so that the client
// reads our answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Dead WebSocket peers are found by pings sent after half of this without traffic.
constexpr auto kWebSocketIdleTimeout = std::chrono::seconds(60);
// After a transient accept failure (out of descriptors) the listener retries after this.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

struct Shared {
  const ServerOptions options;
};

std::string_view headerValue(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  return it == request.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, std::shared_ptr<const Shared> shared,
                   const WebSocketRoute& route)
      : ws(std::move(socket)), timer(ws.get_executor()), shared(std::move(shared)), route(route) {}

  // The feed (and with it the subscription) exists before the handshake is answered, so a
  // client that got its answer misses nothing sent after it; it writes only once accepted.
  void Run(http::request<http::string_body> request) {
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = kWebSocketIdleTimeout;
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    ws.read_message_max(kMaxClientMessage);
    ws.text(true);
    // Beast would cut each message into 4 KiB frames, one send and one wake-up of the reader
    // each; a whole snapshot is hundreds of them.
    ws.auto_fragment(false);
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    auto wake = [weak] {
      auto self = weak.lock();
      if (!self || self->wakePending.exchange(true)) return;
      asio::post(self->ws.get_executor(), [self] { self->poll(); });
    };
    try {
      feed = route.open(std::move(wake));
    } catch (const std::exception& e) {
      platform::LogPrint(std::string("websocket feed failed: ") + e.what());
    }
    ws.async_accept(request, [self = shared_from_this()](ErrorCode error) {
      if (error || !self->feed) return self->stop();
      self->accepted = true;
      self->read();
      self->poll();
    });
  }

 private:
  // Messages from the client are discarded; reading keeps control frames and timeouts working
  // and notices a client that went away.
  void read() {
    ws.async_read(incoming, [self = shared_from_this()](ErrorCode error, std::size_t) {
      if (error) return self->stop();
      self->incoming.consume(self->incoming.size());
      self->read();
    });
  }

  void poll() {
    wakePending.store(false);
    if (!accepted || !feed || writing) return;
    Feed::Step step;
    try {
      step = feed->Next(Clock::now());
    } catch (const std::exception& e) {
      platform::LogPrint(std::string("websocket feed failed: ") + e.what());
      step.kind = Feed::Step::Kind::Close;
    }
    switch (step.kind) {
      case Feed::Step::Kind::Idle:
        return;
      case Feed::Step::Kind::Write:
        return send(std::move(step.message));
      case Feed::Step::Kind::WaitUntil:
        timer.expires_at(step.until);
        timer.async_wait([self = shared_from_this()](ErrorCode error) {
          if (!error) self->poll();
        });
        return;
      case Feed::Step::Kind::Close:
        writing = true;
        ws.async_close(websocket::close_reason(websocket::close_code::try_again_later),
                       [self = shared_from_this()](ErrorCode) { self->stop(); });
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
                   [self = shared_from_this()](ErrorCode error, std::size_t) {
                     self->writing = false;
                     if (error) return self->stop();
                     self->writes.erase(self->writes.begin());
                     if (self->feed) self->feed->Written(Clock::now());
                     if (!self->writes.empty()) return self->writeFront();
                     self->poll();
                   });
  }

  // Ends the subscription at once; pending operations finish with errors and release the session.
  void stop() {
    feed.reset();
    timer.cancel();
    ErrorCode ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer timer;
  std::shared_ptr<const Shared> shared;  // keeps `route` alive
  const WebSocketRoute& route;
  beast::flat_buffer incoming;
  std::unique_ptr<Feed> feed;
  std::vector<std::shared_ptr<const std::string>> writes;
  bool accepted = false;
  bool writing = false;
  std::atomic<bool> wakePending{false};
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<const Shared> shared)
      : stream(std::move(socket)), shared(std::move(shared)) {}

  void Run() {
    asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  const ServerOptions& options() const { return shared->options; }

  void readHeader() {
    parser.emplace();
    parser->body_limit(kMaxBodyBytes);
    stream.expires_after(options().requestTimeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](ErrorCode error, std::size_t) { self->onHeader(error); });
  }

  void onHeader(ErrorCode error) {
    if (error) return onReadError(error);
    const auto& request = parser->get();
    if (!options().access.HostAllowed(headerValue(request, http::field::host))) {
      return reply(TextResponse(403, std::string("Host not allowed; add its name to ") +
                                         std::string(kAllowedHostsVariable)),
                   Close::Yes);
    }
    if (beast::iequals(headerValue(request, http::field::expect), "100-continue") &&
        !parser->is_done()) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        request.version());
      stream.expires_after(options().requestTimeout);
      http::async_write(stream, *proceed,
                        [self = shared_from_this(), proceed](ErrorCode error, std::size_t) {
                          if (error) return self->stop();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](ErrorCode error, std::size_t) {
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

  void dispatch(http::request<http::string_body> request) {
    std::string_view path = pathOf(request.target());
    std::string_view origin = headerValue(request, http::field::origin);
    std::string_view host = headerValue(request, http::field::host);
    for (const WebSocketRoute& route : options().webSockets) {
      if (route.path != path || request.method() != http::verb::get) continue;
      if (!websocket::is_upgrade(request)) {
        return reply(ErrorResponse(400, "Bad Request"), Close::No, &request);
      }
      if (!origin.empty() && !options().access.OriginAllowed(origin, host)) {
        return reply(ErrorResponse(403, "Forbidden"), Close::Yes, &request);
      }
      stream.expires_never();
      std::make_shared<WebSocketSession>(stream.release_socket(), shared, route)
          ->Run(std::move(request));
      return;
    }
    if (request.method() == http::verb::options && !origin.empty() &&
        request.find(http::field::access_control_request_method) != request.end()) {
      Response preflight{204, "", "", {}};
      preflight.headers = options().access.CrossOriginHeaders(
          origin, host, AccessPolicy::Request::Preflight,
          headerValue(request, http::field::access_control_request_headers));
      return reply(std::move(preflight), Close::No, &request);
    }
    Response response = handle(request, path);
    auto permission =
        options().access.CrossOriginHeaders(origin, host, AccessPolicy::Request::Simple, {});
    response.headers.insert(response.headers.end(), permission.begin(), permission.end());
    reply(std::move(response), Close::No, &request);
  }

  Response handle(http::request<http::string_body>& request, std::string_view path) {
    std::string method(request.method_string());
    auto match = options().routes.Find(method, path);
    if (!match.handler) {
      return match.pathKnown ? ErrorResponse(405, "Method Not Allowed")
                             : ErrorResponse(404, "Not Found");
    }
    Request input{std::move(method), std::string(path),
                  std::string(headerValue(request, http::field::content_type)),
                  std::move(request.body()), std::move(match.params)};
    try {
      return (*match.handler)(input);
    } catch (const std::exception& e) {
      platform::LogPrint(std::string("http handler failed: ") + e.what());
      return ErrorResponse(500, "Internal Server Error");
    }
  }

  enum class Close { No, Yes };

  // `request` is null when the request could not be read whole.
  void reply(Response response, Close close,
             const http::request<http::string_body>* request = nullptr) {
    bool keepAlive = close == Close::No && request && request->keep_alive();
    bool head = request && request->method() == http::verb::head;
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), request ? request->version() : 11);
    if (!response.contentType.empty())
      message->set(http::field::content_type, response.contentType);
    for (auto& [name, value] : response.headers) message->insert(name, value);
    message->keep_alive(keepAlive);
    if (head) {
      message->content_length(response.body.size());
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    stream.expires_after(options().requestTimeout);
    http::async_write(
        stream, *message,
        [self = shared_from_this(), message, keepAlive](ErrorCode error, std::size_t) {
          if (error) return self->stop();
          if (keepAlive) return self->readHeader();
          self->linger();
        });
  }

  void linger() {
    ErrorCode ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTime);
    discard();
  }

  void discard() {
    buffer.consume(buffer.size());
    stream.async_read_some(buffer.prepare(4096),
                           [self = shared_from_this()](ErrorCode error, std::size_t) {
                             if (error) return self->stop();
                             self->discard();
                           });
  }

  void stop() {
    ErrorCode ignored;
    stream.socket().close(ignored);
  }

  beast::tcp_stream stream;
  std::shared_ptr<const Shared> shared;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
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

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions options)
      : shared(std::make_shared<const Shared>(Shared{std::move(options)})),
        io(std::max(1, shared->options.threads)),
        acceptor(asio::make_strand(io)),
        retry(acceptor.get_executor()) {}

  Status bind() {
    auto parts = splitListenAddress(shared->options.listen);
    if (!parts) return Fail(parts.error().Wrap("listen tcp " + shared->options.listen));
    std::vector<tcp::endpoint> candidates;
    ErrorCode error;
    if (parts->host.empty()) {
      auto port = static_cast<unsigned short>(std::stoi(parts->port));
      candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(
          parts->host, parts->port, tcp::resolver::numeric_service | tcp::resolver::passive, error);
      if (error) return Fail("listen tcp " + shared->options.listen + ": " + error.message());
      for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }
    for (const tcp::endpoint& endpoint : candidates) {
      if (open(endpoint, error)) return {};
    }
    return Fail("listen tcp " + shared->options.listen + ": bind: " + error.message());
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
        std::make_shared<HttpSession>(std::move(socket), shared)->Run();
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
      platform::LogFatal("Failed to listen to webserver " + error.message());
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
        platform::LogPrint(std::string("http server: ") + e.what());
      }
    }
  }

  ~Impl() {
    io.stop();
    for (std::thread& thread : threads) thread.join();
  }

  std::shared_ptr<const Shared> shared;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::vector<std::thread> threads;
};

Server::Server(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto bound = impl->bind(); !bound) return Fail(bound.error());
  impl->start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl->acceptor.local_endpoint().port(); }

}  // namespace quorbel::httpapiv1
