#include "support/own_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

std::mutex mu;
// Guarded by mu: the outcome of the first call.
std::optional<Status> entered;

Status failed(std::string_view what) {
  return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

sockaddr inetAddress(const char* text) {
  sockaddr address{};
  auto* inet = reinterpret_cast<sockaddr_in*>(&address);
  inet->sin_family = AF_INET;
  inet_pton(AF_INET, text, &inet->sin_addr);
  return address;
}

Status enter() {
  if (unshare(CLONE_NEWNET) != 0) return failed("a network namespace of its own (unshare)");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  Status done;
  if (ioctl(fd, SIOCGIFFLAGS, &loopback) != 0) {
    done = failed("reading the loopback's flags");
  } else {
    loopback.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (ioctl(fd, SIOCSIFFLAGS, &loopback) != 0) done = failed("bringing the loopback up");
  }
  if (done) {
    rtentry route{};
    route.rt_dst = inetAddress("224.0.0.0");
    route.rt_genmask = inetAddress("240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(fd, SIOCADDRT, &route) != 0) done = failed("the multicast route on the loopback");
  }
  close(fd);
  return done;
}

}  // namespace

Status EnterOwnNetwork() {
  const std::lock_guard lock(mu);
  if (!entered) entered = enter();
  return *entered;
}

bool RequireOwnNetwork() {
  Status status;
  {
    const std::lock_guard lock(mu);
    status = entered ? *entered : Fail("the test program did not enter a network of its own");
  }
  if (!status) SkipOrFailOnCI("needs a network of its own: " + status.error().Text());
  return status.has_value();
}

}  // namespace quorbel::testsupport
