#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace quorbel::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadLimit = 10s;

}  // namespace

RawConnection::RawConnection(std::uint16_t port)
    : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() {
  if (fd >= 0) close(fd);
}

bool RawConnection::Send(std::string_view text) const {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string RawConnection::read(std::size_t count) const {
  for (const auto until = std::chrono::steady_clock::now() + kReadLimit;
       std::chrono::steady_clock::now() < until;) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    std::string got(count, '\0');
    const ssize_t length = recv(fd, got.data(), count, 0);
    if (length <= 0) return {};
    got.resize(static_cast<std::size_t>(length));
    return got;
  }
  return {};
}

std::string RawConnection::ReadToEnd() const {
  std::string text;
  for (std::string got = read(4096); !got.empty(); got = read(4096)) text += got;
  return text;
}

std::string RawConnection::ReadHead() const {
  std::string text;
  while (text.find("\r\n\r\n") == std::string::npos) {
    const std::string got = read(1);
    if (got.empty()) break;
    text += got;
  }
  return text;
}

std::string RawConnection::ReadAnswer() const {
  std::string text = ReadHead();
  std::size_t length = 0;
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    if (const auto at = text.find(name); at != std::string::npos)
      length = std::strtoul(text.c_str() + at + name.size(), nullptr, 10);
  }
  for (std::size_t body = 0; body < length;) {
    const std::string got = read(length - body);
    if (got.empty()) break;
    text += got;
    body += got.size();
  }
  return text;
}

bool RawConnection::ClosedSilently() const {
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, 0) <= 0) return false;
  char next;
  return recv(fd, &next, 1, MSG_PEEK) == 0;
}

}  // namespace quorbel::testsupport
