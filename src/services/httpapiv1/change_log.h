// What the "/subscribe-simple" subscribers share: the entries that patches changed, in the order of
// their latest change, each with its newest patch, and the messages composed from them.
//
// Each subscriber is a `Reader` with a cursor, the number of the last change it was sent. Its next
// message is composed from the newest patches of the entries changed after that, oldest change
// first, exactly what a queue of its own that kept the newest patch of each entry would hold.
// Readers whose messages fall due at the same changes (the same newest change, the same oldest
// unsent one) get one message between them, composed once and shared. The log holds one change
// per entry changed since the slowest reader's cursor, so a reader that falls behind costs at most
// one patch per entry, and none once it catches up; without readers it holds nothing.
//
// Thread safety: internally locked. `Note` is for one thread (the owner's bus worker); readers
// are used from any thread, each by one at a time. `Compose` runs without the lock, on the thread
// of the reader that needs the message first. Lifetime: the log must outlive its readers.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/contracts.h"
#include "platform/text.h"

namespace quorbel::httpapiv1 {

class ChangeLog {
 public:
  using Number = std::uint64_t;
  // Makes a message of the newest patches of the changed entries, oldest change first (none at
  // all for a reader with nothing new).
  using Compose = std::function<std::string(std::span<const EventPtr>)>;

  // A patch and the entry it is about (its subject text: equal texts, equal entries).
  struct Change {
    std::string subject;
    EventPtr patch;
  };

  class Reader {
   public:
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Whether changes wait that this reader has not been sent. When none do, the next change
    // runs the reader's wake-up (once, outside the log's lock; it must not call into the log).
    bool Waiting();
    // The message of the changes since the last one taken (or since joining), shared with every
    // reader that takes the same changes.
    std::shared_ptr<const std::string> Take();
    // The message of no changes, leaving whatever waits for the next Take.
    std::shared_ptr<const std::string> Nothing();

   private:
    friend class ChangeLog;
    Reader(ChangeLog& log, std::shared_ptr<const std::function<void()>> wake)
        : log(log), wake(std::move(wake)) {}

    ChangeLog& log;
    const std::shared_ptr<const std::function<void()>> wake;
    // Guarded by the log's mu.
    Number seen = 0;
    bool sleeping = false;
  };

  explicit ChangeLog(Compose compose) : compose(std::move(compose)) {}

  // A reader that starts with the changes noted from now on.
  std::shared_ptr<Reader> Join(std::function<void()> wake);

  // Whether any reader is joined: without one, changes need not be noted at all. A reader joined
  // later starts from what the owner shows it at joining (its snapshot), so it misses nothing.
  bool HasReaders();

  // The changes, in the order they were made, each the newest of its entry; wakes the readers
  // that wait for one.
  void Note(std::vector<Change> changes);

  // How many entries' changes it holds for readers that have not been sent them.
  std::size_t Size();

 private:
  struct Entry {
    std::string subject;
    Number number = 0;  // of its newest change
    EventPtr patch;
  };
  // A message for the readers that take the same changes: composed by the first that needs it.
  struct Message {
    std::vector<EventPtr> patches;  // until composed
    std::once_flag once;
    std::shared_ptr<const std::string> text;
  };
  void leave(Reader* reader);
  std::shared_ptr<const std::string> take(Reader& reader);
  // With mu held: drops the changes every reader has been sent.
  void forgetSeen();

  const Compose compose;

  std::mutex mu;
  // Guarded by mu. `entries` is in the order of the entries' newest changes; `bySubject` keys are
  // views of the entries' own subjects.
  std::list<Entry> entries;
  std::unordered_map<std::string_view, std::list<Entry>::iterator, platform::TextHash,
                     std::equal_to<>>
      bySubject;
  Number head = 0;  // the number of the newest change
  std::vector<Reader*> readers;
  // The messages composed at `composedAt`, by the number of their oldest change, and by the
  // cursor of a reader that took one: readers due together share a cursor, and only the first of
  // them looks for its oldest change.
  Number composedAt = 0;
  std::map<Number, std::shared_ptr<Message>> composed;
  std::unordered_map<Number, std::shared_ptr<Message>> takenAt;
};

}  // namespace quorbel::httpapiv1
