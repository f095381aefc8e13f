#include "services/resolver.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "support/bus_recorder.h"

namespace quorbel::services {
namespace {

using Strings = std::vector<std::string>;

// A home on a real bus with the resolver joined as its privileged service and a recorder after it.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    bus.JoinPrivileged(resolver);
    recorder = testsupport::BusRecorder::Join(bus);
  }

  void hardware(const std::string& id, const std::string& name) {
    auto state = std::make_shared<events::HardwareState>();
    state->ID = id;
    state->InternalName = name;
    bus.RunEvent(state);
  }

  Strings ids(const std::string& pattern) {
    Strings found;
    for (const auto& pointer : resolver->Resolve(pattern)) found.push_back(pointer.ID);
    return found;
  }

  // Runs the command, then a marker alias on a device of its own, and returns the alias events
  // that came before the marker's: the command's events, or proof that it emitted none. Every
  // command goes through here, so no alias event is still on its way when the bus goes.
  Strings eventsOf(CommandPtr command) {
    const std::string marker = "quorbel:marker:" + std::to_string(++markers);
    bus.RunCommand(std::move(command));
    bus.RunCommand(std::make_shared<commands::AddAlias>("marker:1", marker));
    const std::size_t from = read;
    if (!recorder->AwaitNext<events::AliasAdded>(read, [&](const events::AliasAdded& added) {
          return added.ID == "marker:1" && added.Alias == marker;
        })) {
      return {};
    }
    Strings lines;
    for (const auto& message : recorder->Messages(from, read - 1)) {
      if (auto added = message.As<events::AliasAdded>())
        lines.push_back("+" + added->ID + " " + added->Alias);
      if (auto removed = message.As<events::AliasRemoved>())
        lines.push_back("-" + removed->ID + " " + removed->Alias);
    }
    return lines;
  }

  std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();
  EventBus bus{EventBusOptions{.showVerboseEvents = false, .output = {[](auto) {}, [](auto) {}}}};
  std::shared_ptr<testsupport::BusRecorder> recorder;
  std::size_t read = 0;  // the recorder's position after the last command's events
  int markers = 0;
};

TEST_F(ResolverTest, OrdersNamedDevicesByNameThenUnnamedByID) {
  hardware("marker:1", "");
  hardware("tradfri:g:9", "");
  hardware("hue:b:3", "Lamp");
  hardware("hue:b:1", "");
  // Appended unnamed pointers stay last until a name change sorts the list.
  EXPECT_EQ(ids("**"), (Strings{"hue:b:3", "marker:1", "tradfri:g:9", "hue:b:1"}));
  hardware("hue:b:4", "Desk");
  hardware("hue:b:2", "Desk");
  EXPECT_EQ(ids("**"),
            (Strings{"hue:b:2", "hue:b:4", "hue:b:3", "hue:b:1", "marker:1", "tradfri:g:9"}));

  // A reported name never replaces one already set, and learning a name emits nothing.
  hardware("hue:b:3", "Renamed");
  EXPECT_EQ(resolver->GetByID("hue:b:3")->Aliases, Strings{"quorbel:name:Lamp"});
  EXPECT_EQ(eventsOf(std::make_shared<commands::AddAlias>("nothing", "quorbel:x")), Strings{});

  EXPECT_EQ(eventsOf(std::make_shared<commands::AddAlias>("hue:b:1", "quorbel:name:Aaa")),
            Strings{"+hue:b:1 quorbel:name:Aaa"});
  EXPECT_EQ(ids("hue:**"), (Strings{"hue:b:1", "hue:b:2", "hue:b:4", "hue:b:3"}));
  EXPECT_EQ(eventsOf(std::make_shared<commands::AddAlias>("hue:b:3", "quorbel:name:0")),
            (Strings{"+hue:b:3 quorbel:name:0", "-hue:b:3 quorbel:name:Lamp"}));
  EXPECT_EQ(ids("hue:**").front(), "hue:b:3");
  EXPECT_FALSE(resolver->GetByID("hue:b:9").has_value());
}

TEST_F(ResolverTest, AliasCommandsEmitWhatChangedInListOrder) {
  hardware("marker:1", "");
  hardware("hue:b:3", "");
  hardware("hue:b:1", "");
  hardware("hue:b:2", "Lamp");
  struct Case {
    const char* name;
    CommandPtr command;
    Strings events;
  };
  const std::vector<Case> cases = {
      {"one device first",
       std::make_shared<commands::AddAlias>("hue:b:1", "quorbel:room:Hall"),
       {"+hue:b:1 quorbel:room:Hall"}},
      {"skips a device that holds it",
       std::make_shared<commands::AddAlias>("hue:b:*", "quorbel:room:Hall"),
       {"+hue:b:2 quorbel:room:Hall", "+hue:b:3 quorbel:room:Hall"}},
      {"matches aliases",
       std::make_shared<commands::AddAlias>("quorbel:name:Lamp", "quorbel:tag:x"),
       {"+hue:b:2 quorbel:tag:x"}},
      {"displaces the exclusive one",
       std::make_shared<commands::AddAlias>("hue:b:3", "quorbel:room:Attic"),
       {"+hue:b:3 quorbel:room:Attic", "-hue:b:3 quorbel:room:Hall"}},
      {"needs the prefix", std::make_shared<commands::AddAlias>("hue:**", "lamp"), {}},
      {"star stops at colons", std::make_shared<commands::AddAlias>("hue:*", "quorbel:tag:y"), {}},
      {"bad pattern", std::make_shared<commands::AddAlias>("hue:[", "quorbel:tag:y"), {}},
      {"empty pattern", std::make_shared<commands::AddAlias>("", "quorbel:tag:y"), {}},
      {"name cannot be removed",
       std::make_shared<commands::RemoveAlias>("hue:**", "quorbel:name:Lamp"),
       {}},
      {"absent alias", std::make_shared<commands::RemoveAlias>("hue:**", "quorbel:tag:none"), {}},
      {"removes where held",
       std::make_shared<commands::RemoveAlias>("**", "quorbel:room:Hall"),
       {"-hue:b:2 quorbel:room:Hall", "-hue:b:1 quorbel:room:Hall"}},
  };
  for (const auto& [name, command, expected] : cases) {
    EXPECT_EQ(eventsOf(command), expected) << name;
  }
}

TEST_F(ResolverTest, ForgettingDropsTheDeviceAndTheDevicesBehindIt) {
  hardware("marker:1", "");
  hardware("hue:b", "Bridge");
  hardware("hue:b:1", "Lamp");
  hardware("hue:b10:1", "Lamp");
  eventsOf(std::make_shared<commands::AddAlias>("hue:b*:1", "quorbel:room:Hall"));
  eventsOf(std::make_shared<commands::AddAlias>("hue:b:1", "quorbel:name:Reading"));
  hardware("hue:bx", "");
  hardware("hue:b:2", "");  // both in the unsorted tail
  ASSERT_EQ(ids("**"), (Strings{"hue:b", "hue:b10:1", "hue:b:1", "marker:1", "hue:bx", "hue:b:2"}));

  bus.RunEvent(std::make_shared<events::DeviceForgotten>("hue:b"));
  EXPECT_EQ(ids("**"), (Strings{"hue:b10:1", "marker:1", "hue:bx"}));
  EXPECT_EQ(ids("quorbel:room:Hall"), Strings{"hue:b10:1"});
  EXPECT_EQ(eventsOf(std::make_shared<commands::AddAlias>("hue:b:*", "quorbel:tag:x")), Strings{});
  EXPECT_FALSE(resolver->GetByID("hue:b:2").has_value());

  // Reported again, a device is a new one: the hardware's name, none of the old aliases. The
  // order stays what a full sort gives.
  hardware("hue:b:1", "Lamp");
  hardware("hue:a", "");
  EXPECT_EQ(resolver->GetByID("hue:b:1")->Aliases, Strings{"quorbel:name:Lamp"});
  EXPECT_EQ(ids("**"), (Strings{"hue:b10:1", "hue:b:1", "hue:bx", "marker:1", "hue:a"}));
  eventsOf(std::make_shared<commands::AddAlias>("hue:a", "quorbel:name:A"));
  EXPECT_EQ(ids("**"), (Strings{"hue:a", "hue:b10:1", "hue:b:1", "hue:bx", "marker:1"}));
}

// Holds the first event that reaches it until released, so that alias events pile up behind it
// in the resolver's emitter.
class Gate final : public ActiveService {
 public:
  bool Active() const override { return true; }
  void HandleCommand(EventBus*, const CommandPtr&) override {}
  void HandleEvent(EventBus*, const EventPtr& event) override {
    std::unique_lock lock(mu);
    if (const auto* added = As<events::AliasAdded>(event)) seen.push_back(added->ID);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return held; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  bool held = false;  // guarded by mu
  bool open = false;  // guarded by mu
  Strings seen;       // guarded by mu
};

TEST_F(ResolverTest, AliasEventsOfForgottenDevicesThatWereNotSentYetAreDropped) {
  hardware("marker:1", "");
  hardware("hue:b:1", "");
  hardware("hue:b:2", "");
  hardware("hue:c:1", "");
  auto gate = std::make_shared<Gate>();
  EventBus gated{EventBusOptions{.showVerboseEvents = false, .output = {[](auto) {}, [](auto) {}}}};
  gated.JoinPrivileged(gate);
  resolver->HandleCommand(&gated, std::make_shared<commands::AddAlias>("hue:b:1", "quorbel:tag:a"));
  gate->WaitUntilHeld();
  resolver->HandleCommand(&gated, std::make_shared<commands::AddAlias>("hue:*:*", "quorbel:tag:b"));
  resolver->HandleEvent(nullptr, std::make_shared<events::DeviceForgotten>("hue:b"));
  resolver->HandleCommand(&gated, std::make_shared<commands::AddAlias>("hue:c:1", "quorbel:tag:c"));
  gate->Open();
  // The emitter sends batch after batch: once the marker's event is through, so is every
  // batch for the gated bus, which may then go.
  eventsOf(std::make_shared<commands::AddAlias>("nothing", "quorbel:tag:x"));
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->seen, (Strings{"hue:b:1", "hue:c:1", "hue:c:1"}))
      << "what was on its way when the device went, and nothing for it after";
}

TEST_F(ResolverTest, ResolvedCopiesAreSnapshots) {
  hardware("marker:1", "");
  hardware("hue:b:1", "Lamp");
  eventsOf(std::make_shared<commands::AddAlias>("hue:b:1", "quorbel:room:Hall"));
  const auto before = resolver->Resolve("quorbel:room:Hall");
  ASSERT_EQ(before.size(), 1u);
  eventsOf(std::make_shared<commands::RemoveAlias>("hue:b:1", "quorbel:room:Hall"));
  eventsOf(std::make_shared<commands::AddAlias>("hue:b:1", "quorbel:name:Other"));
  EXPECT_EQ(before[0].Aliases, (Strings{"quorbel:name:Lamp", "quorbel:room:Hall"}));
  EXPECT_EQ(ids("quorbel:room:Hall"), Strings{});
  EXPECT_EQ(ids(""), Strings{});
}

TEST_F(ResolverTest, PatternCacheStaysBounded) {
  const auto first = resolver->CompileMatcher("p0");
  ASSERT_TRUE(first.has_value());
  for (std::size_t i = 1; i <= kPatternCacheLimit; ++i) {
    ASSERT_TRUE(resolver->CompileMatcher("p" + std::to_string(i)).has_value());
  }
  EXPECT_EQ(resolver->CachedPatterns(), kPatternCacheLimit + 1);
  EXPECT_EQ(resolver->CompileMatcher("p0")->get(), first->get()) << "a hit compiles nothing";
  EXPECT_FALSE(resolver->CompileMatcher("p[").has_value());
  EXPECT_EQ(resolver->CachedPatterns(), kPatternCacheLimit + 1) << "failures are not cached";

  ASSERT_TRUE(resolver->CompileMatcher("new").has_value());
  EXPECT_EQ(resolver->CachedPatterns(), kPatternCacheLimit + 2 - kPatternCacheEviction);
  EXPECT_TRUE((*resolver->CompileMatcher("new"))->Match("new"));
}

// Readers on other threads while the bus thread renames devices; run under TSan to see races.
TEST_F(ResolverTest, ReadersRunAlongsideAliasChanges) {
  hardware("marker:1", "");
  for (int index = 0; index < 20; ++index) hardware("hue:b:" + std::to_string(index), "");
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&, reader] {
      while (!done.load()) {
        for (const auto& pointer : resolver->Resolve("hue:**"))
          ASSERT_LE(pointer.Aliases.size(), 1u);
        ASSERT_TRUE(resolver->CompileMatcher("hue:b:" + std::to_string(reader) + "*").has_value());
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    bus.RunCommand(
        std::make_shared<commands::AddAlias>("hue:b:*", "quorbel:name:N" + std::to_string(round)));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(ids("quorbel:name:N49").size(), 20u);
  eventsOf(std::make_shared<commands::AddAlias>("nothing", "quorbel:x"));
}

}  // namespace
}  // namespace quorbel::services
