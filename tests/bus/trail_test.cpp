#include "bus/trail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "bus/event_bus.h"
#include "support/wait_until.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr auto kTrailWait = 30s;

struct Step final : Event {
  explicit Step(std::string name) : name(std::move(name)) {}
  std::string EventDescription() const override { return "Step(" + name + ")"; }
  const std::string name;
};

struct Go final : Command {
  std::string CommandDescription() const override { return "Go()"; }
};

// Turns Go into Step(made); sends Step(gathered) when its queue is drained after a Go.
class Relay final : public ActiveService {
 public:
  bool Active() const override { return true; }
  void HandleEvent(EventBus*, const EventPtr&) override {}
  void HandleCommand(EventBus* bus, const CommandPtr& command) override {
    if (!As<Go>(command)) return;
    bus->RunEvent(std::make_shared<Step>("made"));
    gathering = true;
  }
  void QueueDrained(EventBus* bus) override {
    if (std::exchange(gathering, false)) bus->RunEvent(std::make_shared<Step>("gathered"));
  }

 private:
  bool gathering = false;  // worker only
};

// Takes Step(made) along to later work, as a service with a thread of its own would; records
// every step it sees.
class Keeper final : public Service {
 public:
  bool Active() const override { return true; }
  void HandleEvent(EventBus*, const EventPtr& event) override {
    const auto* step = As<Step>(event);
    if (step == nullptr) return;
    std::lock_guard lock(mu);
    seen.push_back(step->name);
    if (step->name == "made") carried = CarriedTrails::Here("the keeper's later work");
    changed.notify_all();
  }

  bool WaitToSee(const std::string& name) {
    std::unique_lock lock(mu);
    return changed.wait_for(
        lock, kTrailWait, [&] { return std::find(seen.begin(), seen.end(), name) != seen.end(); });
  }
  // Does the later work, which sends one more step.
  void Finish(EventBus& bus) {
    std::optional<CarriedTrails> work;
    {
      std::lock_guard lock(mu);
      work = std::move(carried);
    }
    work->Resume([&] { bus.RunEvent(std::make_shared<Step>("late")); });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> seen;         // guarded by mu
  std::optional<CarriedTrails> carried;  // guarded by mu
};

struct DoneFlag {
  void Set() {
    std::lock_guard lock(mu);
    ++times;
    changed.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kTrailWait, [&] { return times > 0; });
  }
  int Times() {
    std::lock_guard lock(mu);
    return times;
  }
  std::mutex mu;
  std::condition_variable changed;
  int times = 0;
};

TEST(Trail, FollowsACommandThroughWhatItSetsGoingUntilTheLastOfItIsDone) {
  EventBus bus;
  auto relay = std::make_shared<Relay>();
  auto keeper = std::make_shared<Keeper>();
  bus.Join(relay);
  bus.Join(keeper);

  auto trail = std::make_shared<Trail>();
  DoneFlag done;
  bus.RunCommand(std::make_shared<Go>(), trail);
  trail->OnDone([&] { done.Set(); });
  ASSERT_TRUE(keeper->WaitToSee("gathered"));
  // A message sent apart from the trail is not its work.
  bus.RunEvent(std::make_shared<Step>("apart"));
  ASSERT_TRUE(keeper->WaitToSee("apart"));
  // The relay lets go of the command once it has sent what it gathered.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return trail->Pending() == std::vector<std::string>{"the keeper's later work"};
  })) << testing::PrintToString(trail->Pending());
  EXPECT_EQ(done.Times(), 0);

  keeper->Finish(bus);
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(keeper->WaitToSee("late"));
  EXPECT_THAT(trail->Pending(), IsEmpty());
  EXPECT_THAT(trail->Failures(), IsEmpty());
  EXPECT_EQ(done.Times(), 1);
}

TEST(Trail, WorkGivenUpIsAFailureAndDoneComesOnceNothingHolds) {
  auto trail = std::make_shared<Trail>();
  DoneFlag done;
  Trail::Hold stored = trail->Take("a write");
  std::optional<Trail::Hold> dropped = trail->Take("a message");
  Trail::Hold refused = trail->Take("another write");
  Trail::Hold copy = refused;
  trail->OnDone([&] { done.Set(); });
  EXPECT_THAT(trail->Pending(), ElementsAre("a write", "a message", "another write"));

  stored.Done();
  stored.Failed("too late to count");
  dropped.reset();
  EXPECT_EQ(done.Times(), 0);
  // A copy holds the same piece of work: ending it ends the original's.
  copy.Failed("refused by the database");
  EXPECT_EQ(done.Times(), 1);
  EXPECT_THAT(trail->Failures(),
              ElementsAre("a message: given up", "another write: refused by the database"));

  // A trail with nothing left is done at once.
  auto idle = std::make_shared<Trail>();
  DoneFlag at;
  idle->OnDone([&] { at.Set(); });
  EXPECT_EQ(at.Times(), 1);
}

TEST(Trail, PendingWorkCountsRepeats) {
  auto trail = std::make_shared<Trail>();
  auto a = trail->Take("Go() for uistate.Service");
  auto b = trail->Take("Go() for uistate.Service");
  auto c = trail->Take("database: script s");
  EXPECT_THAT(trail->Pending(), ElementsAre("2 × Go() for uistate.Service", "database: script s"));
}

}  // namespace
}  // namespace quorbel
