#include "platform/mdns/browser.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include <fmt/format.h>

namespace quorbel::platform::mdns {

namespace {

constexpr std::uint16_t kPort = 5353;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

class socketFd {
 public:
  explicit socketFd(int fd) : fd(fd) {}
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  ~socketFd() {
    if (fd >= 0) close(fd);
  }
  int get() const { return fd; }

 private:
  int fd;
};

struct interfaceAddresses {
  std::vector<in_addr> v4;
  std::set<unsigned> v6;  // interface indexes
};

interfaceAddresses multicastInterfaces() {
  interfaceAddresses found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      found.v4.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      found.v6.insert(if_nametoindex(entry->ifa_name));
    }
  }
  freeifaddrs(list);
  return found;
}

// Sends the query on every interface of the family; how many took it.
int sendV4(int fd, const std::vector<std::uint8_t>& query, const std::vector<in_addr>& interfaces) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroupV4, &group.sin_addr);
  const unsigned char ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  int sent = 0;
  for (const in_addr& address : interfaces) {
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) continue;
    sent += sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                   sizeof group) == static_cast<ssize_t>(query.size());
  }
  return sent;
}

int sendV6(int fd, const std::vector<std::uint8_t>& query, const std::set<unsigned>& interfaces) {
  sockaddr_in6 group{};
  group.sin6_family = AF_INET6;
  group.sin6_port = htons(kPort);
  inet_pton(AF_INET6, kGroupV6, &group.sin6_addr);
  const int hops = 255;
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  int sent = 0;
  for (unsigned index : interfaces) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) continue;
    group.sin6_scope_id = index;
    sent += sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                   sizeof group) == static_cast<ssize_t>(query.size());
  }
  return sent;
}

}  // namespace

Result<std::vector<ServiceInstance>> Browse(const Context& context, const BrowseOptions& options) {
  const std::uint16_t id = static_cast<std::uint16_t>(std::random_device{}());
  auto query = BrowseQuery(options.services, id);
  if (!query) return Fail(query.error());
  const interfaceAddresses interfaces = multicastInterfaces();
  socketFd v4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socketFd v6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int sent = 0;
  if (v4.get() >= 0) sent += sendV4(v4.get(), *query, interfaces.v4);
  if (v6.get() >= 0) {
    const int only = 1;
    setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sent += sendV6(v6.get(), *query, interfaces.v6);
  }
  if (sent == 0) return Fail("mdns: no interface took the query");

  std::vector<ServiceInstance> found;
  std::vector<std::uint8_t> buffer(kMaxMessage + 1);
  const auto end = Clock::now() + options.window;
  pollfd fds[] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
  while (!context.Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    // Short slices, so that the end of the context is noticed soon.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) break;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || (fd.revents & POLLIN) == 0) continue;
      // MSG_TRUNC gives the datagram's whole length: one longer than kMaxMessage is left unread.
      const ssize_t length = recv(fd.fd, buffer.data(), buffer.size(), MSG_TRUNC);
      if (length <= 0 || static_cast<std::size_t>(length) > kMaxMessage) continue;
      auto instances =
          ReadAnswer(std::span(buffer.data(), static_cast<std::size_t>(length)), options.services);
      if (!instances) continue;
      for (ServiceInstance& instance : *instances) {
        auto same = std::find_if(found.begin(), found.end(), [&](const ServiceInstance& other) {
          return other.service == instance.service && other.instance == instance.instance;
        });
        if (same != found.end()) {
          *same = std::move(instance);
        } else if (found.size() < kMaxInstances) {
          found.push_back(std::move(instance));
        }
      }
    }
  }
  return found;
}

}  // namespace quorbel::platform::mdns
