#include "services/mysqldb/pending_writes.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorbel::mysqldb {
namespace {

// Lengths first, so that no two keys read alike whatever bytes their parts hold.
std::string keyText(const WriteKey& key) {
  std::string text;
  for (const std::string* part : {&key.table, &key.id, &key.detail}) {
    text += std::to_string(part->size());
    text += ':';
    text += *part;
  }
  text += static_cast<char>('0' + static_cast<int>(key.rows));
  return text;
}

void moveHolds(Write& from, Write& to) {
  std::move(from.holds.begin(), from.holds.end(), std::back_inserter(to.holds));
  from.holds.clear();
}

}  // namespace

bool WriteKey::Covers(const WriteKey& other) const {
  if (table != other.table) return false;
  switch (rows) {
    case Rows::One:
      return other.rows == Rows::One && id == other.id && detail == other.detail;
    case Rows::OfID:
      return other.rows != Rows::OfIDPrefix && id == other.id;
    case Rows::OfIDPrefix:
      return other.id.starts_with(id);
  }
  return false;
}

std::string WriteKey::Describe() const {
  std::string described = table;
  for (const std::string* part : {&id, &detail}) {
    if (!part->empty()) described += " " + *part;
  }
  if (rows == Rows::OfIDPrefix) described += "*";
  return described;
}

void PendingWrites::Add(Write write) {
  if (write.key.rows == WriteKey::Rows::One) {
    if (auto same = byKey.find(keyText(write.key)); same != byKey.end()) {
      moveHolds(*same->second, write);
      erase(same->second);
    }
  } else {
    for (auto at = order.begin(); at != order.end();) {
      auto next = std::next(at);
      if (write.key.Covers(at->key)) {
        moveHolds(*at, write);
        erase(at);
      }
      at = next;
    }
  }
  std::string text = keyText(write.key);
  order.push_back(std::move(write));
  byKey[std::move(text)] = std::prev(order.end());
}

std::optional<Write> PendingWrites::TakeOldest() {
  if (order.empty()) return std::nullopt;
  Write oldest = std::move(order.front());
  byKey.erase(keyText(oldest.key));
  order.pop_front();
  return oldest;
}

void PendingWrites::PutBackOldest(Write write) {
  std::string text = keyText(write.key);
  if (auto newer = byKey.find(text); newer != byKey.end()) {
    moveHolds(write, *newer->second);
    return;
  }
  order.push_front(std::move(write));
  byKey.emplace(std::move(text), order.begin());
}

std::vector<Trail::Hold> PendingWrites::JoinWaiting(const WriteKey& key,
                                                    std::vector<Trail::Hold> holds) {
  auto waiting = byKey.find(keyText(key));
  if (waiting == byKey.end()) return holds;
  std::move(holds.begin(), holds.end(), std::back_inserter(waiting->second->holds));
  return {};
}

void PendingWrites::erase(Order::iterator at) {
  byKey.erase(keyText(at->key));
  order.erase(at);
}

}  // namespace quorbel::mysqldb
