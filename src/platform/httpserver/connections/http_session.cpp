#include "platform/httpserver/connections/http_session.h"

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/httpserver/connections/streamed_response.h"
#include "platform/httpserver/connections/web_socket_session.h"
#include "platform/log.h"

namespace quorbel::platform::httpserver::connections {
namespace {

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
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // Without a slot the session only tells the client that the server is full.
  HttpSession(tcp::socket socket, std::shared_ptr<const Shared> sharedState,
              std::optional<ConnectionSlot> taken)
      : stream(openStream<Stream>(std::move(socket), *sharedState)),
        shared(std::move(sharedState)),
        slot(std::move(taken)),
        timer(stream.get_executor()) {}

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

  // A client that opens a connection and says nothing is as idle as one between requests.
  void handshake() {
    whenClientSpeaks([](HttpSession& self) {
      self.transport().expires_after(self.options().requestTimeout);
      self.stream.async_handshake(ssl::stream_base::server,
                                  [self = self.shared_from_this()](ErrorCode error) {
                                    if (error) return self->stop();
                                    self->handshaken = true;
                                    self->begin();
                                  });
    });
  }

  // The connection waits for its client, idle (its place may go to a new client, which closes
  // it), until the client sends something or the time limit passes; then it is busy and goes on
  // with `next`. Before a TLS handshake and on a plain connection nothing is read meanwhile, so
  // that what has come shows in the socket; after a handshake the TLS layer may hold what came,
  // so the wait is a read, whose bytes go to the buffer.
  template <typename Next>
  void whenClientSpeaks(Next next) {
    if (slot) {
      std::weak_ptr<HttpSession> weak = this->weak_from_this();
      slot->Idle(transport().socket().native_handle(), [weak, executor = stream.get_executor()] {
        asio::post(executor, [weak] {
          if (auto self = weak.lock()) self->stop();
        });
      });
    }
    transport().expires_never();
    timer.expires_after(options().requestTimeout);
    timer.async_wait([self = this->shared_from_this()](ErrorCode error) {
      if (!error) self->stop();
    });
    auto spoke = [self = this->shared_from_this(), next](ErrorCode error, std::size_t got) {
      self->timer.cancel();
      if (error || (self->slot && !self->slot->Busy())) return self->stop();
      self->buffer.commit(got);
      next(*self);
    };
    if (kIsTls<Stream> && handshaken) {
      stream.async_read_some(buffer.prepare(4096), std::move(spoke));
    } else {
      transport().socket().async_wait(tcp::socket::wait_read,
                                      [spoke](ErrorCode error) { spoke(error, 0); });
    }
  }

  // At once, without waiting for the request: a client over the cap learns it is one too many.
  void begin() {
    if (slot) return readHeader();
    Response full = ErrorResponse(503, "Service Unavailable");
    full.headers.emplace_back("Retry-After", "1");
    reply(std::move(full), Close::Yes);
  }

  // A request that came with the one before is read at once; otherwise the connection is idle
  // until the client sends one.
  void readHeader() {
    if (buffer.size() > 0) return readHeaderNow();
    whenClientSpeaks([](HttpSession& self) { self.readHeaderNow(); });
  }

  void readHeaderNow() {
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
      if (!beast::websocket::is_upgrade(message)) {
        return reply(ErrorResponse(400, "Bad Request"), Close::No, &message);
      }
      if (auto refusal = screen(options().screenUpgrade)) {
        return reply(std::move(*refusal), Close::Yes, &message);
      }
      if (!slot->BecomeWebSocket()) {
        Response full = ErrorResponse(503, "Service Unavailable");
        full.headers.emplace_back("Retry-After", "1");
        return reply(std::move(full), Close::Yes, &message);
      }
      return ServeWebSocket(std::move(stream), shared, route, std::move(slot), std::move(message));
    }
    Response response = answer(request);
    if (response.later) return awaitLater(std::move(response), std::move(message));
    if (response.stream && message.method() != http::verb::head) {
      return ServeStream(std::move(stream), shared, std::move(slot), std::move(response),
                         message.version());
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

  // The request waits for its answer, or for its time limit; its connection stays otherwise idle.
  void awaitLater(Response placeholder, Message message) {
    Later later = std::move(*placeholder.later);
    laterRequest = std::move(message);
    laterHeaders = std::move(placeholder.headers);
    timer.expires_after(later.limit);
    timer.async_wait(
        [self = this->shared_from_this(), expired = std::move(later.expired)](ErrorCode error) {
          if (error) return;
          self->answerLater(expired ? self->guarded(expired)
                                    : ErrorResponse(503, "Service Unavailable"));
        });
    std::weak_ptr<HttpSession> weak = this->weak_from_this();
    Answer answer = [weak, gate = shared->producers](Response response) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      if (auto self = weak.lock()) {
        asio::post(self->stream.get_executor(), [self, response = std::move(response)]() mutable {
          self->answerLater(std::move(response));
        });
      }
    };
    try {
      later.start(std::move(answer));
    } catch (const std::exception& e) {
      LogPrint(std::string("http answer failed: ") + e.what());
      answerLater(ErrorResponse(500, "Internal Server Error"));
    }
  }

  Response guarded(const std::function<Response()>& give) {
    try {
      return give();
    } catch (const std::exception& e) {
      LogPrint(std::string("http answer failed: ") + e.what());
      return ErrorResponse(500, "Internal Server Error");
    }
  }

  // The first answer goes out; any later one finds no request waiting.
  void answerLater(Response response) {
    if (!laterRequest) return;
    timer.cancel();
    const Message request = std::move(*laterRequest);
    laterRequest.reset();
    response.headers.insert(response.headers.begin(), laterHeaders.begin(), laterHeaders.end());
    laterHeaders.clear();
    reply(std::move(response), Close::No, &request);
  }

  enum class Close { No, Yes };

  // `request` is null when the request could not be read whole.
  void reply(Response response, Close close, const Message* request = nullptr) {
    bool keepAlive = close == Close::No && request && request->keep_alive();
    bool headOnly = request && request->method() == http::verb::head;
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), request ? request->version() : 11);
    SetHead(*message, response);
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
  std::optional<ConnectionSlot> slot;  // handed on with the connection
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<Request> head;  // of the request being read
  bool handshaken = false;      // over TLS, once the handshake is through
  // The time limit of a silent client, or of an answer that comes later.
  asio::steady_timer timer;
  // A request whose answer comes later (Later), and the headers to add to it.
  std::optional<Message> laterRequest;
  std::vector<Header> laterHeaders;
};

}  // namespace

void ServeHttp(tcp::socket socket, std::shared_ptr<const Shared> shared,
               std::optional<ConnectionSlot> slot) {
  if (shared->tls) {
    std::make_shared<HttpSession<TlsStream>>(std::move(socket), std::move(shared), std::move(slot))
        ->Run();
  } else {
    std::make_shared<HttpSession<PlainStream>>(std::move(socket), std::move(shared),
                                               std::move(slot))
        ->Run();
  }
}

}  // namespace quorbel::platform::httpserver::connections
