// Loopback addresses and ports for servers that tests start.
//
// Simulated hubs listen on the fixed ports of the real ones (443, 80, 16021, UDP 60222,
// UDP 5684), each on a loopback address of its own. `LoopbackAddress::Reserve` hands out
// 127.0.0.2 onward: the first address that nobody holds and on which every port the caller needs
// can be bound right now. Holding is a lock (flock) on a file per address in kLockDirectory,
// shared by every process on the machine, so test programs that ctest runs in parallel and test
// runs of other checkouts never hold the same address at once. Binding is probed for real, so an
// address where any process, one of ours or not, has bound a needed port is passed over. The
// lock lasts until the object goes, or until the process ends (the kernel drops it), so a
// crashed test holds nothing. The ports are free when Reserve returns, not kept: bind them at
// once. Ports below 1024 need root (or a lowered net.ipv4.ip_unprivileged_port_start).
//
// All functions are safe from any thread; one LoopbackAddress belongs to one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quorbel::testsupport {

// Where the per-address lock files live: the same for every checkout and build on the machine.
inline constexpr const char* kLockDirectory = "/tmp/quorbel4-loopback";

enum class Transport { TCP, UDP };

struct LoopbackPort {
  std::uint16_t number;
  Transport transport;
};

class LoopbackAddress {
 public:
  // An address of 127.0.0.2 to 127.0.3.254 on which `ports` can be bound, held until the object
  // goes. An error when none is free or when a port cannot be bound for want of the right to.
  [[nodiscard]] static Result<LoopbackAddress> Reserve(const std::vector<LoopbackPort>& ports);

  LoopbackAddress(LoopbackAddress&& other) noexcept;
  LoopbackAddress& operator=(LoopbackAddress&& other) noexcept;
  LoopbackAddress(const LoopbackAddress&) = delete;
  LoopbackAddress& operator=(const LoopbackAddress&) = delete;
  ~LoopbackAddress();

  // The dotted form, "127.0.0.2".
  const std::string& Text() const { return text; }

 private:
  LoopbackAddress(std::string text, int lockFd) : text(std::move(text)), lockFd(lockFd) {}

  std::string text;
  int lockFd;  // -1 once moved from
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A server that never answers: a listener on 127.0.0.1 whose connections the kernel completes
// and nobody reads or writes. Closed when it goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port; }

 private:
  int port = 0;  // before fd: the socket's making sets it
  int fd;
};

}  // namespace quorbel::testsupport
