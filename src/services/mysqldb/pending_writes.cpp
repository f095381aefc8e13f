#include "services/mysqldb/pending_writes.h"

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

void PendingWrites::Add(Write write) {
  if (write.key.rows == WriteKey::Rows::One) {
    if (auto same = byKey.find(keyText(write.key)); same != byKey.end()) erase(same->second);
  } else {
    for (auto at = order.begin(); at != order.end();) {
      auto next = std::next(at);
      if (write.key.Covers(at->key)) erase(at);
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
  if (byKey.contains(text)) return;
  order.push_front(std::move(write));
  byKey.emplace(std::move(text), order.begin());
}

void PendingWrites::erase(Order::iterator at) {
  byKey.erase(keyText(at->key));
  order.erase(at);
}

}  // namespace quorbel::mysqldb
