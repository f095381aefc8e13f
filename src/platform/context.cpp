#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorbel::platform {

namespace detail {

struct ContextState {
  enum class Kind { Root, Cancelable };

  ContextState(Kind kind, std::shared_ptr<ContextState> parent,
               std::optional<Clock::time_point> deadline)
      : kind(kind), parent(std::move(parent)), deadline(deadline) {}

  // True once the deadline has passed, whether or not the timer has ended the context yet.
  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }

  // Constant after construction.
  const Kind kind;
  // Kept alive so that a child sees its parent end however the parent is held elsewhere.
  const std::shared_ptr<ContextState> parent;
  const std::optional<Clock::time_point> deadline;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable changed;
  const ErrorIdentity* err = nullptr;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextCallbackID = 1;
  std::uint64_t runningCallbackID = 0;
  std::thread::id runningThread;
  CancelRegistration parentRegistration;
  std::uint64_t timerKey = 0;
};

}  // namespace detail

using detail::ContextState;

namespace {

void endContext(ContextState& state, const ErrorIdentity& reason);

// Ends deadline contexts on time. One thread for the whole process, started with the first
// deadline. The instance is a function-local static: its destructor (at exit) stops and joins
// the thread; contexts whose deadline passes after that still report it from Err() and Wait(),
// only their OnCancel callbacks and children no longer fire.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Returns the key for Remove; 0 when the timer has stopped.
  std::uint64_t Add(Clock::time_point deadline, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    const std::uint64_t key = nextKey++;
    const bool earliest = entries.empty() || deadline < entries.begin()->first.first;
    entries.emplace(std::pair(deadline, key), std::move(state));
    if (earliest) changed.notify_all();
    return key;
  }

  void Remove(Clock::time_point deadline, std::uint64_t key) {
    std::lock_guard lock(mu);
    entries.erase(std::pair(deadline, key));
  }

 private:
  DeadlineTimer() = default;

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (entries.empty()) {
        changed.wait(lock);
        continue;
      }
      const Clock::time_point first = entries.begin()->first.first;
      if (Clock::now() < first) {
        changed.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      const Clock::time_point now = Clock::now();
      while (!entries.empty() && entries.begin()->first.first <= now) {
        due.push_back(std::move(entries.begin()->second));
        entries.erase(entries.begin());
      }
      lock.unlock();
      for (const auto& weak : due) {
        if (auto state = weak.lock()) endContext(*state, ErrDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<ContextState>> entries;
  std::uint64_t nextKey = 1;
  bool stopping = false;
  std::thread thread;
};

// Sets the error once, then runs the callbacks one by one with the lock released, so that a
// callback may use the context (or destroy its own registration) without deadlocking.
void endContext(ContextState& state, const ErrorIdentity& reason) {
  std::unique_lock lock(state.mu);
  if (state.err != nullptr) return;
  // A deadline that has passed stays the reason, as Err() already reported it.
  state.err = state.pastDeadline() ? &ErrDeadlineExceeded : &reason;
  state.changed.notify_all();
  while (!state.callbacks.empty()) {
    auto first = state.callbacks.begin();
    std::function<void()> callback = std::move(first->second);
    state.runningCallbackID = first->first;
    state.runningThread = std::this_thread::get_id();
    state.callbacks.erase(first);
    lock.unlock();
    callback();
    lock.lock();
    state.runningCallbackID = 0;
    state.changed.notify_all();
  }
  CancelRegistration fromParent = std::move(state.parentRegistration);
  const std::uint64_t timerKey = std::exchange(state.timerKey, 0);
  lock.unlock();
  if (timerKey != 0) DeadlineTimer::Instance().Remove(*state.deadline, timerKey);
}

const ErrorIdentity* errorOf(ContextState& state) {
  std::lock_guard lock(state.mu);
  if (state.err != nullptr) return state.err;
  if (state.pastDeadline()) return &ErrDeadlineExceeded;
  return nullptr;
}

}  // namespace

struct ContextFactory {
  static const std::shared_ptr<ContextState>& StateOf(const Context& context) {
    return context.state;
  }
  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
};

CancelRegistration::CancelRegistration(std::weak_ptr<ContextState> owner, std::uint64_t callbackID)
    : state(std::move(owner)), id(callbackID) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state(std::move(other.state)), id(std::exchange(other.id, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    CancelRegistration old(std::move(*this));
    state = std::move(other.state);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

// Like std::stop_callback: once this returns, the callback is not running on another thread, so
// the owner may free what the callback touches.
CancelRegistration::~CancelRegistration() {
  if (id == 0) return;
  auto owner = state.lock();
  if (!owner) return;
  std::unique_lock lock(owner->mu);
  if (owner->callbacks.erase(id) != 0) return;
  owner->changed.wait(lock, [&] {
    return owner->runningCallbackID != id || owner->runningThread == std::this_thread::get_id();
  });
}

Context Context::Background() {
  static const auto root =
      std::make_shared<ContextState>(ContextState::Kind::Root, nullptr, std::nullopt);
  return Context(root);
}

Status Context::Err() const {
  if (const ErrorIdentity* err = errorOf(*state)) return Fail(*err);
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return state->deadline; }

void Context::Wait() const {
  std::unique_lock lock(state->mu);
  if (state->deadline) {
    state->changed.wait_until(lock, *state->deadline, [&] { return state->err != nullptr; });
  } else {
    state->changed.wait(lock, [&] { return state->err != nullptr; });
  }
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point time) const {
  const Clock::time_point until = state->deadline ? std::min(time, *state->deadline) : time;
  std::unique_lock lock(state->mu);
  state->changed.wait_until(lock, until, [&] { return state->err != nullptr; });
  return state->err != nullptr || state->pastDeadline();
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  // The root never ends: nothing to keep.
  if (state->kind == ContextState::Kind::Root) return {};
  std::unique_lock lock(state->mu);
  if (state->err == nullptr) {
    const std::uint64_t id = state->nextCallbackID++;
    state->callbacks.emplace(id, std::move(callback));
    return CancelRegistration(state, id);
  }
  lock.unlock();
  callback();
  return {};
}

namespace {

ContextWithCancel makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& parentState = ContextFactory::StateOf(parent);
  if (parentState->deadline && (!deadline || *parentState->deadline < *deadline))
    deadline = parentState->deadline;
  auto state =
      std::make_shared<ContextState>(ContextState::Kind::Cancelable, parentState, deadline);
  std::weak_ptr<ContextState> weak = state;

  CancelRegistration fromParent = parent.OnCancel([weak] {
    if (auto child = weak.lock()) endContext(*child, *errorOf(*child->parent));
  });
  {
    std::lock_guard lock(state->mu);
    state->parentRegistration = std::move(fromParent);
  }
  // The parent's timer covers an inherited deadline; only an earlier one of our own needs one.
  const bool ownDeadline = deadline && deadline != parentState->deadline;
  if (ownDeadline) {
    const std::uint64_t key = DeadlineTimer::Instance().Add(*deadline, weak);
    std::unique_lock lock(state->mu);
    if (state->err == nullptr) {
      state->timerKey = key;
    } else {
      lock.unlock();
      if (key != 0) DeadlineTimer::Instance().Remove(*deadline, key);
    }
  }
  return {ContextFactory::Make(state), [state] { endContext(*state, ErrCanceled); }};
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

}  // namespace quorbel::platform
