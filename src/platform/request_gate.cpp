#include "platform/request_gate.h"

#include <utility>

namespace quorbel::platform {

RequestGate::Permit::Permit(Permit&& other) noexcept : gate(std::exchange(other.gate, nullptr)) {}

RequestGate::Permit& RequestGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (gate) gate->release();
    gate = std::exchange(other.gate, nullptr);
  }
  return *this;
}

RequestGate::Permit::~Permit() {
  if (gate) gate->release();
}

RequestGate::RequestGate(std::size_t permits) : available(permits) {}

Result<RequestGate::Permit> RequestGate::Acquire(const Context& context) {
  if (Status ended = context.Err(); !ended) return Fail(ended.error());
  // The callback takes mu before it wakes the waiters, so a wake-up cannot slip in between a
  // waiter's look at the context and its wait. It is unregistered after mu is released: the
  // registration waits for a running callback, which may be waiting for mu.
  const CancelRegistration wake = context.OnCancel([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return available > 0 || context.Done(); });
  if (Status ended = context.Err(); !ended) return Fail(ended.error());
  --available;
  return Permit(this);
}

void RequestGate::release() {
  {
    std::lock_guard lock(mu);
    ++available;
  }
  // All of them: a waiter whose context has just ended may be the one woken, and it leaves
  // without the permit.
  changed.notify_all();
}

}  // namespace quorbel::platform
