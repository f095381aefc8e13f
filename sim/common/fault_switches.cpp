#include "sim/common/fault_switches.h"

namespace quorbel::sim {

Faults FaultSwitches::Current() const {
  std::lock_guard lock(mu);
  return faults;
}

void FaultSwitches::Update(const std::function<void(Faults&)>& change) {
  {
    std::lock_guard lock(mu);
    change(faults);
  }
  changed.notify_all();
}

void FaultSwitches::Reset() {
  Update([](Faults& all) { all = Faults(); });
}

bool FaultSwitches::RefusesConnections() const {
  std::lock_guard lock(mu);
  return faults.refuseConnections;
}

bool FaultSwitches::inScope(const Faults& faults, std::string_view method,
                            std::string_view target) {
  return !faults.appliesTo || faults.appliesTo(method, target);
}

Faults FaultSwitches::For(std::string_view method, std::string_view target) const {
  std::lock_guard lock(mu);
  if (inScope(faults, method, target)) return faults;
  Faults outOfScope;
  outOfScope.refuseConnections = faults.refuseConnections;
  return outOfScope;
}

bool FaultSwitches::WaitBeforeAnswer(std::string_view method, std::string_view target,
                                     const platform::Context& stop) const {
  // Registered before the lock is taken: the callback takes it, and runs at once when `stop`
  // has already ended.
  const platform::CancelRegistration wake = stop.OnCancel([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  Faults::Duration latency{};
  {
    std::unique_lock lock(mu);
    changed.wait(lock,
                 [&] { return stop.Done() || !(faults.stall && inScope(faults, method, target)); });
    if (stop.Done()) return false;
    if (inScope(faults, method, target)) latency = faults.latency;
  }
  return latency == Faults::Duration::zero() || !stop.WaitFor(latency);
}

}  // namespace quorbel::sim
