#include "services/mqttbridge/coalescer.h"

namespace quorbel::mqttbridge {

void Coalescer::Changed(const std::string& key) {
  entries.try_emplace(key);
  changed.insert(key);
}

std::vector<std::string> Coalescer::Due(Clock::time_point now) const {
  std::vector<std::string> due;
  for (const std::string& key : changed) {
    const Entry& entry = entries.at(key);
    if (entry.sent.empty() || now - entry.sentAt >= interval) due.push_back(key);
  }
  return due;
}

bool Coalescer::SameAsSent(const std::string& key, const std::string& payload) const {
  const auto found = entries.find(key);
  return found != entries.end() && !found->second.sent.empty() && found->second.sent == payload;
}

void Coalescer::Sent(const std::string& key, std::string payload, Clock::time_point now) {
  Entry& entry = entries[key];
  entry.sent = std::move(payload);
  entry.sentAt = now;
  changed.erase(key);
}

void Coalescer::Unchanged(const std::string& key) { changed.erase(key); }

void Coalescer::Forget(const std::string& key) {
  entries.erase(key);
  changed.erase(key);
}

void Coalescer::ResendAll() {
  for (auto& [key, entry] : entries) {
    entry.sent.clear();
    changed.insert(key);
  }
}

}  // namespace quorbel::mqttbridge
