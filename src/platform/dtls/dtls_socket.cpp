#include "platform/dtls/internal/dtls_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>

namespace quorbel::platform::dtls {

Result<Endpoint> EndpointOf(std::string_view address, std::uint16_t port) {
  Endpoint endpoint;
  const std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    endpoint.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    endpoint.length = sizeof(sockaddr_in6);
  } else {
    return Fail(fmt::format("not an IP address: \"{}\"", text));
  }
  return endpoint;
}

DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : fd(std::exchange(other.fd, -1)), wake(std::exchange(other.wake, -1)) {}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = std::exchange(other.fd, -1);
    wake = std::exchange(other.wake, -1);
  }
  return *this;
}

DatagramSocket::~DatagramSocket() {
  if (fd >= 0) ::close(fd);
  if (wake >= 0) ::close(wake);
}

Status DatagramSocket::Open(int family) {
  fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return {};
}

DatagramSocket::Waited DatagramSocket::WaitReadable(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
  if (ready > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count = 0;
    (void)::read(wake, &count, sizeof count);
    return Waited::Woken;
  }
  if (ready > 0) return Waited::Readable;
  return Waited::TimedOut;
}

void DatagramSocket::Wake() {
  const std::uint64_t one = 1;
  (void)::write(wake, &one, sizeof one);
}

std::string OpenSslErrors(std::string_view fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace quorbel::platform::dtls
