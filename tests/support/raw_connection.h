// A connection of a test's own to a server, for what well-behaved clients do not do: send half a
// request, say nothing at all, or keep a connection and read answers byte by byte. Blocking
// sockets with generous limits; one thread at a time. Closes its socket when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel::testsupport {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected; }
  // False when the text did not go out whole.
  bool Send(std::string_view text) const;
  // What the server sends until it closes, within a generous limit.
  std::string ReadToEnd() const;
  // What the server sends up to the end of a response head.
  std::string ReadHead() const;
  // One whole answer: its head, then as many bytes of body as its Content-Length says.
  std::string ReadAnswer() const;
  // Whether the server has closed the connection without sending anything more.
  bool ClosedSilently() const;

 private:
  // Up to `count` bytes, once some arrive within the limit; empty when the peer closed or nothing
  // came.
  std::string read(std::size_t count) const;

  int fd;
  bool connected = false;
};

}  // namespace quorbel::testsupport
