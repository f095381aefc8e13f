#include "platform/httpserver/connections/places.h"

#include <sys/ioctl.h>

namespace quorbel::platform::httpserver::connections {

struct ConnectionSlot::state {
  explicit state(std::shared_ptr<Places> places) : places(std::move(places)) {}
  ~state();

  const std::shared_ptr<Places> places;
  // Guarded by places->mu.
  bool webSocket = false;
  bool lost = false;  // its place went to another connection, or was freed for new ones
  std::optional<std::list<Places::idle>::iterator> idleAt;
};

ConnectionSlot::state::~state() {
  std::lock_guard lock(places->mu);
  if (idleAt) places->idleOnes.erase(*idleAt);
  if (lost) return;
  if (webSocket) {
    --places->webSockets;
  } else {
    --places->connections;
  }
}

void ConnectionSlot::Idle(int socket, std::function<void()> close) {
  Places& places = *held->places;
  std::function<void()> closeOldest;
  {
    std::lock_guard lock(places.mu);
    if (held->lost || held->idleAt) return;
    places.idleOnes.push_back({held.get(), socket, std::move(close)});
    held->idleAt = std::prev(places.idleOnes.end());
    if (places.limits.connections && places.idleOnes.size() > places.mostIdle) {
      // The oldest gives its place back, so that a reserve stays free for new clients.
      closeOldest = places.takeOldestIdle();
      if (closeOldest) --places.connections;
    }
  }
  if (closeOldest) closeOldest();
}

bool ConnectionSlot::Busy() {
  Places& places = *held->places;
  std::lock_guard lock(places.mu);
  if (held->lost) return false;
  if (held->idleAt) {
    places.idleOnes.erase(*held->idleAt);
    held->idleAt.reset();
  }
  return true;
}

bool ConnectionSlot::BecomeWebSocket() {
  Places& places = *held->places;
  std::lock_guard lock(places.mu);
  if (held->lost) return false;
  if (places.limits.webSockets && places.webSockets >= *places.limits.webSockets) return false;
  ++places.webSockets;
  --places.connections;
  held->webSocket = true;
  return true;
}

Places::Places(Limits limits)
    : limits(limits),
      // A sixteenth of the places stays free of idle connections: 64 of 1024.
      mostIdle(limits.connections ? *limits.connections - *limits.connections / 16 : 0) {}

std::optional<ConnectionSlot> Places::Admit() {
  std::function<void()> closeOldest;
  {
    std::lock_guard lock(mu);
    if (!limits.connections || connections < *limits.connections) {
      ++connections;
    } else {
      closeOldest = takeOldestIdle();  // its place passes on as it is
      if (!closeOldest) return std::nullopt;
    }
  }
  if (closeOldest) closeOldest();
  return ConnectionSlot(std::make_shared<ConnectionSlot::state>(shared_from_this()));
}

std::size_t Places::Open() const {
  std::lock_guard lock(mu);
  return connections + webSockets;
}

std::function<void()> Places::takeOldestIdle() {
  for (auto candidate = idleOnes.begin(); candidate != idleOnes.end(); ++candidate) {
    // The socket stays open while its connection is listed, but for a moment while it closes:
    // a number that meanwhile belongs to another socket only makes the choice a worse one.
    int unread = 0;
    if (ioctl(candidate->socket, FIONREAD, &unread) == 0 && unread > 0) continue;
    idle taken = std::move(*candidate);
    idleOnes.erase(candidate);
    taken.slot->idleAt.reset();
    taken.slot->lost = true;
    return std::move(taken.close);
  }
  return {};
}

}  // namespace quorbel::platform::httpserver::connections
