// What the DTLS client and server share: a UDP socket bound or connected to an IP literal, a
// wake-up that ends a wait on it from another thread, and OpenSSL's error queue as a text. Seen by
// the DTLS library alone.
//
// Thread safety: a socket and its waits belong to one thread; `Wake` may be called from any.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorbel::platform::dtls {

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

[[nodiscard]] Result<Endpoint> EndpointOf(std::string_view address, std::uint16_t port);

// A non-blocking UDP socket, closed with the object; and an eventfd that ends its waits.
class DatagramSocket {
 public:
  DatagramSocket() = default;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  DatagramSocket(DatagramSocket&& other) noexcept;
  DatagramSocket& operator=(DatagramSocket&& other) noexcept;
  ~DatagramSocket();

  [[nodiscard]] Status Open(int family);
  int Descriptor() const { return fd; }

  enum class Waited { Readable, TimedOut, Woken };
  // Until the socket can be read, `limit` passes, or Wake is called (the wake-up is then used).
  Waited WaitReadable(std::chrono::milliseconds limit);
  void Wake();

 private:
  int fd = -1;
  int wake = -1;
};

// The errors OpenSSL queued, emptied, "; "-joined; `fallback` when it queued none.
std::string OpenSslErrors(std::string_view fallback);

}  // namespace quorbel::platform::dtls
