// A service that records every event and command reaching it on a real `EventBus`, for tests that
// wait for what the services under test send.
//
// Messages are kept in arrival order (the bus order); the parts of a `Bundle` are recorded one by
// one in its place, as the bus logs them. A position is an index into that order:
// `Count()` is the position the next message takes, so a test marks where an action began and
// then looks only at what came after it. Waits end after their limit with a failure of the
// calling test, reported at the caller's line, that lists everything recorded from the position
// the wait began at.
//
// Thread safety: the bus's worker records; every other operation may be called from any thread
// (the test's, usually). Lifetime: the bus holds the recorder; keep the returned pointer to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "bus/contracts.h"
#include "support/wait_until.h"

namespace quorbel {
class EventBus;
}

namespace quorbel::testsupport {

// How long a negative check listens for a message that must not come.
inline constexpr std::chrono::milliseconds kQuietWindow{300};

// One recorded message: exactly one of `event` and `command` is set.
struct RecordedMessage {
  EventPtr event;
  CommandPtr command;

  // "[EVENT] Description" or "[COMMAND] Description", as the bus prints them.
  std::string Description() const;

  // The message as T (an event or a command type), or null when it is something else.
  template <typename T>
  std::shared_ptr<const T> As() const {
    if constexpr (std::is_base_of_v<Event, T>) {
      return std::dynamic_pointer_cast<const T>(event);
    } else {
      static_assert(std::is_base_of_v<Command, T>, "an event or a command type");
      return std::dynamic_pointer_cast<const T>(command);
    }
  }
};

// The predicate that every message of the awaited type meets.
struct AnyMessage {
  template <typename T>
  bool operator()(const T&) const {
    return true;
  }
};

class BusRecorder final : public ActiveService {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();

  // A new recorder joined to `bus` as a queued service: it records what is sent from now on.
  static std::shared_ptr<BusRecorder> Join(EventBus& bus);

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  bool Hears(std::string_view) const override { return true; }

  // How many messages have been recorded: the position of the next one.
  std::size_t Count() const;
  // The messages at positions [from, to).
  std::vector<RecordedMessage> Messages(std::size_t from = 0, std::size_t to = kEnd) const;

  // Every recorded message of type T from position `from` on, without waiting.
  template <typename T>
  std::vector<std::shared_ptr<const T>> All(std::size_t from = 0) const {
    std::vector<std::shared_ptr<const T>> found;
    for (const RecordedMessage& message : Messages(from)) {
      if (auto typed = message.As<T>()) found.push_back(std::move(typed));
    }
    return found;
  }

  // The position of the first message of type T at or after `from` for which `wanted` holds,
  // waiting up to `limit` for it; nothing, with the test failed, when none came.
  template <typename T, typename Wanted = AnyMessage>
  std::optional<std::size_t> AwaitPosition(
      Wanted wanted = {}, std::size_t from = 0, Duration limit = kGenerous,
      std::source_location where = std::source_location::current()) const {
    auto position = awaitMatch(matcher<T>(wanted), from, limit);
    if (!position) {
      fail(where,
           "no " + typeName(typeid(T)) + " matching the test's condition within " + seconds(limit),
           from);
    }
    return position;
  }

  // The first message of type T at or after `from` for which `wanted` holds, waiting up to
  // `limit` for it; null, with the test failed, when none came.
  template <typename T, typename Wanted = AnyMessage>
  std::shared_ptr<const T> Await(
      Wanted wanted = {}, std::size_t from = 0, Duration limit = kGenerous,
      std::source_location where = std::source_location::current()) const {
    return AwaitNext<T>(from, wanted, limit, where);
  }

  // For reading messages one after another: the first message of type T at or after `next` for
  // which `wanted` holds, with `next` moved past it; null, with the test failed and `next` left
  // as it was, when none came within `limit`.
  template <typename T, typename Wanted = AnyMessage>
  std::shared_ptr<const T> AwaitNext(
      std::size_t& next, Wanted wanted = {}, Duration limit = kGenerous,
      std::source_location where = std::source_location::current()) const {
    auto position = AwaitPosition<T>(wanted, next, limit, where);
    if (!position) return nullptr;
    next = *position + 1;
    return Messages(*position, next).front().template As<T>();
  }

  // The first `count` messages of type T at or after `from`, waiting up to `limit` for them;
  // fewer, with the test failed, when they did not all come.
  template <typename T>
  std::vector<std::shared_ptr<const T>> AwaitCount(
      std::size_t count, std::size_t from = 0, Duration limit = kGenerous,
      std::source_location where = std::source_location::current()) const {
    if (count > 0 && !awaitMatch(matcher<T>(AnyMessage{}), from, limit, count)) {
      fail(where,
           "fewer than " + std::to_string(count) + " " + typeName(typeid(T)) + " within " +
               seconds(limit),
           from);
    }
    std::vector<std::shared_ptr<const T>> found = All<T>(from);
    if (found.size() > count) found.resize(count);
    return found;
  }

  // Fails the test when a message of type T for which `wanted` holds is recorded at or after
  // `from`, already or within `window`. Returns as soon as one is seen.
  template <typename T, typename Wanted = AnyMessage>
  void ExpectNone(Wanted wanted = {}, std::size_t from = 0, Duration window = kQuietWindow,
                  std::source_location where = std::source_location::current()) const {
    if (awaitMatch(matcher<T>(wanted), from, window)) {
      fail(where, "an unexpected " + typeName(typeid(T)) + " arrived", from);
    }
  }

 private:
  using Matcher = std::function<bool(const RecordedMessage&)>;

  template <typename T, typename Wanted>
  static Matcher matcher(Wanted wanted) {
    return [wanted = std::move(wanted)](const RecordedMessage& message) {
      auto typed = message.As<T>();
      return typed != nullptr && static_cast<bool>(wanted(*typed));
    };
  }

  void record(RecordedMessage message);
  // Waits until `occurrence` messages from `from` on match; the position of the last of them.
  std::optional<std::size_t> awaitMatch(const Matcher& matches, std::size_t from, Duration limit,
                                        std::size_t occurrence = 1) const;
  void fail(const std::source_location& where, const std::string& what, std::size_t from) const;
  static std::string typeName(const std::type_info& type);
  static std::string seconds(Duration limit);

  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  // Guarded by mu.
  std::vector<RecordedMessage> messages;
};

}  // namespace quorbel::testsupport
