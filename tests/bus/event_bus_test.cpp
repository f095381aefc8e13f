#include "bus/event_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <thread>

#include "support/metric_text.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Far beyond anything a healthy run needs; only a lost wake-up or a lost message waits this long.
constexpr auto kGenerous = 30s;

struct TestEvent final : Event {
  explicit TestEvent(std::string name) : name(std::move(name)) {}
  std::string EventDescription() const override { return "TestEvent(" + name + ")"; }
  const std::string name;
};

// A test event for one audience.
struct AddressedEvent final : Event, Addressed {
  AddressedEvent(std::string name, std::string audience)
      : name(std::move(name)), audience(std::move(audience)) {}
  std::string EventDescription() const override { return "AddressedEvent(" + name + ")"; }
  std::string_view Audience() const override { return audience; }
  const std::string name;
  const std::string audience;
};

struct AddressedCommand final : Command, Addressed {
  explicit AddressedCommand(std::string audience) : audience(std::move(audience)) {}
  std::string CommandDescription() const override { return "AddressedCommand()"; }
  std::string_view Audience() const override { return audience; }
  const std::string audience;
};

struct TestCommand final : Command {
  explicit TestCommand(std::string name) : name(std::move(name)) {}
  std::string CommandDescription() const override { return "TestCommand(" + name + ")"; }
  const std::string name;
};

struct VerboseEvent final : Event, Verbose {
  explicit VerboseEvent(std::string key) : key(std::move(key)) {}
  std::string EventDescription() const override { return "VerboseEvent(" + key + ")"; }
  std::string VerboseKey() const override { return key; }
  const std::string key;
};

struct VerboseCommand final : Command, Verbose {
  std::string CommandDescription() const override { return "VerboseCommand()"; }
  std::string VerboseKey() const override { return "SetStateBatch"; }
};

EventPtr event(std::string name) { return std::make_shared<TestEvent>(std::move(name)); }
CommandPtr command(std::string name) { return std::make_shared<TestCommand>(std::move(name)); }

// What the bus printed and logged.
struct CapturedOutput {
  BusOutput Sink() {
    return {[this](std::string_view line) { add(printed, line); },
            [this](std::string_view line) { add(logged, line); }};
  }
  std::vector<std::string> Printed() {
    std::lock_guard lock(mu);
    return printed;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }

 private:
  void add(std::vector<std::string>& lines, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> printed;
  std::vector<std::string> logged;
};

// Records "E:name" and "C:name" in the order handled; verbose events pass unrecorded.
class RecordingService : public ActiveService {
 public:
  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& message) override {
    if (const auto* test = As<TestEvent>(message)) record("E:" + test->name, bus);
    if (const auto* addressed = As<AddressedEvent>(message)) record("A:" + addressed->name, bus);
  }
  void HandleCommand(EventBus* bus, const CommandPtr& message) override {
    if (const auto* test = As<TestCommand>(message)) record("C:" + test->name, bus);
    if (const auto* addressed = As<AddressedCommand>(message))
      record("AC:" + addressed->audience, bus);
  }

  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kGenerous, [&] { return done(seen); });
  }
  bool WaitForCount(std::size_t count) {
    return WaitUntil(
        [count](const std::vector<std::string>& entries) { return entries.size() >= count; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 protected:
  virtual void record(std::string entry, EventBus*) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(entry));
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> seen;
};

// Receives events only.
class PlainService : public Service {
 public:
  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& message) override {
    recorder.HandleEvent(bus, message);
  }
  RecordingService recorder;
};

class EventBusTest : public testing::Test {
 protected:
  EventBusOptions Options(bool showVerbose = false) { return {showVerbose, output.Sink()}; }
  static std::vector<std::shared_ptr<RecordingService>> JoinRecorders(EventBus& bus, int count) {
    std::vector<std::shared_ptr<RecordingService>> services;
    for (int i = 0; i < count; i++) {
      services.push_back(std::make_shared<RecordingService>());
      bus.Join(services.back());
    }
    return services;
  }
  CapturedOutput output;
};

TEST_F(EventBusTest, EveryServiceSeesTheOneSendingOrder) {
  EventBus bus(Options());
  const auto active = JoinRecorders(bus, 3);
  auto plain = std::make_shared<PlainService>();
  bus.Join(plain);

  constexpr int senderCount = 4;
  constexpr int perSender = 100;
  std::vector<std::thread> senders;
  for (int s = 0; s < senderCount; s++) {
    senders.emplace_back([&bus, s] {
      for (int i = 0; i < perSender; i++) {
        const std::string name = std::to_string(s) + "." + std::to_string(i);
        if (i % 2 == 0) {
          bus.RunEvent(event(name));
        } else {
          bus.RunCommand(command(name));
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();

  const std::size_t total = senderCount * perSender;
  for (auto& service : active) ASSERT_TRUE(service->WaitForCount(total));
  ASSERT_TRUE(plain->recorder.WaitForCount(total / 2));
  const std::vector<std::string> order = active[0]->Seen();
  for (auto& service : active) EXPECT_EQ(service->Seen(), order);

  std::vector<std::string> eventsOnly;
  for (const auto& entry : order) {
    if (entry.starts_with("E:")) eventsOnly.push_back(entry);
  }
  EXPECT_EQ(plain->recorder.Seen(), eventsOnly);
  // Per sender, its own order holds.
  for (int s = 0; s < senderCount; s++) {
    int next = 0;
    for (const auto& entry : order) {
      if (entry.substr(2, entry.find('.') - 2) != std::to_string(s)) continue;
      EXPECT_EQ(entry.substr(entry.find('.') + 1), std::to_string(next++));
    }
    EXPECT_EQ(next, perSender);
  }
}

// Privileged: runs in the sender's thread before RunEvent returns, with a null bus for events.
class PrivilegedService : public ActiveService {
 public:
  bool Active() const override {
    ADD_FAILURE() << "a privileged service is never asked Active()";
    return true;
  }
  void HandleEvent(EventBus* bus, const EventPtr&) override {
    EXPECT_EQ(bus, nullptr);
    EXPECT_EQ(std::this_thread::get_id(), sender);
    handled++;
  }
  void HandleCommand(EventBus* bus, const CommandPtr&) override {
    EXPECT_EQ(bus, expectedBus);
    EXPECT_EQ(std::this_thread::get_id(), sender);
    handled++;
  }
  std::thread::id sender = std::this_thread::get_id();
  EventBus* expectedBus = nullptr;
  std::atomic<int> handled{0};
};

// Checks, for every message, that the privileged service already had it.
class AfterPrivilegedService : public RecordingService {
 public:
  explicit AfterPrivilegedService(const PrivilegedService& privileged) : privileged(privileged) {}

 protected:
  void record(std::string entry, EventBus* bus) override {
    EXPECT_NE(bus, nullptr);
    EXPECT_GT(privileged.handled.load(), static_cast<int>(Seen().size()));
    RecordingService::record(std::move(entry), bus);
  }

 private:
  const PrivilegedService& privileged;
};

TEST_F(EventBusTest, PrivilegedServiceHandlesFirstAndSynchronously) {
  EventBus bus(Options());
  auto privileged = std::make_shared<PrivilegedService>();
  privileged->expectedBus = &bus;
  bus.JoinPrivileged(privileged);
  auto queued = std::make_shared<AfterPrivilegedService>(*privileged);
  bus.Join(queued);

  for (int i = 0; i < 50; i++) {
    bus.RunEvent(event(std::to_string(i)));
    EXPECT_EQ(privileged->handled, 2 * i + 1);
    bus.RunCommand(command(std::to_string(i)));
    EXPECT_EQ(privileged->handled, 2 * i + 2);
  }
  EXPECT_TRUE(queued->WaitForCount(100));
}

TEST_F(EventBusTest, PrintsOneLinePerMessage) {
  EventBus bus(Options());
  bus.RunEvent(event("a"));
  bus.RunCommand(command("b"));
  bus.RunEvents({event("c"), event("d")});
  EXPECT_THAT(output.Printed(), ElementsAre("[EVENT] TestEvent(a)", "[COMMAND] TestCommand(b)",
                                            "[EVENT] TestEvent(c)", "[EVENT] TestEvent(d)"));
  EXPECT_THAT(output.Logged(), IsEmpty());
}

TEST_F(EventBusTest, MessagesSentFromAHandlerComeBackToTheSender) {
  EventBus bus(Options());
  class Echo : public RecordingService {
   protected:
    void record(std::string entry, EventBus* bus) override {
      if (entry == "E:ping") bus->RunCommand(command("pong"));
      RecordingService::record(std::move(entry), bus);
    }
  };
  auto echo = std::make_shared<Echo>();
  bus.Join(echo);
  bus.RunEvent(event("ping"));
  ASSERT_TRUE(echo->WaitForCount(2));
  EXPECT_THAT(echo->Seen(), ElementsAre("E:ping", "C:pong"));
}

TEST_F(EventBusTest, CountsVerboseMessagesWithASummaryPer1000) {
  EventBus bus(Options());
  for (int i = 0; i < 998; i++) bus.RunEvent(std::make_shared<VerboseEvent>("HardwareState"));
  bus.RunEvent(std::make_shared<VerboseEvent>("time"));
  EXPECT_THAT(output.Logged(), IsEmpty());
  bus.RunEvent(std::make_shared<VerboseEvent>("time"));
  const std::vector<std::string> logged = output.Logged();
  ASSERT_EQ(logged.size(), 1u);
  const std::string prefix = "[EVENT] 1000 verbose events hidden (";
  ASSERT_TRUE(logged[0].starts_with(prefix) && logged[0].ends_with(")")) << logged[0];
  EXPECT_THAT(logged[0].substr(prefix.size(), logged[0].size() - prefix.size() - 1),
              testing::AnyOf("HardwareState:998, time:2", "time:2, HardwareState:998"));

  // The count starts again; commands count alike and the summary still says "[EVENT]".
  for (int i = 0; i < 999; i++) bus.RunCommand(std::make_shared<VerboseCommand>());
  EXPECT_EQ(output.Logged().size(), 1u);
  bus.RunCommand(std::make_shared<VerboseCommand>());
  EXPECT_THAT(output.Logged(),
              ElementsAre(logged[0], "[EVENT] 1000 verbose events hidden (SetStateBatch:1000)"));
  EXPECT_THAT(output.Printed(), IsEmpty());
}

TEST_F(EventBusTest, ShownVerboseMessagesArePrintedAndNeverCounted) {
  EventBus bus(Options(true));
  for (int i = 0; i < 1000; i++) bus.RunEvent(std::make_shared<VerboseEvent>("time"));
  bus.RunCommand(std::make_shared<VerboseCommand>());
  const std::vector<std::string> printed = output.Printed();
  ASSERT_EQ(printed.size(), 1001u);
  EXPECT_EQ(printed.front(), "[EVENT] VerboseEvent(time)");
  EXPECT_EQ(printed.back(), "[COMMAND] VerboseCommand()");
  EXPECT_THAT(output.Logged(), IsEmpty());
}

struct TestBundle final : Event, Bundle {
  explicit TestBundle(std::vector<EventPtr> parts) : parts(std::move(parts)) {}
  std::string EventDescription() const override { return "TestBundle()"; }
  std::span<const EventPtr> Parts() const override { return parts; }
  const std::vector<EventPtr> parts;
};

std::vector<EventPtr> verboseEvents(int count, const std::string& key) {
  std::vector<EventPtr> events;
  for (int i = 0; i < count; i++) events.push_back(std::make_shared<VerboseEvent>(key));
  return events;
}

EventPtr bundleOf(std::initializer_list<std::vector<EventPtr>> runs) {
  std::vector<EventPtr> parts;
  for (const auto& run : runs) parts.insert(parts.end(), run.begin(), run.end());
  return std::make_shared<TestBundle>(std::move(parts));
}

// A bundle's parts leave the same lines as the same events sent one by one, the summaries of
// 1000 included, however the bundles fall; services get the bundle as one message.
TEST_F(EventBusTest, BundlesAreOneDeliveryLoggedPartByPart) {
  EventBus bus(Options());
  std::atomic<int> delivered{0};
  bus.JoinCallback([&](const EventPtr&) { return ++delivered > 0; });
  bus.RunEvent(bundleOf({verboseEvents(600, "HardwareState"),
                         {event("shown")},
                         verboseEvents(500, "uistate.Patch")}));
  bus.RunEvent(bundleOf({verboseEvents(1000, "uistate.Patch")}));
  bus.RunEvent(bundleOf({}));
  EXPECT_THAT(output.Printed(), ElementsAre("[EVENT] TestEvent(shown)"));
  const std::string prefix = "[EVENT] 1000 verbose events hidden (";
  EXPECT_THAT(output.Logged(), ElementsAre(prefix + "HardwareState:600, uistate.Patch:400)",
                                           prefix + "uistate.Patch:1000)"));
  for (int i = 0; i < 899; i++) bus.RunEvent(std::make_shared<VerboseEvent>("time"));
  EXPECT_EQ(output.Logged().size(), 2u) << "the 100 patches left over count towards the next";
  bus.RunEvent(std::make_shared<VerboseEvent>("time"));
  EXPECT_EQ(output.Logged().back(), prefix + "time:900, uistate.Patch:100)");
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
  EXPECT_EQ(delivered, 903);
}

TEST_F(EventBusTest, ShownBundlePartsArePrintedInOrder) {
  EventBus bus(Options(true));
  bus.RunEvent(bundleOf({verboseEvents(2, "time"), {event("between")}, verboseEvents(1, "key")}));
  EXPECT_THAT(output.Printed(),
              ElementsAre("[EVENT] VerboseEvent(time)", "[EVENT] VerboseEvent(time)",
                          "[EVENT] TestEvent(between)", "[EVENT] VerboseEvent(key)"));
  EXPECT_THAT(output.Logged(), IsEmpty());
}

class HearingService final : public RecordingService {
 public:
  explicit HearingService(std::string audience) : audience(std::move(audience)) {}
  bool Hears(std::string_view heard) const override { return heard == audience; }

 private:
  const std::string audience;
};

// An addressed event or command is queued only for the services of its audience (an event for
// callbacks too); the others' workers never see it, and the bus still settles.
TEST_F(EventBusTest, AddressedEventsReachOnlyTheirAudienceAndCallbacks) {
  EventBus bus(Options());
  auto plain = std::make_shared<RecordingService>();
  auto hearing = std::make_shared<HearingService>("patches");
  bus.Join(plain);
  bus.Join(hearing);
  std::atomic<int> called{0};
  bus.JoinCallback([&](const EventPtr& event) {
    if (As<AddressedEvent>(event)) ++called;
    return true;
  });
  bus.RunEvent(std::make_shared<AddressedEvent>("to patches", "patches"));
  bus.RunEvent(std::make_shared<AddressedEvent>("to others", "others"));
  bus.RunCommand(std::make_shared<AddressedCommand>("patches"));
  bus.RunCommand(std::make_shared<AddressedCommand>("others"));
  bus.RunEvent(event("everyone"));
  ASSERT_TRUE(plain->WaitForCount(1));
  ASSERT_TRUE(hearing->WaitForCount(3));
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
  EXPECT_THAT(plain->Seen(), ElementsAre("E:everyone"));
  EXPECT_THAT(hearing->Seen(), ElementsAre("A:to patches", "AC:patches", "E:everyone"));
  EXPECT_EQ(called, 2);
}

// Hears test commands and addressed events only, and of those only the audience "patches".
class TypedService final : public RecordingService {
 public:
  MessageTypes Hearing() const override {
    return MessageTypes::Only<TestCommand, AddressedEvent>();
  }
  bool Hears(std::string_view heard) const override { return heard == "patches"; }
};

// A service that names its message types is sent those alone (an addressed one only for its
// audience), while the others still get everything and the bus still settles.
TEST_F(EventBusTest, ServicesThatNameTheirTypesGetOnlyThose) {
  EventBus bus(Options());
  auto plain = std::make_shared<RecordingService>();
  auto typed = std::make_shared<TypedService>();
  bus.Join(plain);
  bus.Join(typed);
  bus.RunEvent(event("unheard"));
  bus.RunCommand(command("heard"));
  bus.RunEvent(std::make_shared<AddressedEvent>("to others", "others"));
  bus.RunEvent(std::make_shared<AddressedEvent>("to patches", "patches"));
  bus.RunCommand(std::make_shared<AddressedCommand>("patches"));
  bus.RunEvent(event("last"));
  ASSERT_TRUE(plain->WaitForCount(3));
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
  EXPECT_THAT(plain->Seen(), ElementsAre("E:unheard", "C:heard", "E:last"));
  EXPECT_THAT(typed->Seen(), ElementsAre("C:heard", "A:to patches"));
}

// Records what it handles, and marks where each drained batch ended.
class DrainingService : public RecordingService {
 public:
  void QueueDrained(EventBus* bus) override { record("drained", bus); }
};

TEST_F(EventBusTest, QueueDrainedFollowsWhatTheWorkerTookAtOneWakeUp) {
  EventBus bus(Options());
  std::latch held(1);
  // Holds the first event until the rest are queued, so that they come to the worker together.
  class HeldFirst final : public DrainingService {
   public:
    explicit HeldFirst(std::latch& held) : held(held) {}

   protected:
    void record(std::string entry, EventBus* bus) override {
      DrainingService::record(entry, bus);
      if (entry == "E:first") held.wait();
    }

   private:
    std::latch& held;
  };
  auto service = std::make_shared<HeldFirst>(held);
  bus.Join(service);
  bus.RunEvent(event("first"));
  ASSERT_TRUE(service->WaitForCount(1));
  for (const char* name : {"a", "b", "c"}) bus.RunEvent(event(name));
  held.count_down();
  ASSERT_TRUE(service->WaitForCount(6));
  EXPECT_THAT(service->Seen(), ElementsAre("E:first", "drained", "E:a", "E:b", "E:c", "drained"));
}

// Holds its worker in the handler of the first message until released.
class HeldService : public RecordingService {
 public:
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }

 protected:
  void record(std::string entry, EventBus* bus) override {
    RecordingService::record(std::move(entry), bus);
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return !held; });
  }

 private:
  bool held = true;
};

TEST_F(EventBusTest, CommandBacklogIsTheLongestQueueOfAServiceThatTakesCommands) {
  EventBus bus(Options());
  auto held = std::make_shared<HeldService>();
  auto eventsOnly = std::make_shared<PlainService>();
  auto quick = std::make_shared<RecordingService>();
  bus.Join(held);
  bus.Join(eventsOnly);
  bus.Join(quick);
  EXPECT_EQ(bus.CommandBacklog(), 0u);
  for (int i = 0; i < 5; ++i) bus.RunCommand(command("c" + std::to_string(i)));
  ASSERT_TRUE(held->WaitForCount(1));
  ASSERT_TRUE(quick->WaitForCount(5));
  EXPECT_EQ(bus.CommandBacklog(), 5u) << "the message in its handler counts until handled";
  held->Release();
  ASSERT_TRUE(held->WaitForCount(5));
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
  EXPECT_EQ(bus.CommandBacklog(), 0u);
}

TEST_F(EventBusTest, MetricsCountMessagesByTypeAndTellWhatWaitsForEachKindOfService) {
  using testsupport::ProcessSeries;
  const auto events = [] {
    return ProcessSeries("quorbel4_bus_messages_total{kind=\"event\",type=\"TestEvent\"}");
  };
  const auto commands = [] {
    return ProcessSeries("quorbel4_bus_messages_total{kind=\"command\",type=\"TestCommand\"}");
  };
  const double eventsBefore = events();
  const double commandsBefore = commands();
  EventBus bus(Options());
  auto held = std::make_shared<HeldService>();
  bus.Join(held);
  for (int i = 0; i < 3; ++i) bus.RunEvent(event("e"));
  for (int i = 0; i < 2; ++i) bus.RunCommand(command("c"));
  ASSERT_TRUE(held->WaitForCount(1));
  EXPECT_EQ(events() - eventsBefore, 3);
  EXPECT_EQ(commands() - commandsBefore, 2);
  EXPECT_EQ(ProcessSeries("quorbel4_bus_queue_messages{service=\"HeldService\"}"), 5)
      << "the message in its handler counts until handled";
  held->Release();
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
  EXPECT_EQ(ProcessSeries("quorbel4_bus_queue_messages{service=\"HeldService\"}"), 0);
}

// On TestEvent(name) sends TestEvent(name + "+") once, and a verbose event with it.
class Forwarder final : public RecordingService {
 protected:
  void record(std::string entry, EventBus* bus) override {
    const bool forward = entry.starts_with("E:") && !entry.ends_with("+");
    const std::string name = entry.substr(2);
    RecordingService::record(std::move(entry), bus);
    if (!forward) return;
    std::this_thread::sleep_for(10ms);  // a slow handler: the send comes late
    bus->RunEvent(std::make_shared<VerboseEvent>("Time"));
    bus->RunEvent(event(name + "+"));
  }
};

TEST_F(EventBusTest, SettleWaitsForWhatTheServicesSendInTurn) {
  EventBus bus(Options());
  auto forwarder = std::make_shared<Forwarder>();
  auto recorder = std::make_shared<PlainService>();
  bus.Join(forwarder);
  bus.Join(recorder);
  bus.JoinCallback([](const EventPtr&) { return false; });  // ends at once, never handles more
  bus.RunEvent(event("a"));
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
  EXPECT_THAT(recorder->recorder.Seen(), ElementsAre("E:a", "E:a+"));

  auto held = std::make_shared<HeldService>();
  bus.Join(held);
  bus.RunEvent(event("b"));
  EXPECT_FALSE(bus.Settle(std::chrono::steady_clock::now() + 50ms)) << "a handler holds it up";
  held->Release();
  EXPECT_TRUE(bus.Settle(std::chrono::steady_clock::now() + kGenerous));
}

TEST(VerboseSwitchTest, OnlyExactlyTrue) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c :
       {Case{"true", true}, Case{nullptr, false}, Case{"", false}, Case{"TRUE", false},
        Case{"True", false}, Case{"true ", false}, Case{"1", false}, Case{"yes", false}}) {
    EXPECT_EQ(VerboseSwitch(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(EventBusTest, RetiringCallbackSeesExactlyThreeEventsOfABatch) {
  std::atomic<int> calls{0};
  std::latch allSent(1);
  {
    EventBus bus(Options());
    bus.JoinCallback([&](const EventPtr&) {
      // Hold the first event until the rest are queued, so they arrive in one batch.
      if (calls++ == 0) allSent.wait();
      return calls < 3;
    });
    for (int i = 0; i < 10; i++) bus.RunEvent(event(std::to_string(i)));
    allSent.count_down();
    for (auto until = std::chrono::steady_clock::now() + kGenerous;
         calls < 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    bus.RunEvent(event("after"));
  }
  EXPECT_EQ(calls, 3);
}

// Counts how often the sending thread asks Active(): a retired service must leave the list.
class RetiringService : public Service, public ServiceCommon {
 public:
  bool Active() const override {
    if (std::this_thread::get_id() == sender) askedBySender++;
    return ServiceCommon::Active();
  }
  void HandleEvent(EventBus*, const EventPtr&) override {}
  void Retire() { markInactive(); }

  const std::thread::id sender = std::this_thread::get_id();
  mutable std::atomic<int> askedBySender{0};
};

TEST_F(EventBusTest, InactiveServiceIsDroppedByTheNextSend) {
  EventBus bus(Options());
  auto retiring = std::make_shared<RetiringService>();
  bus.Join(retiring);
  bus.RunEvent(event("1"));
  EXPECT_EQ(retiring->askedBySender, 1);
  retiring->Retire();
  bus.RunEvent(event("2"));
  bus.RunEvent(event("3"));
  EXPECT_EQ(retiring->askedBySender, 2);
}

// One message at a time, each answered before the next: a lost wake-up stalls the exchange.
TEST_F(EventBusTest, NoWakeUpIsLostInLockStep) {
  EventBus bus(Options());
  const auto services = JoinRecorders(bus, 3);
  for (std::size_t round = 1; round <= 3000; round++) {
    bus.RunEvent(event("x"));
    for (auto& service : services) ASSERT_TRUE(service->WaitForCount(round)) << "round " << round;
  }
}

// A service joined while messages flow misses the earlier ones but loses none after it joined.
TEST_F(EventBusTest, JoiningWhileSendingLosesNothingAfterTheJoin) {
  EventBus bus(Options());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; !done; i++) bus.RunEvent(event(std::to_string(i)));
  });
  const auto late = JoinRecorders(bus, 20);
  ASSERT_TRUE(late.back()->WaitForCount(10));
  done = true;
  sender.join();
  bus.RunEvent(event("end"));
  for (auto& service : late) {
    ASSERT_TRUE(service->WaitUntil(
        [](const auto& entries) { return !entries.empty() && entries.back() == "E:end"; }));
    const std::vector<std::string> seen = service->Seen();
    // Consecutive numbers from the first one seen.
    int expected = std::stoi(seen.front().substr(2));
    for (std::size_t i = 0; i + 1 < seen.size(); i++)
      EXPECT_EQ(seen[i], "E:" + std::to_string(expected++));
  }
}

// Many senders, services that send from their handlers, callbacks that retire, and buses that
// end with messages still queued: for the sanitizers.
TEST_F(EventBusTest, StressManySendersAndServices) {
  for (int repeat = 0; repeat < 3; repeat++) {
    EventBus bus(Options());
    class Forwarder : public RecordingService {
     protected:
      void record(std::string entry, EventBus* bus) override {
        if (entry.starts_with("E:")) bus->RunCommand(command(entry.substr(2) + "f"));
        RecordingService::record(std::move(entry), bus);
      }
    };
    std::vector<std::shared_ptr<RecordingService>> services;
    for (int i = 0; i < 8; i++) {
      services.push_back(i % 2 == 0 ? std::make_shared<Forwarder>()
                                    : std::make_shared<RecordingService>());
      bus.Join(services.back());
    }
    constexpr int senderCount = 6;
    constexpr int perSender = 300;
    std::vector<std::thread> senders;
    for (int s = 0; s < senderCount; s++) {
      senders.emplace_back([&bus, s] {
        for (int i = 0; i < perSender; i++) {
          bus.RunEvent(event(std::to_string(s * 1000 + i % 100)));
          if (i % 50 == 0) {
            bus.JoinCallback([left = 5](const EventPtr&) mutable { return --left > 0; });
          }
        }
      });
    }
    for (auto& sender : senders) sender.join();
    // Each event comes back once per forwarder as a command.
    const std::size_t total = senderCount * perSender * (1 + 4);
    for (auto& service : services) ASSERT_TRUE(service->WaitForCount(total));
    const std::vector<std::string> order = services[1]->Seen();
    for (auto& service : services) EXPECT_EQ(service->Seen(), order);
    bus.RunEvents({event("queued"), event("at"), event("the end")});
  }
}

}  // namespace
}  // namespace quorbel
