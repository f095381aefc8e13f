// The writes that wait for the database, oldest first, with at most one per stored row: a newer
// write of the same row replaces the waiting one, and a write over a range of rows (the rows of
// one device, or of the devices whose IDs begin with a prefix) takes the waiting writes inside
// its range with it. Every write stores its rows whole (REPLACE, DELETE, an insert that ignores
// duplicates), so doing only the newest of each row, in the order the newest came, leaves the
// tables as doing them all would.
//
// The trails a write holds (bus/trail.h) go with the rows: a waiting write that a newer one takes
// with it, or that is dropped when put back, hands its holds to the newer one, which stores their
// rows too.
//
// A plain value: not thread-safe; its owner locks.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/trail.h"
#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::mysqldb {

// The rows a write stores.
struct WriteKey {
  enum class Rows { One, OfID, OfIDPrefix };

  std::string table;
  Rows rows = Rows::One;
  std::string id;      // the row's key, the device ID, or the prefix of device IDs
  std::string detail;  // the rest of a row's key (alias, kind, variable name), if the table has one

  // Whether a write of these rows makes a waiting write of `other` moot.
  bool Covers(const WriteKey& other) const;
  // "script_variable global k": the rows, as a trail's pending work names them.
  std::string Describe() const;
};

struct Write {
  WriteKey key;
  // Runs the statements under the context; the database error as it comes.
  std::function<Status(const platform::Context&)> run;
  platform::Clock::duration timeout{};  // of one attempt
  // The error Log when the database refuses the write: its code and the prefix of its message.
  std::string failureCode;
  std::string failurePrefix;
  // Runs when the write is given up without being stored (refused or dropped); may be empty.
  std::function<void()> notStored;
  // Of the trails whose work the write is: done once it is stored.
  std::vector<Trail::Hold> holds;
};

class PendingWrites {
 public:
  // Appends `write` as the newest, replacing the waiting writes it covers.
  void Add(Write write);
  // Takes off the oldest; nothing when none waits.
  std::optional<Write> TakeOldest();
  // Puts a taken write back as the oldest, to try again; dropped (its holds going to the newer
  // one) when a newer write of the same rows came meanwhile.
  void PutBackOldest(Write write);
  // Hands `holds` to the waiting write of exactly these rows; gives them back when none waits.
  std::vector<Trail::Hold> JoinWaiting(const WriteKey& key, std::vector<Trail::Hold> holds);

  std::size_t Size() const { return order.size(); }
  bool Empty() const { return order.empty(); }

 private:
  using Order = std::list<Write>;
  void erase(Order::iterator at);

  Order order;
  // By the text of each waiting write's key.
  std::unordered_map<std::string, Order::iterator> byKey;
};

}  // namespace quorbel::mysqldb
