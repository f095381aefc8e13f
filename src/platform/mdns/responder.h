// An mDNS responder for the instances of a simulated hub: it listens on port 5353 (shared with
// every other responder of the host, SO_REUSEPORT) in the multicast group of one interface and
// answers each query that asks for one of its services or instances: straight back to a one-shot
// querier (a port other than 5353), to the group otherwise.
//
// Thread safety: every public operation may be called from any thread. Lifetime: the responder
// owns its thread, which the destructor ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/mdns/mdns_message.h"
#include "platform/result.h"

namespace quorbel::platform::mdns {

struct ResponderOptions {
  // The IPv4 address of the interface whose group it joins ("127.0.0.1": the loopback).
  std::string interfaceAddress = "127.0.0.1";
  std::vector<ServiceInstance> instances;
};

class Responder {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Responder>> Start(ResponderOptions options);
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // What it announces from now on (nothing: it stays silent).
  void Announce(std::vector<ServiceInstance> instances);

 private:
  Responder(int fd, ResponderOptions options);
  void run();
  void answer(std::span<const std::uint8_t> query, const void* from, unsigned fromLength);

  // Constant after construction.
  const int fd;
  const platform::ContextWithCancel life;

  std::mutex mu;
  // Guarded by mu.
  std::vector<ServiceInstance> instances;

  std::thread thread;
};

}  // namespace quorbel::platform::mdns
