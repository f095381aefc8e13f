// A counting gate in front of a shared resource (a hub that takes only so many requests at once).
//
// `Acquire` waits for a permit or for the end of the caller's context, whichever comes first, and
// hands back a `Permit` that returns itself when destroyed, so every way out of a request gives
// its permit back. Thread safety: any number of threads may acquire at once; waiters are served
// in no particular order. Lifetime: every permit must be gone before its gate is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform {

class RequestGate {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class RequestGate;
    explicit Permit(RequestGate* gate) : gate(gate) {}
    // Null once moved from.
    RequestGate* gate;
  };

  explicit RequestGate(std::size_t permits);
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // A permit, or the context's error when it ends first (also when it has already ended: a
  // request whose caller gave up is never let through).
  [[nodiscard]] Result<Permit> Acquire(const Context& context);

 private:
  void release();

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable changed;
  std::size_t available;
};

}  // namespace quorbel::platform
