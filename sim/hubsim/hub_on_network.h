// A simulated hub on the home's network, as quorbel4-hubsim runs it: a hub of any kind announced
// with mDNS the way the real one announces itself (a responder on the loopback interface, where
// the simulated hubs' addresses are), and the page's actions that concern the network:
//   {"announce": bool}      announcing, or silent as a hub that left the network
//   {"move": true}          to the first loopback address free for it: one that it can listen on
//                           and that no test or demo holds (the per-address lock files of
//                           tests/support/loopback.h, which it then holds while it is there)
//   {"move": "127.0.0.9"}   to that address
// Everything else goes to the hub. The view is the hub's with "announcing" (bool), "movedFrom"
// (the addresses it left, oldest first) and, when no responder could start, a note saying why.
//
// Thread safety: every operation may be called from any thread. Lifetime: the hub and its
// responder serve until the object is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mdns/responder.h"
#include "sim/hubsim/running_hub.h"

namespace quorbel::sim {

class HubOnNetwork final : public RunningHub {
 public:
  // Announcing from the start, unless no responder can run here.
  static std::unique_ptr<HubOnNetwork> Start(std::unique_ptr<RunningHub> hub);
  ~HubOnNetwork() override;
  HubOnNetwork(const HubOnNetwork&) = delete;
  HubOnNetwork& operator=(const HubOnNetwork&) = delete;

  // Why it cannot announce itself here (no responder could start); empty when it can.
  const std::string& CannotAnnounce() const { return silentBecause; }

  std::string Describe() const override { return hub->Describe(); }
  nlohmann::json View() const override;
  [[nodiscard]] Status Act(const nlohmann::json& action) override;
  nlohmann::json Kept() const override { return hub->Kept(); }
  platform::mdns::ServiceInstance Announcement() const override { return hub->Announcement(); }
  // Moves the hub, and what it announces with it.
  [[nodiscard]] Status MoveTo(const std::string& address) override;

 private:
  explicit HubOnNetwork(std::unique_ptr<RunningHub> hub) : hub(std::move(hub)) {}
  // Moves to the first free address; with `moving` held.
  [[nodiscard]] Status moveAnywhere();
  // With `moving` held.
  [[nodiscard]] Status moveHolding(const std::string& address, int lock);
  // Announces the hub as it is now, or nothing.
  void announce();

  // Constant after construction.
  const std::unique_ptr<RunningHub> hub;
  std::unique_ptr<platform::mdns::Responder> responder;  // null when none could start
  std::string silentBecause;                             // why none could start

  // One move at a time; views wait for one to end, so that where the hub is and where it has
  // been agree.
  mutable std::mutex moving;
  mutable std::mutex mu;
  // Guarded by mu.
  bool announcing = false;
  std::vector<std::string> movedFrom;
  int heldLock = -1;  // the lock file of the address moved to, held while the hub is there
};

}  // namespace quorbel::sim
