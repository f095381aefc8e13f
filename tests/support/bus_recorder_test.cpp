/*
 * Tests the recorder against a real bus: the fixture joins a recorder to a silenced bus, each test
 * sends numbered pings, and the checks rely on bus order being arrival order. Recording happens on
 * the bus's worker, so a test waits for its last message before it reads anything that does not
 * wait.
 */
#include "support/bus_recorder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "bus/event_bus.h"

namespace quorbel::testsupport {
namespace {

using namespace std::chrono_literals;

struct Ping final : Event {
  explicit Ping(int number) : number(number) {}
  std::string EventDescription() const override { return "Ping(" + std::to_string(number) + ")"; }
  int number;
};

struct Pong final : Command {
  std::string CommandDescription() const override { return "Pong()"; }
};

class BusRecorderTest : public ::testing::Test {
 protected:
  void ping(int number) { bus.RunEvent(std::make_shared<Ping>(number)); }

  // The two empty callbacks swallow the bus's output. The bus must be declared before the
  // recorder, whose initializer joins it.
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<BusRecorder> recorder = BusRecorder::Join(bus);
};

TEST_F(BusRecorderTest, AwaitsByTypePredicateAndPosition) {
  ping(1);
  bus.RunCommand(std::make_shared<Pong>());
  ping(2);
  ping(3);

  auto odd = [](const Ping& ping) { return ping.number % 2 == 1; };
  // Ping(1) is odd too but sits at position 0; from 1 on come Pong, Ping(2) and Ping(3), so the
  // answer is position 3. That is the last message sent, so the calls below that do not wait see
  // all four.
  auto third = recorder->Await<Ping>(odd, 1);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->number, 3) << "the first odd ping from position 1 on";
  EXPECT_EQ(recorder->AwaitPosition<Pong>(), 1U);
  EXPECT_EQ(recorder->AwaitPosition<Command>(), 1U) << "a base type matches every command";

  auto pings = recorder->AwaitCount<Ping>(2);
  ASSERT_EQ(pings.size(), 2U);
  EXPECT_EQ(pings[1]->number, 2);
  EXPECT_EQ(recorder->All<Ping>(2).size(), 2U);
  EXPECT_EQ(recorder->Count(), 4U);
  std::vector<std::string> described;
  for (const auto& message : recorder->Messages(0, 2)) described.push_back(message.Description());
  EXPECT_EQ(described, (std::vector<std::string>{"[EVENT] Ping(1)", "[COMMAND] Pong()"}));
}

TEST_F(BusRecorderTest, AWaitWakesForAMessageSentLater) {
  std::jthread sender([this] {
    std::this_thread::sleep_for(50ms);
    ping(7);
  });
  auto late = recorder->Await<Ping>();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->number, 7);
}

TEST_F(BusRecorderTest, AFailedWaitListsWhatWasRecorded) {
  ping(1);
  ping(2);
  // Without this wait the listing below could be built before Ping(2) is recorded.
  recorder->AwaitCount<Ping>(2);
  EXPECT_NONFATAL_FAILURE(
      EXPECT_EQ(recorder->Await<Pong>(AnyMessage{}, 1, 50ms), nullptr),
      "no quorbel::testsupport::(anonymous namespace)::Pong matching the test's condition within "
      "0.05 s; recorded from position 1 on (1 messages):\n  1: [EVENT] Ping(2)");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(recorder->AwaitCount<Ping>(3, 0, 50ms).size(), 2U),
                          "fewer than 3");
}

TEST_F(BusRecorderTest, ExpectNoneFailsOnlyWhenSuchAMessageComes) {
  ping(1);
  recorder->AwaitCount<Ping>(1);
  recorder->ExpectNone<Ping>([](const Ping& ping) { return ping.number > 1; }, 0, 20ms);
  recorder->ExpectNone<Ping>(AnyMessage{}, 1, 20ms);
  // Ping(1) at position 0 is already recorded, so this fails at once.
  EXPECT_NONFATAL_FAILURE(recorder->ExpectNone<Ping>(AnyMessage{}, 0, 20ms),
                          "an unexpected quorbel::testsupport::(anonymous namespace)::Ping");
}

}  // namespace
}  // namespace quorbel::testsupport
