// Cancellation contexts: every network and database operation takes one.
//
// A `Context` is a cheap handle to shared state; copy it freely between threads. A context ends
// once, by its cancel function, by its deadline, or when its parent ends; after that `Err()`
// gives "context canceled" or "context deadline exceeded" for good. Children end with their
// parent. `OnCancel` lets a blocked socket, curl transfer or MySQL call end promptly: the
// callback runs exactly once, on the thread that ended the context (or at once, on the
// caller's thread, when it has already ended), with no lock of the context held. Deadlines are
// enforced by one process-wide timer thread, started with the first deadline and stopped at exit;
// `Err()` and the waits report a passed deadline even before that thread gets to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/result.h"

namespace quorbel::platform {

inline constexpr ErrorIdentity ErrCanceled{"context canceled"};
inline constexpr ErrorIdentity ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Unregisters an `OnCancel` callback when destroyed (unless it has run). When the callback is
// running on another thread at that moment, the destructor waits for it to return, so the owner
// may then free what the callback uses. Movable, not copyable.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<detail::ContextState> owner, std::uint64_t callbackID);
  std::weak_ptr<detail::ContextState> state;
  std::uint64_t id = 0;
};

class Context {
 public:
  // The root: never ends, no deadline.
  static Context Background();

  // Empty while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends; WaitFor / WaitUntil return true when it ended in time.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point time) const;

  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> shared) : state(std::move(shared)) {}
  std::shared_ptr<detail::ContextState> state;
};

// Ends the context it came with (ErrCanceled); calling it again does nothing. Copyable.
using CancelFunc = std::function<void()>;

struct ContextWithCancel {
  Context context;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
// The earlier of the parent's deadline and `deadline` holds.
ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace quorbel::platform
