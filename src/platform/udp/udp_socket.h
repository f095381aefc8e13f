// A UDP socket for the hub drivers: bound to an address and port (for datagrams a hub sends us)
// or connected to one peer (for streaming to it), with receives that end at a deadline or with a
// Context.
//
// Addresses are IPv4 or IPv6 literals; host names are not resolved. A receive that reaches its
// deadline returns `ErrReceiveTimeout`, distinct from the context's own errors, so a listener can
// poll with a deadline and still tell "nothing came" from "stop".
//
// Thread safety: `Send` and `SendTo` may be called from any thread at once; `Receive` from one
// thread at a time. Move or destroy a socket only while no call on it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform::udp {

inline constexpr ErrorIdentity ErrReceiveTimeout{"receive timed out"};

struct Endpoint {
  std::string address;  // an IP literal: "127.0.0.1", "::1"
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

struct Datagram {
  std::vector<std::uint8_t> bytes;
  Endpoint from;
};

class Socket {
 public:
  // Bound to `address` (empty: every local IPv4 address) and `port` (0: one the system picks).
  [[nodiscard]] static Result<Socket> Bind(std::string_view address, std::uint16_t port);
  // Connected to one peer for `Send`, from a local port the system picks; it receives only what
  // that peer sends.
  [[nodiscard]] static Result<Socket> Connect(std::string_view address, std::uint16_t port);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  std::uint16_t LocalPort() const;

  // To the connected peer. An error when the datagram could not be sent whole (or the peer's
  // port answered an earlier datagram with "unreachable").
  [[nodiscard]] Status Send(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status SendTo(std::span<const std::uint8_t> bytes, const Endpoint& to);

  // The next datagram, waiting until one arrives or the
  // context ends.
  [[nodiscard]] Result<Datagram> Receive(const Context& context);
  // The same, or `ErrReceiveTimeout` once `deadline` has passed.
  [[nodiscard]] Result<Datagram> Receive(const Context& context, Clock::time_point deadline);

 private:
  Socket(int descriptor, int wakeDescriptor);
  // A socket of that address family, neither bound nor connected.
  static Result<Socket> create(int family);
  Result<Datagram> receive(const Context& context, std::optional<Clock::time_point> deadline);
  void close();

  int descriptor = -1;
  // Written by a context that ends while a receive waits.
  int wakeDescriptor = -1;
};

}  // namespace quorbel::platform::udp
