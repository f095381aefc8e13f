#include "platform/coap/coap_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <coap3/coap.h>
#include <fmt/format.h>

#include "platform/coap/coap_guard.h"
#include "platform/hub_figures.h"
#include "platform/text.h"

namespace quorbel::platform::coap {

namespace {

// The longest stretch that one coap_io_process call may wait, so that an ended Context is
// noticed promptly.
constexpr std::chrono::milliseconds kPollSlice{50};

// Retransmission inside the one-second wait: a lost request is sent again after 0.4 to 0.6 s.
constexpr coap_fixed_point_t kAckTimeout{0, 400};
// Waits double, so a second resend would come 1.2 to 1.8 s after the first send: it matters only
// where requestLimit is raised above its default of 1000 ms.
constexpr unsigned kMaxRetransmit = 2;

coap_pdu_code_t requestCode(Method method) {
  switch (method) {
    case Method::Get:
      return COAP_REQUEST_CODE_GET;
    case Method::Post:
      return COAP_REQUEST_CODE_POST;
    case Method::Put:
      return COAP_REQUEST_CODE_PUT;
  }
  return COAP_REQUEST_CODE_GET;
}

// The final return covers reasons that the switch does not name.
const char* nackText(coap_nack_reason_t reason) {
  switch (reason) {
    case COAP_NACK_TOO_MANY_RETRIES:
      return "no answer";
    case COAP_NACK_NOT_DELIVERABLE:
      return "not deliverable";
    case COAP_NACK_RST:
      return "reset by the server";
    case COAP_NACK_TLS_FAILED:
      return "DTLS session failed";
    case COAP_NACK_ICMP_ISSUE:
      return "server unreachable";
  }
  return "failed";
}

// The cast cuts fractions, so 1 ms is added to avoid waking just before the deadline: 12.4 ms left
// gives 13, 3 s gives 50, and a deadline already past gives 1. The result must not be 0, which
// coap_io_process takes as "wait without limit".
std::uint32_t sliceMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) +
                    std::chrono::milliseconds(1);
  return static_cast<std::uint32_t>(
      std::clamp(left, std::chrono::milliseconds(1), kPollSlice).count());
}

}  // namespace

struct Client::Connection {
  ClientOptions options;
  std::string peer;  // "host:port" for error texts
  coap_address_t server{};
  coap_context_t* context = nullptr;
  // Null between a session that ended and the next handshake.
  coap_session_t* session = nullptr;
  // Set once libcoap tried to end the process: its state may be half-changed, so the context is
  // neither used nor freed again, and every call fails with this text.
  std::optional<std::string> broken;

  // The request being awaited, and its answer's blocks so far.
  std::vector<std::uint8_t> token;
  coap_mid_t mid = COAP_INVALID_MID;
  std::string body;
  std::optional<Response> answer;
  std::optional<std::string> failure;

  // The session goes first, since it belongs to the context.
  ~Connection() {
    if (broken) return;
    libcoap([this] {
      if (session != nullptr) coap_session_release(session);
      if (context != nullptr) coap_free_context(context);
    });
  }

  // The text in `broken` already carries the prefix, so it is returned as a plain Error and not
  // passed through here.
  Error fail(std::string_view what) const {
    return Error(fmt::format("{}: {}", options.errorPrefix, what));
  }

  // Runs libcoap code; false, with the connection broken, when libcoap tried to end the process.
  template <typename Function>
  bool libcoap(Function&& function) {
    if (broken) return false;
    if (const auto status = detail::Guarded(function)) {
      broken = fmt::format("{}: exit code {}", options.errorPrefix, *status);
      return false;
    }
    return true;
  }

  // Keeps the first address found, IPv4 or IPv6. The port is passed as digits, so no service name
  // is looked up.
  Status resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    if (const int error = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
        error != 0) {
      return Fail(fail(fmt::format("cannot resolve {}: {}", options.host, gai_strerror(error))));
    }
    coap_address_init(&server);
    // Copied out because freeaddrinfo releases the whole list.
    std::memcpy(&server.addr, found->ai_addr, found->ai_addrlen);
    server.size = found->ai_addrlen;
    freeaddrinfo(found);
    return {};
  }

  Status start() {
    bool made = false;
    if (!libcoap([&] {
          context = coap_new_context(nullptr);
          if (context == nullptr) return;
          // Blocks are handed over one by one: put together whole by libcoap, an answer could
          // grow as far as its sender likes (up to a gigabyte), and libcoap takes the size the
          // sender announces for the whole at its word.
          coap_context_set_block_mode(context, COAP_BLOCK_USE_LIBCOAP);
          coap_register_response_handler(context, onResponse);
          coap_register_nack_handler(context, onNack);
          made = true;
        })) {
      return Fail(Error(*broken));
    }
    if (!made) return Fail(fail("cannot make a CoAP context"));
    return {};
  }

  // May be called with no session. The pointer is cleared even if the release trips the guard, so
  // it is not released twice.
  void dropSession() {
    if (session == nullptr) return;
    libcoap([this] { coap_session_release(session); });
    session = nullptr;
  }

  // Expects `session` to be null and `context` to be made. Creating the session only begins the
  // handshake; the loop below drives it until it is established, fails, times out or the caller's
  // Context ends.
  Status handshake(const Context& caller) {
    coap_dtls_cpsk_t setup{};
    setup.version = COAP_DTLS_CPSK_SETUP_VERSION;
    setup.psk_info.identity.s = reinterpret_cast<const std::uint8_t*>(options.identity.data());
    setup.psk_info.identity.length = options.identity.size();
    setup.psk_info.key.s = reinterpret_cast<const std::uint8_t*>(options.key.data());
    setup.psk_info.key.length = options.key.size();
    if (!libcoap([&] {
          session =
              coap_new_client_session_psk2(context, nullptr, &server, COAP_PROTO_DTLS, &setup);
          // The callbacks find their way back through this pointer, so the Connection must stay at
          // one address; Client keeps it behind a unique_ptr for that.
          if (session != nullptr) coap_session_set_app_data(session, this);
        })) {
      return Fail(Error(*broken));
    }
    if (session == nullptr) return Fail(fail(fmt::format("cannot start DTLS with {}", peer)));

    const Clock::time_point deadline = Clock::now() + options.handshakeLimit;
    for (;;) {
      coap_session_state_t state = COAP_SESSION_STATE_NONE;
      libcoap([&] { state = coap_session_get_state(session); });
      // Checked before the state is judged: a tripped guard leaves it at NONE, which would read as
      // a failed handshake.
      if (broken) return Fail(Error(*broken));
      // Tested ahead of the deadline, so a handshake that completes in the last slice still
      // counts.
      if (state == COAP_SESSION_STATE_ESTABLISHED) break;
      std::optional<Error> ended;
      if (state == COAP_SESSION_STATE_NONE) {
        ended = fail(fmt::format("DTLS handshake with {} failed", peer));
      } else if (auto error = caller.Err(); !error) {
        ended = error.error();
      } else if (Clock::now() >= deadline) {
        ended = fail(fmt::format("DTLS handshake with {} timed out", peer));
      }
      if (ended) {
        dropSession();
        return Fail(*ended);
      }
      const std::uint32_t slice = sliceMilliseconds(deadline);
      if (!libcoap([&] { coap_io_process(context, slice); })) return Fail(Error(*broken));
    }
    // Set once established, so that they do not cut the handshake's own retries short.
    libcoap([this] {
      coap_session_set_ack_timeout(session, kAckTimeout);
      coap_session_set_max_retransmit(session, kMaxRetransmit);
    });
    if (broken) return Fail(Error(*broken));
    return {};
  }

  // False also when the guard has tripped, so a caller that needs the reason must look at `broken`
  // as well.
  bool sessionEstablished() {
    if (session == nullptr) return false;
    coap_session_state_t state = COAP_SESSION_STATE_NONE;
    libcoap([&] { state = coap_session_get_state(session); });
    return state == COAP_SESSION_STATE_ESTABLISHED;
  }

  Result<Response> request(const Context& caller, Method method, std::string_view path,
                           std::string_view payload) {
    if (broken) return Fail(Error(*broken));
    // What arrived since the last request first: a close the server sent meanwhile must end the
    // session before a request goes out on it.
    if (session != nullptr && !libcoap([this] { coap_io_process(context, COAP_IO_NO_WAIT); })) {
      return Fail(Error(*broken));
    }
    if (!sessionEstablished()) {
      dropSession();
      if (auto started = handshake(caller); !started) return Fail(started.error());
    }
    const std::vector<std::string> segments = SplitPath(path);
    const std::string what = fmt::format("{} {} to {}", MethodName(method), path, peer);
    body.clear();
    answer.reset();
    failure.reset();
    bool sent = false;
    if (!libcoap([&] {
          coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, requestCode(method), session);
          if (pdu == nullptr) return;
          std::uint8_t bytes[8];
          std::size_t length = 0;
          coap_session_new_token(session, &length, bytes);
          coap_add_token(pdu, length, bytes);
          token.assign(bytes, bytes + length);
          for (const std::string& segment : segments) {
            coap_add_option(pdu, COAP_OPTION_URI_PATH, segment.size(),
                            reinterpret_cast<const std::uint8_t*>(segment.data()));
          }
          if (!payload.empty()) {
            coap_add_data(pdu, payload.size(),
                          reinterpret_cast<const std::uint8_t*>(payload.data()));
          }
          mid = coap_send(session, pdu);
          sent = mid != COAP_INVALID_MID;
        })) {
      return Fail(Error(*broken));
    }
    if (!sent) {
      dropSession();
      return Fail(fail(what + ": not sent"));
    }

    const Clock::time_point deadline = Clock::now() + options.requestLimit;
    while (!answer) {
      std::optional<Error> ended;
      if (failure) {
        ended = fail(what + ": " + *failure);
      } else if (!sessionEstablished()) {
        ended = broken ? Error(*broken) : fail(what + ": DTLS session ended");
      } else if (auto error = caller.Err(); !error) {
        ended = error.error();
      } else if (Clock::now() >= deadline) {
        ended = fail(fmt::format("{}: no answer within {} ms", what, options.requestLimit.count()));
      }
      if (ended) {
        // The session may be dead on the server's side (a restarted gateway forgets it), and
        // what is still queued for it is of no use now: start afresh at the next request.
        dropSession();
        return Fail(*ended);
      }
      const std::uint32_t slice = sliceMilliseconds(deadline);
      if (!libcoap([&] { coap_io_process(context, slice); })) return Fail(Error(*broken));
    }
    mid = COAP_INVALID_MID;
    return std::move(*answer);
  }

  // libcoap's callbacks run inside coap_io_process on the caller's thread; they only copy what
  // arrived, so that nothing of ours is skipped should libcoap end the call early.
  static coap_response_t onResponse(coap_session_t* session, const coap_pdu_t*,
                                    const coap_pdu_t* received, const coap_mid_t) noexcept {
    auto* self = static_cast<Connection*>(coap_session_get_app_data(session));
    const coap_bin_const_t token = coap_pdu_get_token(received);
    if (self == nullptr || self->answer || self->failure || self->mid == COAP_INVALID_MID ||
        !std::equal(token.s, token.s + token.length, self->token.begin(), self->token.end())) {
      return COAP_RESPONSE_OK;  // a late answer to a request given up on
    }
    try {
      self->take(session, received);
    } catch (...) {
      self->failure = "answer not kept (out of memory)";
    }
    return COAP_RESPONSE_OK;
  }

  // One block of the answer (or all of it); the answer once its last block is in.
  void take(const coap_session_t* session, const coap_pdu_t* received) {
    std::size_t length = 0;
    const std::uint8_t* data = nullptr;
    std::size_t offset = 0;
    std::size_t total = 0;
    if (coap_get_data_large(received, &length, &data, &offset, &total) == 0) length = 0;
    const std::size_t limit = options.answerLimit;
    // The total is what the sender announces: more than the limit is refused before it comes.
    if (offset > limit || length > limit - offset || total > limit) {
      failure = "answer over the size limit of " + SizeText(limit);
      return;
    }
    if (offset < body.size()) return;  // a block again, already kept
    if (offset > body.size()) {
      failure = "answer's blocks out of order";
      return;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    coap_block_b_t block{};
    if (coap_get_block_b(session, received, COAP_OPTION_BLOCK2, &block) != 0 && block.m != 0) {
      return;  // libcoap asks for the next one
    }
    const coap_pdu_code_t code = coap_pdu_get_code(received);
    answer = Response{COAP_RESPONSE_CLASS(code) * 100 + (code & 0x1f), std::move(body)};
  }

  static void onNack(coap_session_t* session, const coap_pdu_t*, const coap_nack_reason_t reason,
                     const coap_mid_t mid) noexcept {
    auto* self = static_cast<Connection*>(coap_session_get_app_data(session));
    // A nack names the message that failed, so the ID decides here; one for another message, or
    // one after the answer, changes nothing.
    if (self == nullptr || mid != self->mid || self->answer) return;
    try {
      // If storing the text throws, the waiting loop still ends through the session state or its
      // deadline.
      self->failure = nackText(reason);
    } catch (...) {
    }
  }
};

void Initialize() { detail::Startup(); }

Client::Client(std::unique_ptr<Connection> connection) : connection(std::move(connection)) {}

// Defined here because Connection is an incomplete type in the header, where unique_ptr could not
// delete it.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Open(const Context& context, ClientOptions options) {
  Initialize();
  auto connection = std::make_unique<Connection>();
  // A colon in the host marks an IPv6 literal, which gets brackets to set off the port: "::1" with
  // 5684 becomes "[::1]:5684". Built before `options` is moved from.
  connection->peer = options.host.find(':') == std::string::npos
                         ? fmt::format("{}:{}", options.host, options.port)
                         : fmt::format("[{}]:{}", options.host, options.port);
  connection->options = std::move(options);
  // On failure at any of these steps the Connection's destructor frees what the earlier ones made.
  if (auto resolved = connection->resolve(); !resolved) return Fail(resolved.error());
  if (auto started = connection->start(); !started) return Fail(started.error());
  if (auto shaken = connection->handshake(context); !shaken) return Fail(shaken.error());
  // Uses `new` because make_unique cannot reach the private constructor.
  return std::unique_ptr<Client>(new Client(std::move(connection)));
}

Result<Response> Client::Request(const Context& context, Method method, std::string_view path,
                                 std::string_view payload) {
  Result<Response> answer = connection->request(context, method, path, payload);
  const std::string& hub = connection->options.hub;
  // A request that the caller's context ended is no answer of the hub's.
  if (!hub.empty() && (answer || !context.Done())) {
    CountHubAnswer(hub, answer ? fmt::format("{}.{:02}", answer->code / 100, answer->code % 100)
                               : std::string("none"));
  }
  return answer;
}

}  // namespace quorbel::platform::coap
