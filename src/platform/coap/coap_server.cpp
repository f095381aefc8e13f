/*
 * Serves CoAP over DTLS from a background thread that polls libcoap until told to stop. Start
 * moves the options into a heap-allocated Loop, which opens the endpoint before its thread begins;
 * libcoap then calls back into that Loop for handshake keys and for requests. The callbacks hold a
 * raw pointer to the Loop, so it must stay at one address until the thread is joined. Once a
 * guarded call has tried to end the process, the context is neither polled nor freed.
 */
#include "platform/coap/coap_server.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <coap3/coap.h>
#include <fmt/format.h>

#include "platform/coap/coap_guard.h"

namespace quorbel::platform::coap {

namespace {

// How long one coap_io_process call may wait before the loop looks at its stop flag.
constexpr std::uint32_t kPollMilliseconds = 50;

std::optional<Method> methodOf(coap_pdu_code_t code) {
  switch (code) {
    case COAP_REQUEST_CODE_GET:
      return Method::Get;
    case COAP_REQUEST_CODE_POST:
      return Method::Post;
    case COAP_REQUEST_CODE_PUT:
      return Method::Put;
    default:
      return std::nullopt;
  }
}

// Packs the class above the five bits of the detail: 205 becomes 2 * 32 + 5 = 69, which is 2.05 on
// the wire.
coap_pdu_code_t responseCode(int code) {
  return static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(code));
}

Result<coap_address_t> listenAddress(const std::string& host, std::uint16_t port) {
  coap_address_t address;
  coap_address_init(&address);
  if (inet_pton(AF_INET, host.c_str(), &address.addr.sin.sin_addr) == 1) {
    address.addr.sin.sin_family = AF_INET;
    address.addr.sin.sin_port = htons(port);
    address.size = sizeof(address.addr.sin);
  } else if (inet_pton(AF_INET6, host.c_str(), &address.addr.sin6.sin6_addr) == 1) {
    address.addr.sin6.sin6_family = AF_INET6;
    address.addr.sin6.sin6_port = htons(port);
    address.size = sizeof(address.addr.sin6);
  } else {
    return Fail(fmt::format("coap server: \"{}\" is not an IP address", host));
  }
  return address;
}

void releaseCopy(coap_session_t*, void* copy) { delete static_cast<std::string*>(copy); }

}  // namespace

struct Server::Loop {
  ServerOptions options;
  coap_context_t* context = nullptr;
  std::atomic<bool> stopping{false};
  // Set when libcoap tried to end the process; its context is then left alone.
  bool broken = false;
  // The key handed to libcoap for the handshake under way, which libcoap copies.
  std::string offeredKey;
  coap_bin_const_t offeredKeyBytes{};
  std::jthread thread;

  ~Loop() {
    stopping = true;
    // Joined before the context is freed, because the thread may still be inside coap_io_process;
    // after the join, broken can be read without a lock.
    if (thread.joinable()) thread.join();
    if (!broken && context != nullptr) {
      detail::Guarded([this] { coap_free_context(context); });
    }
  }

  Status start() {
    auto address = listenAddress(options.host, options.port);
    if (!address) return Fail(address.error());
    bool listening = false;
    const auto status = detail::Guarded([&] {
      context = coap_new_context(nullptr);
      if (context == nullptr) return;
      // libcoap reassembles block-wise bodies, so onRequest gets the whole payload at once and
      // need not look at offset and total.
      coap_context_set_block_mode(context, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
      coap_dtls_spsk_t setup{};
      setup.version = COAP_DTLS_SPSK_SETUP_VERSION;
      setup.validate_id_call_back = onIdentity;
      setup.id_call_back_arg = this;
      if (coap_context_set_psk2(context, &setup) == 0) return;
      if (coap_new_endpoint(context, &*address, COAP_PROTO_DTLS) == nullptr) return;
      // The unknown resource stands in for paths that have no resource of their own. Its init call
      // registers onRequest for PUT only, so GET and POST are added separately.
      coap_resource_t* resource = coap_resource_unknown_init2(onRequest, 0);
      coap_register_handler(resource, COAP_REQUEST_GET, onRequest);
      coap_register_handler(resource, COAP_REQUEST_POST, onRequest);
      coap_resource_set_userdata(resource, this);
      coap_add_resource(context, resource);
      listening = true;
    });
    broken = status.has_value();
    if (!listening) {
      return Fail(fmt::format("coap server: cannot listen on {}:{}", options.host, options.port));
    }
    // Started last: from here until the join, only this thread touches the context.
    thread = std::jthread([this] { run(); });
    return {};
  }

  void run() {
    while (!stopping.load()) {
      if (detail::Guarded([this] { coap_io_process(context, kPollMilliseconds); })) {
        broken = true;
        return;
      }
    }
  }

  // Called from libcoap's C code, so no exception may leave it. An unknown identity and a throwing
  // keyFor both give nullptr, which refuses the handshake.
  static const coap_bin_const_t* onIdentity(coap_bin_const_t* identity, coap_session_t*,
                                            void* arg) noexcept {
    auto* self = static_cast<Loop*>(arg);
    try {
      const auto key = self->options.keyFor(
          std::string_view(reinterpret_cast<const char*>(identity->s), identity->length));
      if (!key) return nullptr;
      self->offeredKey = *key;
    } catch (...) {
      return nullptr;
    }
    // Set again after each assignment, since assigning may move the string's buffer.
    self->offeredKeyBytes.s = reinterpret_cast<const std::uint8_t*>(self->offeredKey.data());
    self->offeredKeyBytes.length = self->offeredKey.size();
    return &self->offeredKeyBytes;
  }

  static void onRequest(coap_resource_t* resource, coap_session_t* session,
                        const coap_pdu_t* request, const coap_string_t* query,
                        coap_pdu_t* response) noexcept {
    auto* self = static_cast<Loop*>(coap_resource_get_userdata(resource));
    const auto method = methodOf(coap_pdu_get_code(request));
    if (!method) {
      coap_pdu_set_code(response, COAP_RESPONSE_CODE_NOT_ALLOWED);
      return;
    }
    std::optional<Response> answer;
    try {
      IncomingRequest incoming;
      incoming.method = *method;
      coap_opt_iterator_t options;
      coap_option_iterator_init(request, &options, COAP_OPT_ALL);
      while (coap_opt_t* option = coap_option_next(&options)) {
        // Each Uri-Path option holds one segment, in path order: /15001/65537 arrives as two
        // options.
        if (options.number != COAP_OPTION_URI_PATH) continue;
        incoming.path.emplace_back(reinterpret_cast<const char*>(coap_opt_value(option)),
                                   coap_opt_length(option));
      }
      std::size_t length = 0;
      const std::uint8_t* data = nullptr;
      std::size_t offset = 0;
      std::size_t total = 0;
      if (coap_get_data_large(request, &length, &data, &offset, &total) != 0) {
        incoming.payload.assign(reinterpret_cast<const char*>(data), length);
      }
      if (const coap_bin_const_t* identity = coap_session_get_psk_identity(session)) {
        incoming.identity.assign(reinterpret_cast<const char*>(identity->s), identity->length);
      }
      answer = self->options.handle(incoming);
    } catch (...) {
      answer = Response{500, ""};
    }
    if (!answer) return;
    coap_pdu_set_code(response, responseCode(answer->code));
    if (answer->payload.empty()) return;
    // libcoap may still be sending blocks after this function has returned, so the payload moves
    // to the heap and releaseCopy deletes it when libcoap is done.
    std::string* copy = nullptr;
    try {
      copy = new std::string(std::move(answer->payload));
    } catch (...) {
      // Replaces the code set above, so that an answer without its payload does not pass for a
      // success.
      coap_pdu_set_code(response, COAP_RESPONSE_CODE_INTERNAL_ERROR);
      return;
    }
    coap_add_data_large_response(
        resource, session, request, response, query, COAP_MEDIATYPE_APPLICATION_JSON, -1, 0,
        copy->size(), reinterpret_cast<const std::uint8_t*>(copy->data()), releaseCopy, copy);
  }
};

Server::Server(std::unique_ptr<Loop> loop) : loop(std::move(loop)) {}

// Defined here, where Loop is complete; destroying the Loop stops the thread.
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  detail::Startup();
  auto loop = std::make_unique<Loop>();
  loop->options = std::move(options);
  // On failure the Loop is destroyed on return, which also frees a context already created unless
  // broken is set.
  if (auto started = loop->start(); !started) return Fail(started.error());
  return std::unique_ptr<Server>(new Server(std::move(loop)));
}

}  // namespace quorbel::platform::coap
