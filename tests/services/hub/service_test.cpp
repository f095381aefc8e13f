// The shared hub service, driven through a bus with a hub kind of the tests' own: all that a
// fourth kind of hub implements is the driver below (its kind, its words, pairing and a
// connection), and one line joins it to the server (a service from hub::Service).
#include "services/hub/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "support/bus_recorder.h"
#include "support/wait_until.h"

namespace quorbel::hub {
namespace {

using namespace std::chrono_literals;
using testsupport::BusRecorder;
using testsupport::WaitUntil;

constexpr HubKind kToyKind{"toy", platform::PortRule::Allowed, HostRule::NameOrLiteral,
                           IDRule::WithDefaultPort, 4000};

// What the toy hubs were asked, for the tests to read.
struct ToyLog {
  std::mutex mu;
  std::vector<std::string> desired;  // device IDs, in the order handed over
  std::vector<std::string> urgent;   // those of a person's change
  std::vector<std::string> forgotten;
  std::vector<Clock::time_point> runStarts;
  std::atomic<int> runs{0};
  std::atomic<int> runsEnded{0};
  std::atomic<int> runsToFail{0};
  // How a failing run fails, and whether the hub answered in it first.
  Error failure{"unplugged"};
  std::atomic<bool> answersBeforeFailing{false};
  // Whether a running hub keeps answering (it answers once when its run starts).
  std::atomic<bool> answering{false};

  std::vector<std::string> Desired() {
    std::lock_guard lock(mu);
    return desired;
  }
  std::vector<Clock::time_point> RunStarts() {
    std::lock_guard lock(mu);
    return runStarts;
  }
};

class toyConnection final : public Connection {
 public:
  toyConnection(Hub hub, ToyLog& log) : hub(std::move(hub)), log(log) {}

  Status Run(const platform::Context& context, EventBus& bus) override {
    {
      std::lock_guard lock(log.mu);
      log.runStarts.push_back(Clock::now());
    }
    ++log.runs;
    struct Ended {
      ToyLog& log;
      ~Ended() { ++log.runsEnded; }
    } ended{log};
    if (log.runsToFail.fetch_sub(1) > 0) {
      if (log.answersBeforeFailing) Answered();
      return Fail(log.failure);
    }
    Answered();
    bus.RunEvent(std::make_shared<events::DeviceConnected>(hub.id));
    while (!context.WaitFor(5ms)) {
      if (log.answering) Answered();
    }
    return {};
  }
  void Desire(std::span<const DesiredState> states) override {
    std::lock_guard lock(log.mu);
    for (const DesiredState& state : states) {
      log.desired.push_back(state.id);
      if (state.urgency == Urgency::Person) log.urgent.push_back(state.id);
    }
  }
  void Search(const platform::Context&, const std::string& commandID, EventBus& bus) override {
    bus.RunEvent(std::make_shared<events::Log>(commandID, "info", "toy_search", "searched"));
  }
  void Forget(const std::string& deviceID, EventBus&) override {
    std::lock_guard lock(log.mu);
    log.forgotten.push_back(deviceID);
  }

 private:
  const Hub hub;
  ToyLog& log;
};

class toyDriver final : public Driver {
 public:
  explicit toyDriver(ToyLog& log) : log(log) {}

  const HubKind& Kind() const override { return kToyKind; }
  std::optional<std::string> AddressFailure(Operation operation,
                                            const Error& error) const override {
    if (operation == Operation::Searching) return std::nullopt;
    return "refused: " + error.Text();
  }
  void Pair(const platform::Context&, const Hub& hub, const commands::PairDevice&,
            EventBus& bus) override {
    auto accepted = std::make_shared<events::DeviceAccepted>();
    accepted->ID = hub.id;
    accepted->APIKey = "toy-key";
    bus.RunEvent(std::move(accepted));
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(hub.id, "toy-key"));
  }
  Status SameHub(const platform::Context&, const Hub& at,
                 const commands::ConnectDevice& stored) override {
    if (stored.APIKey != "toy-key") return Fail("not this toy");
    if (at.address.host == "impostor") return Fail("another toy");
    return {};
  }
  std::shared_ptr<Connection> NewConnection(const Hub& hub,
                                            const commands::ConnectDevice&) override {
    return std::make_shared<toyConnection>(hub, log);
  }
  void RunFailed(EventBus& bus, const std::string& commandID, const Error& error) const override {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(commandID, "Run failed: " + error.Text()));
  }

 private:
  ToyLog& log;
};

device::State on() {
  device::State state;
  state.Power = true;
  return state;
}

class HubServiceTest : public testing::Test {
 protected:
  void start(ServiceOptions options = {.reconnect = Reconnect{20ms, 20ms}}) {
    service = std::make_shared<Service>(std::make_unique<toyDriver>(log), options);
    bus.Join(service);
  }
  ~HubServiceTest() override {
    if (service) service->Stop();
  }
  // Connects "toy:lamp.local" and waits until its run reports it.
  void connect(const std::string& id = "toy:lamp.local") {
    const std::size_t from = recorder->Count();
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(id, "toy-key"));
    ASSERT_TRUE(recorder->Await<events::DeviceConnected>({}, from));
  }

  ToyLog log;
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<BusRecorder> recorder = BusRecorder::Join(bus);
  std::shared_ptr<Service> service;
};

TEST_F(HubServiceTest, APairedHubConnectsAndIsHandedOnlyItsOwnStates) {
  start();
  bus.RunCommand(std::make_shared<commands::PairDevice>("toy:lamp.local", ""));
  const auto connected = recorder->Await<events::DeviceConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Prefix, "toy:lamp.local:4000");

  auto batch = std::make_shared<commands::SetStateBatch>(
      std::map<std::string, device::State>{{"hue:lamp.local:4000:1", on()},
                                           {"toy:lamp.local:4000:1", on()},
                                           {"toy:lamp.local:4000:2", on()},
                                           {"toy:lamp.local:40000:1", on()},
                                           {"toy:other:4000:1", on()}});
  batch->Urgent = {"toy:lamp.local:4000:2"};
  bus.RunCommand(std::move(batch));
  bus.RunCommand(std::make_shared<commands::SetState>("toy:lamp.local:4000:3", on()));
  bus.RunCommand(std::make_shared<commands::SetState>("toy:other:4000:3", on()));
  ASSERT_TRUE(bus.Settle(std::chrono::steady_clock::now() + testsupport::kGenerous));
  EXPECT_EQ(log.Desired(),
            (std::vector<std::string>{"toy:lamp.local:4000:1", "toy:lamp.local:4000:2",
                                      "toy:lamp.local:4000:3"}));
  // A state asked for alone, and one the batch names urgent, are somebody's change.
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.urgent,
            (std::vector<std::string>{"toy:lamp.local:4000:2", "toy:lamp.local:4000:3"}));
}

TEST_F(HubServiceTest, RefusedAddressesAndFailedRunsAreReportedInTheKindsWords) {
  start();
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::PairDevice>("toy:a/b", ""));
  bus.RunCommand(std::make_shared<commands::ConnectDevice>("toy:a b", "k"));
  bus.RunCommand(std::make_shared<commands::SearchDevices>("toy:a?b", ""));
  auto refused = recorder->AwaitCount<events::DeviceFailed>(2, from);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]->Error,
            "refused: invalid hub address \"a/b\": not a host name or IP address");
  EXPECT_EQ(refused[1]->ID, "toy:a b");
  recorder->ExpectNone<events::DeviceFailed>([](const auto& e) { return e.ID == "toy:a?b"; }, from);

  // Two failed runs, each reported, and the third one holds.
  log.runsToFail = 2;
  connect();
  EXPECT_EQ(log.runs, 3);
  const auto failures = recorder->All<events::DeviceFailed>(from);
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[3]->Error, "Run failed: unplugged");
  EXPECT_EQ(failures[3]->ID, "toy:lamp.local");
}

TEST_F(HubServiceTest, AKindThatDoesNotReconnectRunsOnce) {
  start(ServiceOptions{.reconnect = std::nullopt});
  log.runsToFail = 1;
  bus.RunCommand(std::make_shared<commands::ConnectDevice>("toy:lamp.local", "k"));
  ASSERT_TRUE(recorder->Await<events::DeviceFailed>());
  std::this_thread::sleep_for(testsupport::kQuietWindow);
  EXPECT_EQ(log.runs, 1);
}

TEST_F(HubServiceTest, ConnectingAgainOrForgettingEndsTheRunningConnection) {
  start();
  connect();
  // The same hub by another name: the first run ends, unreported, and the new one takes over.
  connect("toy:lamp.local:4000");
  EXPECT_TRUE(WaitUntil([&] { return log.runsEnded == 1; }));
  EXPECT_EQ(log.runs, 2);

  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::SearchDevices>("toy:lamp.local", ""));
  EXPECT_TRUE(recorder->Await<events::Log>({}, from));

  bus.RunCommand(std::make_shared<commands::ForgetDevice>("toy:lamp.local"));
  EXPECT_TRUE(WaitUntil([&] { return log.runsEnded == 2; }));
  bus.RunCommand(std::make_shared<commands::SetState>("toy:lamp.local:4000:1", on()));
  ASSERT_TRUE(bus.Settle(std::chrono::steady_clock::now() + testsupport::kGenerous));
  EXPECT_TRUE(log.Desired().empty());
  recorder->ExpectNone<events::DeviceFailed>({}, 0);
  EXPECT_EQ(log.runs, 2);
}

// The status a hub's service says follows its answers: connected while it answers, unreachable
// from its last answer on once it has been silent too long, connected again when it answers.
TEST_F(HubServiceTest, AHubThatStopsAnsweringIsUnreachableSinceItsLastAnswer) {
  start({.reconnect = Reconnect{20ms, 20ms}, .statusPeriod = 10ms, .answerLimit = 300ms});
  const auto said = [&](std::string_view state, std::size_t from) {
    return recorder->Await<events::HubStatus>(
        [&](const events::HubStatus& status) {
          return status.ID == "toy:lamp.local:4000" && status.State == state;
        },
        from);
  };
  connect();
  ASSERT_TRUE(said(events::kHubAnswering, 0));
  const auto unreachable = said(events::kHubUnreachable, 0);
  ASSERT_TRUE(unreachable);
  ASSERT_TRUE(unreachable->Since);
  EXPECT_LE(*unreachable->Since, std::chrono::system_clock::now() - 300ms);
  const std::size_t from = recorder->Count();
  log.answering = true;
  EXPECT_TRUE(said(events::kHubAnswering, from));
}

TEST_F(HubServiceTest, FailedRunsSayWhyAndWaitLongerWhileTheHubDoesNotAnswer) {
  start({.reconnect = Reconnect{50ms, 400ms}});
  log.runsToFail = 3;
  connect();
  const auto starts = log.RunStarts();
  ASSERT_EQ(starts.size(), 4u);
  // 50 ms, then 100 ms, then 200 ms: each failed run without an answer doubles the pause.
  EXPECT_GE(starts[2] - starts[1], 100ms);
  EXPECT_GE(starts[3] - starts[2], 200ms);
  const auto status = recorder->Await<events::HubStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, events::kHubUnreachable);
  EXPECT_EQ(status->Detail, "unplugged");

  // A hub that answers and refuses the key.
  const std::size_t from = recorder->Count();
  log.failure = Error(ErrIncorrectToken);
  log.answersBeforeFailing = true;
  log.runsToFail = 1;
  connect("toy:desk");
  EXPECT_TRUE(recorder->Await<events::HubStatus>(
      [](const events::HubStatus& said) { return said.State == events::kHubRefused; }, from));
}

TEST_F(HubServiceTest, AForgottenHubsReportsAreWipedOnceItsRunHasEnded) {
  start();
  connect();
  bus.RunCommand(std::make_shared<commands::ForgetDevice>("toy:lamp.local:4000:7"));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(log.mu);
    return log.forgotten == std::vector<std::string>{"toy:lamp.local:4000:7"};
  }));
  const std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::ForgetDevice>("toy:lamp.local"));
  const auto wiped = recorder->Await<events::DeviceForgotten>(
      [](const events::DeviceForgotten& gone) { return gone.ID == "toy:lamp.local:4000"; }, from);
  ASSERT_TRUE(wiped);
  EXPECT_EQ(log.runsEnded, 1);
}

// A hub moves once the hub at the new address proves to be it: everything is told to follow it,
// and it connects there with what it was connected with.
TEST_F(HubServiceTest, AHubMovesOnlyToWhereItProvesToBe) {
  start();
  connect();
  std::size_t from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::MoveHub>("toy:lamp.local", "impostor"));
  const auto refused = recorder->Await<events::DeviceFailed>({}, from);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error, "Move failed: the hub at impostor:4000 is not this one: another toy");
  from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::MoveHub>("toy:elsewhere", "lamp.local"));
  EXPECT_EQ(recorder->Await<events::DeviceFailed>({}, from)->Error,
            "Move failed: the hub is not connected");

  from = recorder->Count();
  bus.RunCommand(std::make_shared<commands::MoveHub>("toy:lamp.local", "10.0.0.9"));
  const auto moved = recorder->Await<events::HubMoved>({}, from);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->From, "toy:lamp.local:4000");
  EXPECT_EQ(moved->To, "toy:10.0.0.9:4000");
  const auto connection = recorder->Await<commands::ConnectDevice>({}, from);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->ID, "toy:10.0.0.9:4000");
  EXPECT_EQ(connection->APIKey, "toy-key");
  EXPECT_TRUE(recorder->Await<events::DeviceConnected>(
      [](const events::DeviceConnected& connected) {
        return connected.Prefix == "toy:10.0.0.9:4000";
      },
      from));
  EXPECT_TRUE(WaitUntil([&] { return log.runsEnded == 1; }));
}

TEST_F(HubServiceTest, StopEndsEveryConnection) {
  start();
  connect();
  connect("toy:desk");
  service->Stop();
  EXPECT_EQ(log.runsEnded, 2);
}

}  // namespace
}  // namespace quorbel::hub
