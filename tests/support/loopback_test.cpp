#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorbel::testsupport {
namespace {

// A socket of `transport` bound to address:port (and listening, for TCP); closed when it goes.
class Occupant {
 public:
  Occupant(const std::string& address, LoopbackPort port)
      : fd(socket(AF_INET, port.transport == Transport::TCP ? SOCK_STREAM : SOCK_DGRAM, 0)) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port.number);
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    // As listeners set it: the connections that earlier tests left in TIME_WAIT on this address
    // must not stand in the way.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
         (port.transport == Transport::UDP || listen(fd, 1) == 0);
  }
  ~Occupant() { close(fd); }
  bool ok = false;

 private:
  int fd;
};

bool lockedByAnyone(const std::string& address) {
  const int fd = open((std::string(kLockDirectory) + "/" + address).c_str(), O_RDONLY);
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

TEST(LoopbackAddressTest, HeldAddressesAreNotHandedOutAgainUntilReleased) {
  const std::vector<LoopbackPort> ports = {{16021, Transport::TCP}, {60222, Transport::UDP}};
  auto first = LoopbackAddress::Reserve(ports);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = LoopbackAddress::Reserve(ports);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(first->Text(), second->Text());
  EXPECT_TRUE(first->Text().starts_with("127.0.")) << first->Text();
  EXPECT_NE(first->Text(), "127.0.0.1");

  const std::string address = first->Text();
  LoopbackAddress moved = std::move(*first);
  EXPECT_TRUE(lockedByAnyone(address)) << "a move keeps the hold";
  { LoopbackAddress released = std::move(moved); }
  EXPECT_FALSE(lockedByAnyone(address));
}

TEST(LoopbackAddressTest, AnAddressWhosePortIsBoundElsewhereIsPassedOver) {
  for (const LoopbackPort port :
       {LoopbackPort{16021, Transport::TCP}, LoopbackPort{5684, Transport::UDP}}) {
    SCOPED_TRACE(port.number);
    std::string address;
    std::optional<Occupant> occupant;
    {
      // Bound while still held, so that no test running beside this one takes the address
      // between the release and the bind.
      auto reserved = LoopbackAddress::Reserve({port});
      ASSERT_TRUE(reserved) << reserved.error().Text();
      address = reserved->Text();
      occupant.emplace(address, port);
    }
    ASSERT_TRUE(occupant->ok);
    auto next = LoopbackAddress::Reserve({port});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_NE(next->Text(), address);
  }
}

}  // namespace
}  // namespace quorbel::testsupport
