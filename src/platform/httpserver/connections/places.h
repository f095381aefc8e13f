// The places a server keeps for its connections, and which connection gives its place up when
// they run short. HTTP connections (streamed answers included) have one cap, WebSocket sessions
// one of their own. A connection that waits for a request (its first, or the next on a kept-alive
// connection, or a TLS handshake) is idle: when every place is taken, the one idle longest is
// closed to admit a new client, and idle connections never hold the last sixteenth of the places,
// so that a new client finds one at once. An idle connection whose client has sent something that
// the server has not read yet is on its way to being busy and keeps its place. Only when every
// place is busy is a new client refused.
//
// Thread-safety: every operation may be called from any thread. The close function of an idle
// connection runs on the thread that takes its place, with no lock held: it should only post the
// close to its connection. Lifetime: shared by the server and every slot, which gives its place
// back when it goes.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace quorbel::platform::httpserver::connections {

class Places;

// One connection's place, held by whatever serves the connection and handed on by moving it.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) noexcept = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // From now on the connection (whose socket is `socket`) waits for a request: its place may go to
  // a new client, and then `close` runs.
  void Idle(int socket, std::function<void()> close);
  // A request (or handshake) came: the place is the connection's own again. False when the place
  // went to a new client meanwhile; the connection is then being closed.
  bool Busy();
  // The connection becomes a WebSocket session, counted against the sessions' own cap and no
  // longer against the connections'; false when the sessions' cap is reached.
  bool BecomeWebSocket();

 private:
  friend class Places;
  struct state;
  explicit ConnectionSlot(std::shared_ptr<state> held) : held(std::move(held)) {}

  std::shared_ptr<state> held;
};

class Places : public std::enable_shared_from_this<Places> {
 public:
  // None: no cap.
  struct Limits {
    std::optional<std::size_t> connections;
    std::optional<std::size_t> webSockets;
  };
  explicit Places(Limits limits);

  // A place for a new connection: a free one, or that of the connection idle longest, which is
  // closed; none when every place is busy.
  std::optional<ConnectionSlot> Admit();
  // The connections served right now, WebSocket sessions included.
  std::size_t Open() const;

 private:
  friend class ConnectionSlot;
  struct idle {
    ConnectionSlot::state* slot;
    int socket;
    std::function<void()> close;
  };
  // With mu held: takes the place of the connection idle longest whose client has sent nothing
  // unread; its close function, to run once mu is released, or none when every idle one has.
  std::function<void()> takeOldestIdle();

  // Constant after construction.
  const Limits limits;
  const std::size_t mostIdle;  // of connections; none when they have no cap

  mutable std::mutex mu;
  // Guarded by mu.
  std::size_t connections = 0;
  std::size_t webSockets = 0;
  std::list<idle> idleOnes;  // longest idle first
};

}  // namespace quorbel::platform::httpserver::connections
