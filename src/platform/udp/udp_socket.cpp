#include "platform/udp/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quorbel::platform::udp {
namespace {

constexpr std::size_t kLargestDatagram = 65536;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

std::string systemError(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// An IP literal; empty for every local IPv4 address.
Result<SocketAddress> parseAddress(std::string_view address, std::uint16_t port) {
  SocketAddress parsed;
  const std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed.storage);
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    if (text.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    parsed.length = sizeof(sockaddr_in);
    return parsed;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    parsed.length = sizeof(sockaddr_in6);
    return parsed;
  }
  return Fail(fmt::format("invalid IP address \"{}\"", address));
}

Endpoint endpointOf(const sockaddr_storage& storage) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    return {text.data(), ntohs(v6.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
  return {text.data(), ntohs(v4.sin_port)};
}

std::string describe(std::string_view address, std::uint16_t port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address.empty() ? "0.0.0.0" : address, port);
}

}  // namespace

Result<Socket> Socket::Bind(std::string_view address, std::uint16_t port) {
  auto local = parseAddress(address, port);
  if (!local) return Fail(local.error());
  Result<Socket> bound = create(local->family());
  if (bound && bind(bound->descriptor, local->get(), local->length) != 0)
    return Fail(systemError(fmt::format("udp bind {}", describe(address, port))));
  return bound;
}

Result<Socket> Socket::Connect(std::string_view address, std::uint16_t port) {
  if (address.empty()) return Fail(Error("invalid IP address \"\""));
  auto peer = parseAddress(address, port);
  if (!peer) return Fail(peer.error());
  Result<Socket> connected = create(peer->family());
  if (connected && connect(connected->descriptor, peer->get(), peer->length) != 0)
    return Fail(systemError(fmt::format("udp connect {}", describe(address, port))));
  return connected;
}

Result<Socket> Socket::create(int family) {
  const int descriptor = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return Fail(systemError("udp socket"));
  Socket created(descriptor, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (created.wakeDescriptor < 0) return Fail(systemError("udp socket"));
  return created;
}

Socket::Socket(int descriptor, int wakeDescriptor)
    : descriptor(descriptor), wakeDescriptor(wakeDescriptor) {}

Socket::Socket(Socket&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)),
      wakeDescriptor(std::exchange(other.wakeDescriptor, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    descriptor = std::exchange(other.descriptor, -1);
    wakeDescriptor = std::exchange(other.wakeDescriptor, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (descriptor >= 0) ::close(descriptor);
  if (wakeDescriptor >= 0) ::close(wakeDescriptor);
  descriptor = wakeDescriptor = -1;
}

std::uint16_t Socket::LocalPort() const {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return endpointOf(local).port;
}

Status Socket::Send(std::span<const std::uint8_t> bytes) {
  const ssize_t sent = send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent < 0) return Fail(systemError("udp send"));
  if (static_cast<std::size_t>(sent) != bytes.size()) return Fail("udp send: datagram cut short");
  return {};
}

Status Socket::SendTo(std::span<const std::uint8_t> bytes, const Endpoint& to) {
  auto peer = parseAddress(to.address, to.port);
  if (!peer) return Fail(peer.error());
  const ssize_t sent =
      sendto(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL, peer->get(), peer->length);
  if (sent < 0)
    return Fail(systemError(fmt::format("udp send to {}", describe(to.address, to.port))));
  if (static_cast<std::size_t>(sent) != bytes.size()) return Fail("udp send: datagram cut short");
  return {};
}

Result<Datagram> Socket::Receive(const Context& context) { return receive(context, std::nullopt); }

Result<Datagram> Socket::Receive(const Context& context, Clock::time_point deadline) {
  return receive(context, deadline);
}

Result<Datagram> Socket::receive(const Context& context,
                                 std::optional<Clock::time_point> deadline) {
  if (Status ended = context.Err(); !ended) return Fail(ended.error());
  const CancelRegistration wake = context.OnCancel([descriptor = wakeDescriptor] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(descriptor, &one, sizeof(one));
  });
  while (true) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Fail(ErrReceiveTimeout);
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    std::array<pollfd, 2> polled{pollfd{descriptor, POLLIN, 0}, pollfd{wakeDescriptor, POLLIN, 0}};
    if (poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("udp receive"));
    }
    if (polled[1].revents != 0) {
      // Left over from an earlier context, or ours: only the context says which.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wakeDescriptor, &count, sizeof(count));
      if (Status ended = context.Err(); !ended) return Fail(ended.error());
    }
    if (polled[0].revents == 0) continue;
    std::vector<std::uint8_t> bytes(kLargestDatagram);
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    const ssize_t received = recvfrom(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(systemError("udp receive"));
    }
    bytes.resize(static_cast<std::size_t>(received));
    bytes.shrink_to_fit();
    return Datagram{std::move(bytes), endpointOf(from)};
  }
}

}  // namespace quorbel::platform::udp
