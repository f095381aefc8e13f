#include "platform/dtls/dtls_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "platform/context.h"
#include "platform/dtls/internal/dtls_socket.h"

namespace quorbel::platform::dtls {

namespace {

using namespace std::chrono_literals;

// How long one wait lasts at most, so that a stop or an end is seen in time.
constexpr auto kWaitSlice = 200ms;
constexpr auto kHandshakeLimit = 5s;

}  // namespace

struct Server::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (context != nullptr) SSL_CTX_free(context);
  }

  ServerOptions options;
  DatagramSocket socket;
  std::uint16_t port = 0;
  SSL_CTX* context = nullptr;
  std::array<unsigned char, 32> cookieSecret{};
  std::atomic<bool> stopping{false};
  std::atomic<bool> endRequested{false};
  std::thread thread;

  void run();
  void disconnect();
  // One client, from its first handshake message to the end of its session.
  void serve(SSL* ssl);
};

namespace {

Server::State& stateOf(SSL* ssl) {
  return *static_cast<Server::State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

unsigned int serverKey(SSL* ssl, const char* identity, unsigned char* key, unsigned int maxKey) {
  const auto found = stateOf(ssl).options.keyOf(identity == nullptr ? "" : identity);
  if (!found || found->size() > maxKey) return 0;
  std::memcpy(key, found->data(), found->size());
  return static_cast<unsigned int>(found->size());
}

// A cookie is the peer's address under a secret of this server, so only a peer that got it back
// at its own address goes on with the handshake.
bool cookieOf(SSL* ssl, unsigned char* cookie, unsigned int* length) {
  BIO_ADDR* peer = BIO_ADDR_new();
  if (peer == nullptr) return false;
  BIO_dgram_get_peer(SSL_get_rbio(ssl), peer);
  unsigned char address[sizeof(sockaddr_storage) + sizeof(unsigned short)] = {};
  std::size_t size = 0;
  BIO_ADDR_rawaddress(peer, address, &size);
  const unsigned short port = BIO_ADDR_rawport(peer);
  std::memcpy(address + size, &port, sizeof port);
  BIO_ADDR_free(peer);
  const auto& secret = stateOf(ssl).cookieSecret;
  return HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), address,
              size + sizeof port, cookie, length) != nullptr;
}

// The socket address of a peer that OpenSSL holds.
Endpoint endpointOf(const BIO_ADDR* peer) {
  Endpoint endpoint;
  std::size_t size = 0;
  if (BIO_ADDR_family(peer) == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    v6->sin6_family = AF_INET6;
    BIO_ADDR_rawaddress(peer, &v6->sin6_addr, &size);
    v6->sin6_port = BIO_ADDR_rawport(peer);
    endpoint.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    v4->sin_family = AF_INET;
    BIO_ADDR_rawaddress(peer, &v4->sin_addr, &size);
    v4->sin_port = BIO_ADDR_rawport(peer);
    endpoint.length = sizeof(sockaddr_in);
  }
  return endpoint;
}

// Opens `socket` bound to `endpoint`; the port it is bound to.
Result<std::uint16_t> bindTo(DatagramSocket& socket, const Endpoint& endpoint) {
  if (Status opened = socket.Open(endpoint.address.ss_family); !opened) return Fail(opened.error());
  const int fd = socket.Descriptor();
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0)
    return Fail(fmt::format("bind: {}", std::strerror(errno)));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
  return cookieOf(ssl, cookie, length) ? 1 : 0;
}

int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  return cookieOf(ssl, expected, &size) && size == length &&
                 CRYPTO_memcmp(expected, cookie, size) == 0
             ? 1
             : 0;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto state = std::make_unique<State>();
  auto endpoint = EndpointOf(options.address, options.port);
  if (!endpoint) return Fail(endpoint.error());
  auto port = bindTo(state->socket, *endpoint);
  if (!port)
    return Fail(port.error().Wrap(fmt::format("listen udp {}:{}", options.address, options.port)));
  if (options.port == 0) {
    // Bound to a port of its own choosing, the socket would lose it when a session lets go of its
    // client: bound again to the port it chose, it keeps it.
    state->socket = DatagramSocket();
    auto chosen = EndpointOf(options.address, *port);
    if (!chosen) return Fail(chosen.error());
    if (auto again = bindTo(state->socket, *chosen); !again)
      return Fail(again.error().Wrap(fmt::format("listen udp {}:{}", options.address, *port)));
  }
  state->port = *port;
  if (RAND_bytes(state->cookieSecret.data(), static_cast<int>(state->cookieSecret.size())) != 1)
    return Fail(OpenSslErrors("no random bytes for the cookies"));

  state->context = SSL_CTX_new(DTLS_server_method());
  if (state->context == nullptr) return Fail(OpenSslErrors("cannot make a DTLS context"));
  SSL_CTX_set_min_proto_version(state->context, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(state->context, DTLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(state->context, options.cipher.c_str()) != 1)
    return Fail(OpenSslErrors("unknown cipher " + options.cipher));
  SSL_CTX_set_app_data(state->context, state.get());
  SSL_CTX_set_psk_server_callback(state->context, serverKey);
  SSL_CTX_set_cookie_generate_cb(state->context, generateCookie);
  SSL_CTX_set_cookie_verify_cb(state->context, verifyCookie);
  state->options = std::move(options);
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state(std::move(state)) {}

Server::~Server() {
  state->stopping = true;
  state->socket.Wake();
  if (state->thread.joinable()) state->thread.join();
}

std::uint16_t Server::Port() const { return state->port; }

void Server::EndSession() {
  state->endRequested = true;
  state->socket.Wake();
}

void Server::State::run() {
  while (!stopping) {
    SSL* ssl = SSL_new(context);
    BIO* bio = BIO_new_dgram(socket.Descriptor(), BIO_NOCLOSE);
    if (ssl == nullptr || bio == nullptr) {
      if (ssl != nullptr) SSL_free(ssl);
      if (bio != nullptr) BIO_free(bio);
      (void)OpenSslErrors("");
      return;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
    serve(ssl);
    SSL_free(ssl);
    (void)OpenSslErrors("");
  }
}

// Any client may come next: datagrams of others would meet a socket connected to the last one.
void Server::State::disconnect() {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(socket.Descriptor(), &unspecified, sizeof unspecified);
}

void Server::State::serve(SSL* ssl) {
  BIO_ADDR* peer = BIO_ADDR_new();
  int listened = 0;
  while (!stopping && (listened = DTLSv1_listen(ssl, peer)) == 0) {
    socket.WaitReadable(kWaitSlice);
  }
  endRequested = false;
  if (listened <= 0 || stopping) {
    BIO_ADDR_free(peer);
    return;
  }
  const Endpoint client = endpointOf(peer);
  ::connect(socket.Descriptor(), reinterpret_cast<const sockaddr*>(&client.address), client.length);
  BIO_ctrl(SSL_get_rbio(ssl), BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
  BIO_ADDR_free(peer);

  const auto handshakeEnd = Clock::now() + kHandshakeLimit;
  while (true) {
    const int accepted = SSL_accept(ssl);
    if (accepted == 1) break;
    const int error = SSL_get_error(ssl, accepted);
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || stopping ||
        Clock::now() > handshakeEnd) {
      disconnect();
      return;
    }
    if (socket.WaitReadable(kWaitSlice) == DatagramSocket::Waited::TimedOut)
      DTLSv1_handle_timeout(ssl);
  }

  const char* named = SSL_get_psk_identity(ssl);
  const std::string identity = named == nullptr ? "" : named;
  auto heard = Clock::now();
  char datagram[2048];
  bool closedByClient = false;
  while (!stopping && !endRequested) {
    const int read = SSL_read(ssl, datagram, sizeof datagram);
    if (read > 0) {
      heard = Clock::now();
      if (!options.received(identity, std::string_view(datagram, static_cast<std::size_t>(read))))
        break;
      continue;
    }
    const int error = SSL_get_error(ssl, read);
    if (error != SSL_ERROR_WANT_READ) {
      closedByClient = error == SSL_ERROR_ZERO_RETURN;
      break;
    }
    if (Clock::now() - heard > options.silenceLimit) break;
    socket.WaitReadable(kWaitSlice);
  }
  if (!closedByClient) SSL_shutdown(ssl);
  disconnect();
  if (options.ended) options.ended(identity);
}

}  // namespace quorbel::platform::dtls
