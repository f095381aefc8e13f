#include "platform/request_gate.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

TEST(RequestGate, AThirdAcquisitionWaitsAndEndsWithItsContext) {
  RequestGate gate(2);
  Result<RequestGate::Permit> first = gate.Acquire(Context::Background());
  Result<RequestGate::Permit> second = gate.Acquire(Context::Background());
  ASSERT_TRUE(first && second);

  const auto [expiring, unused] = WithTimeout(Context::Background(), 50ms);
  const Result<RequestGate::Permit> timedOut = gate.Acquire(expiring);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrDeadlineExceeded));

  auto [context, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  std::optional<Result<RequestGate::Permit>> cancelled;
  std::thread waiter([&, context = context] {
    cancelled.emplace(gate.Acquire(context));
    returned = true;
  });
  cancel();
  waiter.join();
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().Text(), "context canceled");
}

TEST(RequestGate, AReturnedPermitLetsAWaiterThrough) {
  RequestGate gate(1);
  std::optional<Result<RequestGate::Permit>> held(gate.Acquire(Context::Background()));
  ASSERT_TRUE(*held);
  std::atomic<bool> through{false};
  std::thread waiter([&] {
    const Result<RequestGate::Permit> permit = gate.Acquire(Context::Background());
    through = permit.has_value();
  });
  // Moving a permit does not return it; destroying the last holder does, once.
  RequestGate::Permit moved = std::move(**held);
  held.reset();
  EXPECT_FALSE(through);
  { const RequestGate::Permit gone = std::move(moved); }
  waiter.join();
  EXPECT_TRUE(through);
  const Result<RequestGate::Permit> again = gate.Acquire(Context::Background());
  EXPECT_TRUE(again) << "the waiter's permit came back too";
}

TEST(RequestGate, AnEndedContextGetsNoPermitEvenWhenOneIsFree) {
  RequestGate gate(2);
  auto [context, cancel] = WithCancel(Context::Background());
  cancel();
  const Result<RequestGate::Permit> permit = gate.Acquire(context);
  ASSERT_FALSE(permit);
  EXPECT_TRUE(permit.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace quorbel::platform
