#include "services/effectenforcer/effect_enforcer.h"

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "effects/effects.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/sun_events.h"
#include "events/trigger_events.h"
#include "services/resolver.h"
#include "support/bus_recorder.h"

namespace quorbel::effectenforcer {
namespace {

using namespace std::chrono_literals;
using device::ColorFlags;
using device::State;
using device::SupportFlags;
using testing::_;
using testing::ElementsAre;
using testing::Pair;
using Batch = std::map<std::string, State>;
using Variables = std::map<std::string, double>;

const SupportFlags kLamp = SupportFlags::Power | SupportFlags::Intensity | SupportFlags::Color;

State intensity(double value) {
  State state;
  state.Intensity = value;
  return state;
}

class EnforcerTest : public testing::Test {
 protected:
  using Time = platform::Clock::time_point;

  explicit EnforcerTest(Ticking ticking = Ticking::Manual) {
    bus.JoinPrivileged(resolver);
    Options options;
    options.ticking = ticking;
    if (ticking == Ticking::Manual) options.now = [this] { return Time(Duration(clock.load())); };
    enforcer = NewService(resolver, options);
    bus.Join(enforcer);
    bus.Join(recorder);
  }

  ~EnforcerTest() override { enforcer->Stop(); }

  void Advance(platform::Clock::duration step) { clock += Duration(step).count(); }

  void Device(const std::string& id, SupportFlags support, ColorFlags color = ColorFlags{},
              std::optional<events::KelvinRange> range = std::nullopt) {
    auto state = std::make_shared<events::HardwareState>();
    state->ID = id;
    state->InternalName = id;
    state->SupportFlags = support;
    state->ColorFlags = color;
    state->ColorKelvinRange = range;
    bus.RunEvent(std::move(state));
  }

  // Sends the assignment and waits until the enforcer has made its run.
  void Assign(const std::string& match, EffectPtr effect, std::size_t devices,
              std::optional<platform::Uuid> id = std::nullopt) {
    const std::size_t before = awaitedAssigned;
    auto assign = std::make_shared<commands::Assign>();
    assign->ID = id;
    assign->Match = match;
    assign->Effect = std::move(effect);
    bus.RunCommand(std::move(assign));
    awaitedAssigned += devices;
    ASSERT_EQ(recorder->AwaitCount<events::DeviceAssigned>(awaitedAssigned).size(),
              before + devices);
  }

  // Waits until the enforcer has handled everything sent so far and the recorder has seen all
  // it sent: an assignment with an ID that matches nothing comes back as AssignmentRemoved.
  void Settle() {
    auto probe = std::make_shared<commands::Assign>();
    probe->ID = platform::Uuid::Random();
    probe->Match = "probe:none";
    probe->Effect = std::make_shared<effects::Manual>();
    probes.insert(*probe->ID);
    bus.RunCommand(probe);
    ASSERT_TRUE(recorder->Await<events::AssignmentRemoved>(
        [&](const events::AssignmentRemoved& removed) { return removed.ID == probe->ID; }));
  }

  // The assignments removed from message `from` on, probes left out.
  std::vector<platform::Uuid> Removed(std::size_t from) {
    std::vector<platform::Uuid> removed;
    for (const auto& event : recorder->All<events::AssignmentRemoved>(from)) {
      if (!probes.contains(event->ID)) removed.push_back(event->ID);
    }
    return removed;
  }

  // One tick; the batch it sent, if any.
  std::optional<Batch> Tick() {
    Settle();
    const std::size_t from = recorder->Count();
    enforcer->Tick(bus);
    Settle();
    auto batches = recorder->All<commands::SetStateBatch>(from);
    EXPECT_LE(batches.size(), 1U) << "one batch per tick";
    if (batches.empty()) return std::nullopt;
    return batches.front()->States;
  }

  // Ticks every 50 ms for `span`; the offsets from the start at which batches went out, and
  // the batches.
  std::vector<std::pair<platform::Clock::duration, Batch>> TickFor(
      platform::Clock::duration span, platform::Clock::duration step = kTickPeriod) {
    std::vector<std::pair<platform::Clock::duration, Batch>> sent;
    for (platform::Clock::duration offset{}; offset <= span; offset += step) {
      if (auto batch = Tick()) sent.emplace_back(offset, *batch);
      Advance(step);
    }
    return sent;
  }

  EventBus bus{EventBusOptions{.showVerboseEvents = false,
                               .output = {[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
  std::shared_ptr<testsupport::BusRecorder> recorder = std::make_shared<testsupport::BusRecorder>();
  std::shared_ptr<EffectEnforcer> enforcer;
  std::atomic<Duration::rep> clock{Duration(1h).count()};
  std::size_t awaitedAssigned = 0;
  std::set<platform::Uuid> probes;
};

std::shared_ptr<effects::Manual> manual(double value) {
  auto effect = std::make_shared<effects::Manual>();
  effect->Power = true;
  effect->Intensity = value;
  return effect;
}

std::shared_ptr<effects::Solid> solid(std::int64_t animationMs, std::vector<State> states) {
  auto effect = std::make_shared<effects::Solid>();
  effect->States = std::move(states);
  effect->AnimationMS = animationMs;
  return effect;
}

TEST_F(EnforcerTest, AManualEffectGoesOutOnceAndAgainWhenADeviceIsReady) {
  for (const char* id : {"test:a", "test:b", "test:c"}) Device(id, kLamp);
  Assign("test:*", manual(0.5), 3);

  const auto created = recorder->AwaitCount<events::AssignmentCreated>(1);
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0]->Match, "test:*");
  EXPECT_TRUE(std::regex_match(
      created[0]->ID.String(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << created[0]->ID.String();
  std::vector<std::string> assigned;
  for (const auto& event : recorder->AwaitCount<events::DeviceAssigned>(3)) {
    assigned.push_back(event->DeviceID);
    EXPECT_EQ(event->AssignmentID, created[0]->ID);
  }
  EXPECT_THAT(assigned, ElementsAre("test:a", "test:b", "test:c"));

  const State expected = manual(0.5)->State(0, 1, 0);
  auto first = Tick();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre(Pair("test:a", expected), Pair("test:b", expected),
                                  Pair("test:c", expected)));
  Advance(kTickPeriod);
  EXPECT_FALSE(Tick()) << "applied once";
  Advance(10s);
  EXPECT_FALSE(Tick());

  bus.RunEvent(std::make_shared<events::DeviceReady>("test:b"));
  auto resent = Tick();
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->size(), 3U) << "the whole run again";
  bus.RunEvent(std::make_shared<events::DeviceReady>("test:unassigned"));
  EXPECT_FALSE(Tick());
}

TEST_F(EnforcerTest, ASolidStepsAtItsPaceWithoutDrifting) {
  Device("test:a", kLamp);
  Assign("test:a", solid(1000, {intensity(0.2), intensity(0.8)}), 1);
  Advance(40ms);

  // Ticks every 30 ms: each second's step lands on the first tick at or after assignment time
  // plus whole seconds (40, 1000, 2020, 3010 ms after it), never counted from the late tick.
  const auto sent = TickFor(3s, 30ms);
  std::vector<std::pair<platform::Clock::duration, double>> steps;
  for (const auto& [offset, batch] : sent)
    steps.emplace_back(offset, *batch.at("test:a").Intensity);
  EXPECT_THAT(steps,
              ElementsAre(Pair(0ms, 0.2), Pair(960ms, 0.8), Pair(1980ms, 0.2), Pair(2970ms, 0.8)));
}

TEST_F(EnforcerTest, FastEffectsStepOnEveryTick) {
  Device("test:a", kLamp);
  Assign("test:a", solid(20, {intensity(0.2), intensity(0.8)}), 1);
  const auto sent = TickFor(200ms);
  std::vector<double> steps;
  for (const auto& [offset, batch] : sent) steps.push_back(*batch.at("test:a").Intensity);
  EXPECT_THAT(steps, ElementsAre(0.2, 0.8, 0.2, 0.8, 0.2));
}

// A new assignment's first step and a state that does not animate are somebody's change, which
// drivers send first; an animation's later steps are not.
TEST_F(EnforcerTest, ANewAssignmentsFirstStepIsUrgentAndItsLaterStepsAreNot) {
  for (const char* id : {"test:a", "test:b", "test:c"}) Device(id, kLamp);
  Assign("test:{a,b}", solid(20, {intensity(0.2), intensity(0.8)}), 2);
  const auto urgentOfNextTick = [&] {
    Settle();
    const std::size_t from = recorder->Count();
    enforcer->Tick(bus);
    Settle();
    const auto batches = recorder->All<commands::SetStateBatch>(from);
    Advance(kTickPeriod);
    return batches.empty() ? std::set<std::string>{} : batches.front()->Urgent;
  };
  EXPECT_EQ(urgentOfNextTick(), (std::set<std::string>{"test:a", "test:b"}));
  EXPECT_TRUE(urgentOfNextTick().empty());
  Assign("test:c", manual(0.5), 1);
  EXPECT_EQ(urgentOfNextTick(), std::set<std::string>{"test:c"});
}

TEST_F(EnforcerTest, ALaterRunTakesDevicesAndTheEmptiedRunIsRemoved) {
  Device("test:a", kLamp);
  Device("test:b", kLamp);
  // Without blending, device 0 of 2 takes the first stop; alone it would take the last.
  auto gradient = std::make_shared<effects::Gradient>();
  gradient->States = {intensity(0.1), intensity(0.9)};
  Assign("test:*", gradient, 2);
  const auto first = recorder->AwaitCount<events::AssignmentCreated>(1).at(0)->ID;
  Tick();

  Assign("test:b", manual(0.5), 1);
  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 1U) << "the first run is not due again";
  EXPECT_EQ(batch->at("test:b"), manual(0.5)->State(0, 1, 0));

  bus.RunEvent(std::make_shared<events::DeviceReady>("test:a"));
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:a", intensity(0.1)))) << "still at position 0 of 2";

  Assign("test:a", manual(0.3), 1);
  const std::size_t from = recorder->Count();
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:a", manual(0.3)->State(0, 1, 0))));
  EXPECT_THAT(Removed(from), ElementsAre(first));

  const std::size_t later = recorder->Count();
  Tick();
  EXPECT_TRUE(Removed(later).empty()) << "removed once";
}

// What a stop does, since it does not wait for the next tick.
TEST_F(EnforcerTest, DeadRunsCanBeDroppedBeforeTheTick) {
  Device("test:a", kLamp);
  Assign("test:a", manual(0.3), 1);
  const auto first = recorder->AwaitCount<events::AssignmentCreated>(1).at(0)->ID;
  Assign("test:a", manual(0.6), 1);
  Settle();

  std::size_t from = recorder->Count();
  enforcer->DropDeadRuns(bus);
  Settle();
  EXPECT_THAT(Removed(from), ElementsAre(first));

  from = recorder->Count();
  auto batch = Tick();
  EXPECT_TRUE(Removed(from).empty()) << "removed once";
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:a", manual(0.6)->State(0, 1, 0))));
}

TEST_F(EnforcerTest, AForgottenDeviceLeavesEveryRunWithTheDevicesBehindIt) {
  for (const char* id : {"test:h", "test:h:1", "test:h:2", "test:h10:1"}) Device(id, kLamp);
  auto gradient = std::make_shared<effects::Gradient>();
  gradient->States = {intensity(0.1), intensity(0.9)};
  gradient->AnimationMS = 20;
  Assign("test:{h10,h}:1", gradient, 2);
  const auto shared = recorder->AwaitCount<events::AssignmentCreated>(1).at(0)->ID;
  Assign("test:h:2", manual(0.5), 1);
  const auto alone = recorder->AwaitCount<events::AssignmentCreated>(2).at(1)->ID;
  bus.RunEvent(std::make_shared<events::TemperatureChanged>("test:h:1", 20));
  bus.RunEvent(std::make_shared<events::TemperatureChanged>("test:h10:1", 10));
  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 3U);

  const std::size_t from = recorder->Count();
  bus.RunEvent(std::make_shared<events::DeviceForgotten>("test:h"));
  Advance(kTickPeriod);
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:h10:1", _))) << "the forgotten ones get nothing";
  EXPECT_THAT(Removed(from), ElementsAre(alone)) << "the emptied run goes";
  const auto variables = recorder->All<events::AssignmentVariables>(from);
  ASSERT_FALSE(variables.empty());
  EXPECT_EQ(variables.front()->ID, shared);
  EXPECT_EQ(variables.front()->Map.at("temperature.avg"), 10)
      << "the run left with devices no longer counts the forgotten one's readings";

  // The kept device is still at position 0 of 2 (alone it would take the last stop): the
  // forgotten one's place stays blank.
  Advance(kTickPeriod);
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:h10:1", intensity(0.1))));
}

TEST_F(EnforcerTest, AnAssignmentCarriesItsOriginToItsCreation) {
  Device("test:a", kLamp);
  auto assign = std::make_shared<commands::Assign>();
  assign->Match = "test:a";
  assign->Effect = manual(0.5);
  assign->Origin = commands::ScriptOrigin("evening");
  bus.RunCommand(assign);
  const auto created = recorder->AwaitCount<events::AssignmentCreated>(1);
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0]->Origin, "script:evening");
}

TEST_F(EnforcerTest, UnassignedDevicesLeaveTheirRunsAndGetOneEmptyState) {
  for (const char* id : {"test:a", "test:b", "test:c", "test:d"}) Device(id, kLamp);
  auto gradient = std::make_shared<effects::Gradient>();
  gradient->States = {intensity(0.1), intensity(0.9)};
  gradient->AnimationMS = 20;
  Assign("test:{a,b,c}", gradient, 3);
  const auto run = recorder->AwaitCount<events::AssignmentCreated>(1).at(0)->ID;
  ASSERT_TRUE(Tick());
  const auto unassign = [&](const char* match) {
    auto command = std::make_shared<commands::Unassign>();
    command->Match = match;
    bus.RunCommand(std::move(command));
  };

  std::size_t from = recorder->Count();
  unassign("test:{a,b,d}");  // d is under no assignment
  Settle();
  std::vector<std::pair<std::string, bool>> released;
  for (const auto& event : recorder->All<events::DeviceAssigned>(from)) {
    released.emplace_back(event->DeviceID, event->AssignmentID.has_value());
  }
  EXPECT_THAT(released, ElementsAre(Pair("test:a", false), Pair("test:b", false)));
  const auto narrowed = recorder->All<events::AssignmentNarrowed>(from);
  ASSERT_EQ(narrowed.size(), 1U);
  EXPECT_EQ(narrowed[0]->ID, run);
  EXPECT_EQ(narrowed[0]->Match, "test:c");

  // Taken again before the tick: the new run's state, not the empty one.
  Assign("test:b", manual(0.5), 1);
  Advance(kTickPeriod);
  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch,
              ElementsAre(Pair("test:a", State{}), Pair("test:b", manual(0.5)->State(0, 1, 0)),
                          Pair("test:c", intensity(0.9))))
      << "c keeps position 2 of 3";
  Advance(kTickPeriod);
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:c", _))) << "the empty state goes out once";

  // The last device leaves: the run goes, without a narrowing.
  from = recorder->Count();
  unassign("test:c");
  Advance(kTickPeriod);
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(Pair("test:c", State{})));
  EXPECT_THAT(Removed(from), ElementsAre(run));
  EXPECT_TRUE(recorder->All<events::AssignmentNarrowed>(from).empty());

  unassign("test:none");
  const auto logs = recorder->AwaitCount<events::Log>(1);
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0]->Code, "unassignment_matched_none");
  EXPECT_EQ(logs[0]->Message, "Unassignment of \"test:none\" matched no devices.");
}

TEST_F(EnforcerTest, AnAssignmentThatMatchesNothing) {
  const auto id = platform::Uuid::Random();
  auto assign = std::make_shared<commands::Assign>();
  assign->ID = id;
  assign->Match = "test:gone";
  assign->Effect = manual(1);
  bus.RunCommand(assign);
  Settle();
  EXPECT_THAT(Removed(0), ElementsAre(id));

  auto anonymous = std::make_shared<commands::Assign>(*assign);
  anonymous->ID.reset();
  bus.RunCommand(anonymous);
  const auto logs = recorder->AwaitCount<events::Log>(1);
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0]->ID, "");
  EXPECT_EQ(logs[0]->Level, "info");
  EXPECT_EQ(logs[0]->Code, "assignment_matched_none");
  EXPECT_EQ(logs[0]->Message, "Assignment to \"test:gone\" matched no devices.");
  Settle();
  EXPECT_TRUE(recorder->All<events::AssignmentCreated>().empty());
  EXPECT_FALSE(Tick());
}

TEST_F(EnforcerTest, AnAssignmentWithoutAnEffectMakesNoRun) {
  Device("test:a", kLamp);
  auto assign = std::make_shared<commands::Assign>();
  assign->Match = "test:a";
  bus.RunCommand(assign);
  const auto logs = recorder->AwaitCount<events::Log>(1);
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0]->Level, "error");
  EXPECT_FALSE(Tick());
}

TEST_F(EnforcerTest, StatesAreFittedToEachDevice) {
  Device("test:1-xy", kLamp, ColorFlags::XY);
  Device("test:2-white", kLamp, ColorFlags::K);
  Device("test:3-plug", SupportFlags::Power);
  Device("test:4-unknown", SupportFlags{});
  auto effect = manual(0.5);
  effect->Color.emplace().K = 2700;
  Assign("test:*", effect, 4);

  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at("test:1-xy").String(),
            "(on, 50.0%, " + effect->Color->ToXY()->String() + ")");
  EXPECT_EQ(batch->at("test:2-white").String(), "(on, 50.0%, k:2700)");
  EXPECT_EQ(batch->at("test:3-plug").String(), "(on)");
  EXPECT_EQ(batch->at("test:4-unknown").String(), "()");
}

TEST_F(EnforcerTest, AReportWithoutAKelvinRangeKeepsTheOneBefore) {
  Device("test:a", kLamp, ColorFlags::XY | ColorFlags::K, events::KelvinRange{2000, 6500});
  Device("test:a", kLamp, ColorFlags::XY | ColorFlags::K);
  auto effect = manual(0.5);
  effect->Color.emplace().K = 9000;
  Assign("test:a", effect, 1);
  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at("test:a").Color, effect->Color->ToXY()) << "outside the range reported first";
}

TEST_F(EnforcerTest, SensorReadingsBecomeAssignmentVariables) {
  Device("test:a", kLamp);
  Device("test:b", kLamp);
  Device("test:c", kLamp);
  Assign("test:*", manual(1), 3);
  auto variables = recorder->AwaitCount<events::AssignmentVariables>(3);
  ASSERT_EQ(variables.size(), 3U) << "one after each DeviceAssigned";
  for (const auto& event : variables) EXPECT_TRUE(event->Map.empty());

  bus.RunEvent(std::make_shared<events::TemperatureChanged>("test:a", -5));
  bus.RunEvent(std::make_shared<events::TemperatureChanged>("test:b", -3));
  bus.RunEvent(std::make_shared<events::MotionSensed>("test:c", 12));
  bus.RunEvent(std::make_shared<events::MotionSensed>("test:a", 4));
  variables = recorder->AwaitCount<events::AssignmentVariables>(7);
  ASSERT_EQ(variables.size(), 7U);
  EXPECT_EQ(variables[4]->Map,
            (Variables{{"temperature.avg", -4}, {"temperature.max", -3}, {"temperature.min", -5}}));
  EXPECT_EQ(variables[6]->Map, (Variables{{"motion.avg", 8},
                                          {"motion.max", 12},
                                          {"motion.min", 4},
                                          {"temperature.avg", -4},
                                          {"temperature.max", -3},
                                          {"temperature.min", -5}}));

  // Only the runs that hold the device recompute.
  Device("test:other", kLamp);
  Assign("test:other", manual(1), 1);
  recorder->AwaitCount<events::AssignmentVariables>(8);
  bus.RunEvent(std::make_shared<events::TemperatureChanged>("test:other", 30));
  const auto last = recorder->AwaitCount<events::AssignmentVariables>(9);
  ASSERT_EQ(last.size(), 9U);
  EXPECT_EQ(last[8]->ID, last[7]->ID);
  EXPECT_EQ(last[8]->Map.at("temperature.avg"), 30);
  Settle();
  EXPECT_EQ(recorder->All<events::AssignmentVariables>().size(), 9U);
}

TEST_F(EnforcerTest, AVariableRangeFollowsTheTemperature) {
  Device("test:sensor", SupportFlags::SensorTemperature);
  Device("test:lamp", kLamp);
  auto range = std::make_shared<effects::VRange>();
  range->States = {intensity(0.2), intensity(0.8)};
  range->Variable = "temperature.avg";
  range->Min = 20;
  range->Max = 25;
  range->Interpolate = true;
  Assign("test:*", range, 2);

  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at("test:lamp").Intensity, 0.2) << "the first state until the variable is known";
  EXPECT_FALSE(Tick());

  struct Step {
    double temperature;
    double intensity;
  } steps[] = {{30, 0.8}, {22.5, 0.5}, {10, 0.2}};
  for (const auto& step : steps) {
    bus.RunEvent(std::make_shared<events::TemperatureChanged>("test:sensor", step.temperature));
    Advance(kTickPeriod);
    batch = Tick();
    ASSERT_TRUE(batch) << step.temperature;
    EXPECT_NEAR(*batch->at("test:lamp").Intensity, step.intensity, 1e-9) << step.temperature;
    EXPECT_TRUE(batch->at("test:sensor").Empty()) << "a sensor takes no state";
  }
}

// The sun's position reaches every run as variables; the adaptive white follows it, fitted to
// each lamp: Kelvin where the lamp takes it in its range, xy on a colour lamp outside it.
TEST_F(EnforcerTest, TheSunsPositionDrivesTheAdaptiveWhiteOfEveryRun) {
  Device("test:ambiance", kLamp, ColorFlags::K, events::KelvinRange{2203, 6536});
  Device("test:colour", kLamp, ColorFlags::XY | ColorFlags::K, events::KelvinRange{2203, 6536});
  Device("test:other", kLamp, ColorFlags::XY);
  Assign("test:{ambiance,colour}", std::make_shared<effects::Adaptive>(), 2);
  Assign("test:other", manual(0.5), 1);
  auto batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at("test:ambiance").Color->K, 2200) << "the warm end until the sun is known";

  const std::size_t from = recorder->Count();
  auto sun = std::make_shared<events::SunPosition>();
  sun->Elevation = 61.9;
  sun->Daylight = 1;
  bus.RunEvent(sun);
  Advance(kTickPeriod);
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 2U) << "the manual run has nothing to follow";
  EXPECT_EQ(batch->at("test:ambiance").Color, color::Color{.K = 5500});
  EXPECT_EQ(batch->at("test:ambiance").Intensity, 1.0);
  EXPECT_EQ(batch->at("test:colour").Color, color::Color{.K = 5500});
  for (const auto& variables : recorder->All<events::AssignmentVariables>(from)) {
    EXPECT_THAT(variables->Map,
                ElementsAre(Pair("sun.daylight", 1.0), Pair("sun.elevation", 61.9)));
  }
  EXPECT_EQ(recorder->All<events::AssignmentVariables>(from).size(), 2U) << "one per run";

  // After sunset the warm end is below the colour lamp's range: it gets the matching xy.
  sun = std::make_shared<events::SunPosition>();
  sun->Elevation = -3;
  sun->Daylight = 0;
  bus.RunEvent(sun);
  Advance(kTickPeriod);
  batch = Tick();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at("test:ambiance").Color, color::Color{.K = 2200});
  EXPECT_EQ(batch->at("test:ambiance").Intensity, 0.4);
  ASSERT_TRUE(batch->at("test:colour").Color->XY);
  EXPECT_FALSE(batch->at("test:colour").Color->K);
}

// A tick on another thread may fall between an assignment's taking of devices and its announcing
// them. Whatever the timing, the bus carries the enforcer's announcements in the order of its
// changes: a run that a move emptied is announced removed only after the move.
TEST_F(EnforcerTest, RemovalsNeverOvertakeTheMovesThatEmptiedTheRun) {
  for (const char* id : {"test:a", "test:b", "test:c"}) Device(id, kLamp);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) enforcer->Tick(bus);
  });
  const char* patterns[] = {"test:a", "test:b", "test:{a,b}", "test:c", "test:{b,c}"};
  constexpr int kAssignments = 2000;
  for (int i = 0; i < kAssignments; ++i) {
    auto assign = std::make_shared<commands::Assign>();
    assign->Match = patterns[i % std::size(patterns)];
    assign->Effect = manual(i / double(kAssignments));
    bus.RunCommand(std::move(assign));
  }
  recorder->AwaitCount<events::AssignmentCreated>(kAssignments);
  Settle();
  stop = true;
  ticker.join();
  enforcer->Tick(bus);
  Settle();

  std::map<std::string, platform::Uuid> owners;
  std::set<platform::Uuid> removed;
  int overtaken = 0;
  for (const auto& message : recorder->Messages()) {
    if (auto gone = message.As<events::AssignmentRemoved>()) removed.insert(gone->ID);
    if (auto assigned = message.As<events::DeviceAssigned>()) {
      auto owner = owners.find(assigned->DeviceID);
      if (owner != owners.end() && removed.contains(owner->second)) ++overtaken;
      owners[assigned->DeviceID] = *assigned->AssignmentID;
    }
  }
  EXPECT_EQ(overtaken, 0) << "moves announced after the end of the run they left";
  std::set<platform::Uuid> owning;
  for (const auto& [device, owner] : owners) owning.insert(owner);
  std::set<platform::Uuid> live;
  for (const auto& run : recorder->All<events::AssignmentCreated>()) {
    if (!removed.contains(run->ID)) live.insert(run->ID);
  }
  EXPECT_EQ(live, owning) << "every run left holds a device and every emptied one is gone";
}

class EnforcerLoopTest : public EnforcerTest {
 protected:
  EnforcerLoopTest() : EnforcerTest(Ticking::OwnLoop) {}
};

TEST_F(EnforcerLoopTest, TheLoopSendsDueRunsOnItsOwn) {
  for (const char* id : {"test:a", "test:b", "test:c"}) Device(id, kLamp);
  Assign("test:*", manual(0.5), 3);
  auto batches = recorder->AwaitCount<commands::SetStateBatch>(1);
  ASSERT_EQ(batches.size(), 1U);
  EXPECT_EQ(batches[0]->States.size(), 3U);

  bus.RunEvent(std::make_shared<events::DeviceReady>("test:a"));
  batches = recorder->AwaitCount<commands::SetStateBatch>(2);
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[1]->States.size(), 3U);

  Device("test:d", kLamp);
  Assign("test:d", solid(20, {intensity(0.2), intensity(0.8)}), 1);
  batches = recorder->AwaitCount<commands::SetStateBatch>(6);
  ASSERT_EQ(batches.size(), 6U) << "a fast effect steps on every tick";
  EXPECT_NE(batches[4]->States.at("test:d"), batches[5]->States.at("test:d"));
}

}  // namespace
}  // namespace quorbel::effectenforcer
