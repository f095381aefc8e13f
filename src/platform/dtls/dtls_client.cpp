#include "platform/dtls/dtls_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "platform/dtls/internal/dtls_socket.h"

namespace quorbel::platform::dtls {

struct Client::Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (ssl != nullptr) {
      if (!ended) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (context != nullptr) SSL_CTX_free(context);
  }

  DatagramSocket socket;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  Psk psk;
  std::string peer;  // "host:port", for errors
  bool ended = false;
};

namespace {

unsigned int clientKey(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentity,
                       unsigned char* key, unsigned int maxKey) {
  const auto* session = static_cast<const Client::Session*>(SSL_get_app_data(ssl));
  const Psk& psk = session->psk;
  if (psk.identity.size() + 1 > maxIdentity || psk.key.size() > maxKey) return 0;
  std::memcpy(identity, psk.identity.c_str(), psk.identity.size() + 1);
  std::memcpy(key, psk.key.data(), psk.key.size());
  return static_cast<unsigned int>(psk.key.size());
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(const Context& context, std::string_view host,
                                                std::uint16_t port, const Psk& psk,
                                                std::chrono::milliseconds limit) {
  auto session = std::make_unique<Session>();
  session->psk = psk;
  session->peer = fmt::format("{}:{}", host, port);
  auto endpoint = EndpointOf(host, port);
  if (!endpoint) return Fail(endpoint.error());
  if (Status opened = session->socket.Open(endpoint->address.ss_family); !opened)
    return Fail(opened.error());
  const int fd = session->socket.Descriptor();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint->address), endpoint->length) != 0)
    return Fail(fmt::format("DTLS to {}: connect: {}", session->peer, std::strerror(errno)));

  session->context = SSL_CTX_new(DTLS_client_method());
  if (session->context == nullptr) return Fail(OpenSslErrors("cannot make a DTLS context"));
  SSL_CTX_set_min_proto_version(session->context, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(session->context, DTLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(session->context, psk.cipher.c_str()) != 1)
    return Fail(OpenSslErrors("unknown cipher " + psk.cipher));
  SSL_CTX_set_psk_client_callback(session->context, clientKey);
  session->ssl = SSL_new(session->context);
  if (session->ssl == nullptr) return Fail(OpenSslErrors("cannot make a DTLS session"));
  SSL_set_app_data(session->ssl, session.get());
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  if (bio == nullptr) return Fail(OpenSslErrors("cannot make a datagram BIO"));
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &endpoint->address);
  SSL_set_bio(session->ssl, bio, bio);

  const CancelRegistration wake = context.OnCancel([raw = session.get()] { raw->socket.Wake(); });
  const auto deadline = Clock::now() + limit;
  while (true) {
    const int done = SSL_connect(session->ssl);
    if (done == 1) break;
    const int error = SSL_get_error(session->ssl, done);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      session->ended = true;
      return Fail(fmt::format(
          "DTLS handshake with {}: {}", session->peer,
          OpenSslErrors(error == SSL_ERROR_SYSCALL ? std::strerror(errno) : "refused")));
    }
    if (Status ended = context.Err(); !ended) return Fail(ended.error());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return Fail(fmt::format("DTLS handshake with {}: no answer within {} ms", session->peer,
                              limit.count()));
    std::chrono::milliseconds wait = left;
    timeval retransmit{};
    if (DTLSv1_get_timeout(session->ssl, &retransmit) == 1) {
      wait = std::min(
          wait, std::chrono::milliseconds(retransmit.tv_sec * 1000 + retransmit.tv_usec / 1000));
    }
    if (session->socket.WaitReadable(wait) == DatagramSocket::Waited::TimedOut)
      DTLSv1_handle_timeout(session->ssl);
  }
  return std::unique_ptr<Client>(new Client(std::move(session)));
}

Client::Client(std::unique_ptr<Session> session) : session(std::move(session)) {}

Client::~Client() = default;

Status Client::Send(std::string_view datagram) {
  if (!Open()) return Fail(Error(ErrSessionEnded).Wrap("DTLS to " + session->peer));
  const int written = SSL_write(session->ssl, datagram.data(), static_cast<int>(datagram.size()));
  if (written > 0) return {};
  const int error = SSL_get_error(session->ssl, written);
  // A full socket buffer loses this datagram, as the network may: the next one follows.
  if (error == SSL_ERROR_WANT_WRITE) return {};
  session->ended = true;
  return Fail(
      Error(ErrSessionEnded)
          .Wrap(fmt::format("DTLS to {}: {}", session->peer, OpenSslErrors(std::strerror(errno)))));
}

bool Client::Open() {
  if (session->ended) return false;
  char ignored[512];
  while (true) {
    const int read = SSL_read(session->ssl, ignored, sizeof ignored);
    if (read > 0) continue;
    const int error = SSL_get_error(session->ssl, read);
    if (error == SSL_ERROR_WANT_READ) return true;
    // The peer's close_notify, or an ICMP error on the connected socket: nobody takes the stream.
    session->ended = true;
    (void)OpenSslErrors("");
    return false;
  }
}

}  // namespace quorbel::platform::dtls
