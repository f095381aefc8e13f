// The effect enforcer: turns `Assign` commands into runs (an effect over the devices its pattern
// resolves to, each device owned by its newest run), and every 50 ms sends the states of the runs
// that are due, fitted to each device's capabilities, as one `SetStateBatch`. It also keeps the
// devices' sensor readings and turns them into the assignment variables ("temperature.avg",
// "motion.min", ...) that drive variable effects, beside the sun's ("sun.elevation",
// "sun.daylight"), which every run has once the sun service tells where the sun stands.
//
// Thread safety: a queued service. `HandleEvent` and `HandleCommand` run on its bus worker; the
// run loop runs on a thread of its own, started by the first assignment that matches a device.
// `mu` guards all run data and sensor readings. Lock order: `mu`, then the bus lock, then the
// resolver's lock (Resolve is called before `mu` is taken; DeviceAssigned, AssignmentRemoved and
// AssignmentVariables are sent while it is held, so that the bus carries them in the order of the
// changes they announce). Nothing takes `mu` while holding the bus lock.
//
// Lifetime: the enforcer owns its run loop; the loop ends when the context given in the options
// ends, at Stop, or in the destructor. The bus that handed over the first assignment must outlive
// the loop: stop the enforcer before destroying that bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/contracts.h"
#include "device/flags.h"
#include "device/pointer.h"
#include "events/hardware_events.h"
#include "platform/context.h"
#include "platform/periodic_timer.h"
#include "platform/uuid.h"

namespace quorbel::commands {
struct Assign;
struct Unassign;
}  // namespace quorbel::commands

namespace quorbel::events {
struct DeviceForgotten;
struct HubMoved;
}  // namespace quorbel::events

namespace quorbel::effectenforcer {

inline constexpr platform::Clock::duration kTickPeriod = std::chrono::milliseconds(50);
// Effects that step faster than this step on every tick.
inline constexpr Duration kEveryTick = std::chrono::milliseconds(100);

enum class Ticking {
  OwnLoop,  // the first assignment starts the 50 ms loop
  Manual,   // the owner calls Tick (tests, benchmarks)
};

struct Options {
  // Ends the run loop.
  platform::Context context = platform::Context::Background();
  // The time of assignments, readiness and variable changes, and of the loop's ticks.
  std::function<platform::Clock::time_point()> now = [] { return platform::Clock::now(); };
  Ticking ticking = Ticking::OwnLoop;
};

class EffectEnforcer final : public ActiveService {
 public:
  EffectEnforcer(std::shared_ptr<device::Resolver> resolver, Options options);
  EffectEnforcer(const EffectEnforcer&) = delete;
  EffectEnforcer& operator=(const EffectEnforcer&) = delete;
  ~EffectEnforcer() override;

  bool Active() const override { return true; }
  // HardwareState, DeviceAssigned, TemperatureChanged, MotionSensed, DeviceReady,
  // DeviceForgotten (which drops the forgotten devices from their runs and every reading) and
  // SunPosition (the sun's variables of every run).
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  // Assign, and Unassign (the devices leave their runs, and the next tick sends each an empty
  // state, which the drivers take as "leave it as it is").
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;

  // One step of the run loop at the options' current time: applies the due runs, drops the dead
  // ones (AssignmentRemoved) and sends the fitted states as one SetStateBatch. The loop calls it;
  // with Ticking::Manual the owner does, never concurrently with itself.
  void Tick(EventBus& bus);

  // Drops the dead runs (AssignmentRemoved) at once instead of at the next tick, for a stop that
  // does not wait for that tick. Any thread.
  void DropDeadRuns(EventBus& bus);

  // Ends the run loop and waits for it. Idempotent.
  void Stop();

 private:
  using Time = platform::Clock::time_point;
  template <typename Value>
  using DeviceMap = std::unordered_map<std::string, Value>;

  struct effectEnforcerRun {
    platform::Uuid id;
    std::string match;
    // Unscheduled when absent.
    std::optional<Time> due;
    // In resolver order; a device taken by a later run is blanked in place.
    std::vector<std::string> ids;
    EffectPtr effect;
    // The effect as a variable effect, or null.
    const VariableEffect* variableEffect = nullptr;
    bool dead = false;
    int round = 0;
    std::optional<std::map<std::string, double>> variables;

    // Blanks the device; the run dies when no device is left.
    void remove(const std::string& id);
  };

  void handleAssign(EventBus& bus, const commands::Assign& assign);
  void handleUnassign(EventBus& bus, const commands::Unassign& unassign);
  void handleHardwareState(const events::HardwareState& state);
  void handleForgotten(EventBus& bus, const events::DeviceForgotten& forgotten);
  // The moved hub's devices keep their runs, readings and capabilities under their new IDs, and
  // the runs' patterns name them so.
  void handleMoved(const events::HubMoved& moved);
  void triggerVariableEffects(EventBus& bus, const std::string& id);
  // With mu held: the run's variables from its devices' readings, sent as AssignmentVariables; a
  // variable effect is due again at `noted`.
  void computeVariables(EventBus& bus, effectEnforcerRun& run, Time noted);
  // With mu held: drops the runs that later assignments emptied, announcing each in list order.
  void dropDeadRuns(EventBus& bus);
  // With mu held: the run's state for every device it still holds, into `batch`; in `urgent` too
  // when it is somebody's change rather than an animation's step (see SetStateBatch).
  void applyRun(effectEnforcerRun& run, Time now, std::map<std::string, device::State>& batch,
                std::set<std::string>& urgent);
  // What a device's reports say it can show: one entry per device, so that fitting a state
  // looks the device up once.
  struct Capability {
    device::SupportFlags support{};
    device::ColorFlags color{};
    std::optional<events::KelvinRange> range{};

    bool operator==(const Capability&) const = default;
  };
  using Capabilities = std::shared_ptr<const DeviceMap<Capability>>;

  // Without mu held, with `fitting` set: every state fitted to its device; clears `fitting`
  // once the map is let go.
  void fitStates(Capabilities capabilities, std::map<std::string, device::State>& batch);

  // Constant after construction.
  const std::shared_ptr<device::Resolver> resolver;
  const std::function<Time()> now;
  const Ticking ticking;

  // Whether the run loop has been started; set once, by compare-and-swap.
  std::atomic<std::uint32_t> started{0};

  std::mutex mu;
  // Guarded by mu. A tick fits its states without the lock, reading the capability map it took
  // under it; while it does (`fitting`), a change installs a new copy of the map instead of
  // changing it. Otherwise nobody else holds it and changes go in place, so that a home reporting
  // many devices does not copy the whole map per report.
  std::shared_ptr<DeviceMap<Capability>> capabilities;
  bool fitting = false;
  DeviceMap<double> temperatures;
  DeviceMap<double> motions;
  // The sun's variables, the same in every run; empty until the sun service speaks.
  std::map<std::string, double> sunVariables;
  // Oldest first.
  std::vector<std::shared_ptr<effectEnforcerRun>> list;
  // The run that owns each device.
  DeviceMap<std::shared_ptr<effectEnforcerRun>> index;
  // Devices that left their runs through Unassign since the last tick, which owes each of them
  // an empty state.
  std::set<std::string> released;

  // Declared last: stopped before the members its ticks use go.
  platform::PeriodicTimer loop;
};

// The enforcer as the entry point joins it: after the resolver and the ticker.
std::shared_ptr<EffectEnforcer> NewService(std::shared_ptr<device::Resolver> resolver,
                                           Options options = {});

}  // namespace quorbel::effectenforcer
