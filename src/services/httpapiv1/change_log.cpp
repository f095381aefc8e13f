/*
 * Keeps one numbered entry per changed subject and serves each reader the patches newer than its
 * cursor. Note numbers changes, moves their entries to the end of the list and wakes sleeping
 * readers; Take composes or reuses a message and moves the cursor to the head. Entries go once
 * every cursor has passed them.
 */
#include "services/httpapiv1/change_log.h"

#include <algorithm>

namespace quorbel::httpapiv1 {

ChangeLog::Reader::~Reader() { log.leave(this); }

// The comparison and the sleeping flag share one lock, so a change noted in between cannot be
// missed.
bool ChangeLog::Reader::Waiting() {
  std::lock_guard lock(log.mu);
  if (seen < log.head) return true;
  sleeping = true;
  return false;
}

std::shared_ptr<const std::string> ChangeLog::Reader::Take() { return log.take(*this); }

std::shared_ptr<const std::string> ChangeLog::Reader::Nothing() {
  return std::make_shared<const std::string>(log.compose({}));
}

std::shared_ptr<ChangeLog::Reader> ChangeLog::Join(std::function<void()> wake) {
  std::shared_ptr<Reader> reader(
      new Reader(*this, std::make_shared<const std::function<void()>>(std::move(wake))));
  std::lock_guard lock(mu);
  reader->seen = head;
  readers.push_back(reader.get());
  return reader;
}

bool ChangeLog::HasReaders() {
  std::lock_guard lock(mu);
  return !readers.empty();
}

std::size_t ChangeLog::Size() {
  std::lock_guard lock(mu);
  return entries.size();
}

void ChangeLog::leave(Reader* reader) {
  std::lock_guard lock(mu);
  std::erase(readers, reader);
  forgetSeen();
}

void ChangeLog::Note(std::vector<Change> changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<const std::function<void()>>> woken;
  {
    std::lock_guard lock(mu);
    for (Change& change : changes) {
      ++head;
      if (auto found = bySubject.find(change.subject); found != bySubject.end()) {
        // The entry's older change is moot: only the newest one is ever sent.
        auto entry = found->second;
        entry->number = head;
        entry->patch = std::move(change.patch);
        // Splicing moves the node without copying it, so the stored iterator and the key that
        // views its subject stay valid.
        entries.splice(entries.end(), entries, entry);
        continue;
      }
      Entry& entry =
          entries.emplace_back(Entry{std::move(change.subject), head, std::move(change.patch)});
      // Keyed by the subject inside the list node, since the one in the change has been moved
      // from.
      bySubject.emplace(entry.subject, std::prev(entries.end()));
    }
    for (Reader* reader : readers) {
      if (!reader->sleeping) continue;
      reader->sleeping = false;
      woken.push_back(reader->wake);
    }
    forgetSeen();
  }
  // Held by copy: a reader may go meanwhile, and its wake-up must not call into it.
  for (const auto& wake : woken) (*wake)();
}

void ChangeLog::forgetSeen() {
  // Without readers this stays at the head, so the whole list is dropped.
  Number seenByAll = head;
  for (const Reader* reader : readers) seenByAll = std::min(seenByAll, reader->seen);
  while (!entries.empty() && entries.front().number <= seenByAll) {
    // The index goes first: its key views the subject that pop_front destroys.
    bySubject.erase(entries.front().subject);
    entries.pop_front();
  }
}

std::shared_ptr<const std::string> ChangeLog::take(Reader& reader) {
  std::shared_ptr<Message> message;
  {
    std::lock_guard lock(mu);
    if (composedAt != head) {
      composed.clear();
      takenAt.clear();
      composedAt = head;
    }
    auto& taken = takenAt[reader.seen];
    if (!taken) {
      // The changes after the reader's cursor are the newest ones, at the end of the list.
      auto oldest = entries.end();
      while (oldest != entries.begin() && std::prev(oldest)->number > reader.seen) --oldest;
      const Number first = oldest == entries.end() ? head + 1 : oldest->number;
      // With entries 5 and 7 left, cursors 3 and 4 both find 5 as their oldest change and share
      // one message.
      auto& shared = composed[first];
      if (!shared) {
        shared = std::make_shared<Message>();
        for (auto entry = oldest; entry != entries.end(); ++entry) {
          shared->patches.push_back(entry->patch);
        }
      }
      taken = shared;
    }
    message = taken;
    reader.seen = head;
    forgetSeen();
  }
  // Composing happens outside the lock; other readers of this message wait here until its text is
  // set.
  std::call_once(message->once, [&] {
    message->text = std::make_shared<const std::string>(compose(message->patches));
    message->patches = {};
  });
  return message->text;
}

}  // namespace quorbel::httpapiv1
