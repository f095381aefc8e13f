// A simulated hub of one of the sim libraries, held so that it can move to another address: a move
// starts the same hub there (`Hub::Start(hub.MovedTo(address))`) and drops the one it left.
//
// Thread safety: every operation may be called from any thread; readers hold the hub they got
// from `Current` while they use it, so a move never pulls it from under them. Lifetime: the hub
// serves until the last holder lets it go.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/result.h"

namespace quorbel::sim {

template <typename Hub>
class MovableHub {
 public:
  explicit MovableHub(std::unique_ptr<Hub> hub) : hub(std::move(hub)) {}

  std::shared_ptr<Hub> Current() const {
    const std::lock_guard lock(mu);
    return hub;
  }

  // An error, and it stays where it was, when it cannot listen at `address`.
  [[nodiscard]] Status MoveTo(const std::string& address) {
    const std::lock_guard one(moving);
    auto moved = Hub::Start(Current()->MovedTo(address));
    if (!moved) return Fail(moved.error());
    const std::lock_guard lock(mu);
    hub = std::move(*moved);
    return {};
  }

 private:
  std::mutex moving;  // one move at a time
  mutable std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<Hub> hub;
};

}  // namespace quorbel::sim
