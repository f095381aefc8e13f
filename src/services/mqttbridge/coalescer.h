// Which retained messages are due: a key (a device, a hub) that changed is due at once when its
// last message went out at least `interval` ago, and otherwise when that interval is over, with
// whatever it then says; changes in between come to one message, the newest. A key stays due
// until a message for it went out (`Sent`) or it turned out to say what was last sent
// (`Unchanged`), so a message the broker could not take now goes at the next chance.
//
// A plain value for one owner: not thread-safe; the bridge holds it under its lock. Its size is
// one entry per key ever marked, until `Forget`.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorbel::mqttbridge {

class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Coalescer(Clock::duration interval) : interval(interval) {}

  void Changed(const std::string& key);
  // The changed keys whose interval is over at `now`, in key order.
  std::vector<std::string> Due(Clock::time_point now) const;
  // Whether `payload` is what went out for the key last.
  bool SameAsSent(const std::string& key, const std::string& payload) const;
  void Sent(const std::string& key, std::string payload, Clock::time_point now);
  void Unchanged(const std::string& key);
  // The key goes (the device was forgotten).
  void Forget(const std::string& key);
  // Everything is due again and nothing counts as sent (a new session with a broker that may
  // have lost what it kept).
  void ResendAll();

 private:
  struct Entry {
    std::string sent;  // the last payload that went out; empty when none
    Clock::time_point sentAt{};
  };

  const Clock::duration interval;
  std::map<std::string, Entry> entries;
  std::set<std::string> changed;
};

}  // namespace quorbel::mqttbridge
