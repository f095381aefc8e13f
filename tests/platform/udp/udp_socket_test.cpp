#include "platform/udp/udp_socket.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorbel::platform::udp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Far beyond what a datagram on loopback takes.
Clock::time_point soon() { return Clock::now() + 10s; }

TEST(UDPSocket, ADatagramMakesTheRoundTripBetweenAConnectedAndABoundSocket) {
  Result<Socket> listener = Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  ASSERT_NE(listener->LocalPort(), 0);
  Result<Socket> streamer = Socket::Connect("127.0.0.1", listener->LocalPort());
  ASSERT_TRUE(streamer) << streamer.error().Text();

  const std::vector<std::uint8_t> panels{0, 1, 0x12, 0x34, 255, 0, 0, 0};
  ASSERT_TRUE(streamer->Send(panels));
  const Result<Datagram> received = listener->Receive(Context::Background(), soon());
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_EQ(received->bytes, panels);
  EXPECT_EQ(received->from, (Endpoint{"127.0.0.1", streamer->LocalPort()}));

  const std::vector<std::uint8_t> answer{7};
  ASSERT_TRUE(listener->SendTo(answer, received->from));
  const Result<Datagram> back = streamer->Receive(Context::Background(), soon());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->bytes, answer);
}

TEST(UDPSocket, BindsEveryIPv4AddressOnAPortTheSystemPicks) {
  Result<Socket> listener = Socket::Bind("", 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  Result<Socket> sender = Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(sender);
  const std::vector<std::uint8_t> touch{0, 1, 0, 5, 1, 0, 9};
  ASSERT_TRUE(sender->SendTo(touch, {"127.0.0.1", listener->LocalPort()}));
  const Result<Datagram> received = listener->Receive(Context::Background(), soon());
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_EQ(received->bytes, touch);
}

TEST(UDPSocket, ADeadlineWithoutDatagramIsATimeoutNotAContextError) {
  Result<Socket> listener = Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const Result<Datagram> received = listener->Receive(Context::Background(), Clock::now() + 50ms);
  ASSERT_FALSE(received);
  EXPECT_TRUE(received.error().Is(ErrReceiveTimeout));
  EXPECT_EQ(received.error().Text(), "receive timed out");
}

TEST(UDPSocket, AnEndingContextEndsAWaitingReceive) {
  Result<Socket> listener = Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto [context, cancel] = WithCancel(Context::Background());
  std::thread canceller(cancel);
  const Result<Datagram> cancelled = listener->Receive(context);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));

  // A context's deadline before the receive's own is the context's error.
  const auto [expiring, unused] = WithTimeout(Context::Background(), 50ms);
  const Result<Datagram> expired = listener->Receive(expiring, soon());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrDeadlineExceeded));

  // The wake-up left behind by the first context does not end a later receive.
  const Result<Datagram> later = listener->Receive(Context::Background(), Clock::now() + 50ms);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrReceiveTimeout));
}

TEST(UDPSocket, RefusesWhatItCannotUse) {
  Result<Socket> taken = Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const Result<Socket> again = Socket::Bind("127.0.0.1", taken->LocalPort());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(),
              HasSubstr(fmt::format("udp bind 127.0.0.1:{}: ", taken->LocalPort())));

  for (const char* address : {"nanoleaf.local", "", "1.2.3"}) {
    const Result<Socket> connected = Socket::Connect(address, 60222);
    ASSERT_FALSE(connected) << address;
    EXPECT_THAT(connected.error().Text(), HasSubstr("invalid IP address")) << address;
  }
}

}  // namespace
}  // namespace quorbel::platform::udp
