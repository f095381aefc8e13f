#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace quorbel::testsupport {
namespace {

// 127.0.0.2 to 127.0.3.254, leaving out the .0 and .255 of each block.
constexpr int kBlocks = 4;
constexpr int kLastInBlock = 254;

enum class Probe { Free, Taken, Forbidden };

struct ProbeResult {
  Probe probe;
  std::string reason;  // what was taken or forbidden
};

std::string_view transportName(Transport transport) {
  return transport == Transport::TCP ? "TCP" : "UDP";
}

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &result.sin_addr);
  return result;
}

// Binds each port as a server would: TCP with SO_REUSEADDR, as listeners set it, so a closed
// connection left in TIME_WAIT does not count as taken while a live listener does; UDP without,
// since there it would let two sockets share the port.
ProbeResult probe(const std::string& address, const std::vector<LoopbackPort>& ports) {
  for (const LoopbackPort& port : ports) {
    const bool tcp = port.transport == Transport::TCP;
    const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Probe::Forbidden, fmt::format("socket: {}", std::strerror(errno))};
    if (tcp) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in bound = socketAddress(address, port.number);
    const int failed = bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
    const int error = errno;
    close(fd);
    if (failed == 0) continue;
    const std::string what = fmt::format("{} port {} on {}: {}", transportName(port.transport),
                                         port.number, address, std::strerror(error));
    return {error == EADDRINUSE ? Probe::Taken : Probe::Forbidden, what};
  }
  return {Probe::Free, ""};
}

// A socket bound to 127.0.0.1 on a port of the system's choice, which it stores in `port`.
int boundLoopbackSocket(int& port) {
  int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = socketAddress("127.0.0.1", 0);
  bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return bound;
}

}  // namespace

Result<LoopbackAddress> LoopbackAddress::Reserve(const std::vector<LoopbackPort>& ports) {
  // Open to every user, like /tmp, so runs as root and as anyone else share it.
  if (mkdir(kLockDirectory, 01777) == 0) chmod(kLockDirectory, 01777);
  std::string lastTaken;
  for (int block = 0; block < kBlocks; ++block) {
    for (int last = block == 0 ? 2 : 1; last <= kLastInBlock; ++last) {
      std::string address = fmt::format("127.0.{}.{}", block, last);
      const std::string lockPath = fmt::format("{}/{}", kLockDirectory, address);
      const int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return Fail(fmt::format("opening {}: {}", lockPath, std::strerror(errno)));
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
      const ProbeResult result = probe(address, ports);
      if (result.probe == Probe::Free) return LoopbackAddress(std::move(address), fd);
      close(fd);
      if (result.probe == Probe::Forbidden) return Fail("cannot bind " + result.reason);
      lastTaken = result.reason;
    }
  }
  return Fail("no loopback address from 127.0.0.2 to 127.0.3.254 is free" +
              (lastTaken.empty() ? std::string(" of other holders")
                                 : " (the last one tried: " + lastTaken + ")"));
}

LoopbackAddress::LoopbackAddress(LoopbackAddress&& other) noexcept
    : text(std::move(other.text)), lockFd(other.lockFd) {
  other.lockFd = -1;
}

LoopbackAddress& LoopbackAddress::operator=(LoopbackAddress&& other) noexcept {
  if (this != &other) {
    if (lockFd >= 0) close(lockFd);
    text = std::move(other.text);
    lockFd = other.lockFd;
    other.lockFd = -1;
  }
  return *this;
}

// Closing the file drops the lock.
LoopbackAddress::~LoopbackAddress() {
  if (lockFd >= 0) close(lockFd);
}

int FreeLoopbackPort() {
  int port = 0;
  close(boundLoopbackSocket(port));
  return port;
}

SilentListener::SilentListener() : fd(boundLoopbackSocket(port)) { listen(fd, 8); }
SilentListener::~SilentListener() { close(fd); }

}  // namespace quorbel::testsupport
