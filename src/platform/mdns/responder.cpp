#include "platform/mdns/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorbel::platform::mdns {

namespace {

constexpr std::uint16_t kResponderPort = 5353;
constexpr const char* kGroup = "224.0.0.251";

// Whether a question names the instance's service or the instance itself.
bool asksFor(const std::string& question, const ServiceInstance& instance) {
  const std::string service = ServiceName(instance.service);
  return question == service ||
         question == AsciiLower(fmt::format("{}.{}", instance.instance, service)) ||
         question == "_services._dns-sd._udp.local.";
}

}  // namespace

Result<std::unique_ptr<Responder>> Responder::Start(ResponderOptions options) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("mdns: socket: {}", std::strerror(errno)));
  const auto failed = [fd](std::string_view what) {
    const std::string text = fmt::format("mdns: {}: {}", what, std::strerror(errno));
    close(fd);
    return Fail(text);
  };
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kResponderPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return failed("bind");
  ip_mreq membership{};
  inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
  if (inet_pton(AF_INET, options.interfaceAddress.c_str(), &membership.imr_interface) != 1) {
    close(fd);
    return Fail(fmt::format("mdns: not an IPv4 address: \"{}\"", options.interfaceAddress));
  }
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    return failed("joining the group");
  }
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface,
             sizeof membership.imr_interface);
  return std::unique_ptr<Responder>(new Responder(fd, std::move(options)));
}

Responder::Responder(int fd, ResponderOptions options)
    : fd(fd),
      life(platform::WithCancel(Context::Background())),
      instances(std::move(options.instances)) {
  thread = std::thread([this] { run(); });
}

Responder::~Responder() {
  life.cancel();
  thread.join();
  close(fd);
}

void Responder::Announce(std::vector<ServiceInstance> announced) {
  std::lock_guard lock(mu);
  instances = std::move(announced);
}

void Responder::run() {
  std::vector<std::uint8_t> buffer(kMaxMessage + 1);
  pollfd watched{fd, POLLIN, 0};
  while (!life.context.Done()) {
    if (poll(&watched, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length = recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length <= 0 || static_cast<std::size_t>(length) > kMaxMessage) continue;
    answer(std::span(buffer.data(), static_cast<std::size_t>(length)), &from, fromLength);
  }
}

void Responder::answer(std::span<const std::uint8_t> query, const void* from, unsigned fromLength) {
  std::uint16_t id = 0;
  auto questions = QuestionsOf(query, id);
  if (!questions || questions->empty()) return;
  std::vector<ServiceInstance> asked;
  {
    std::lock_guard lock(mu);
    for (const ServiceInstance& instance : instances) {
      if (std::any_of(questions->begin(), questions->end(),
                      [&](const std::string& question) { return asksFor(question, instance); })) {
        asked.push_back(instance);
      }
    }
  }
  if (asked.empty()) return;
  // A one-shot querier hears its own ID back; the group hears answers with ID 0.
  const auto* source = static_cast<const sockaddr_in*>(from);
  const bool oneShot = ntohs(source->sin_port) != kResponderPort;
  auto message = Announcement(asked, oneShot ? id : 0);
  if (!message) return;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kResponderPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  const sockaddr* to =
      oneShot ? static_cast<const sockaddr*>(from) : reinterpret_cast<const sockaddr*>(&group);
  sendto(fd, message->data(), message->size(), 0, to, oneShot ? fromLength : sizeof group);
}

}  // namespace quorbel::platform::mdns
