// The DTLS-PSK client against the DTLS-PSK server on loopback: handshakes with the right and the
// wrong key, datagrams in order, the server ending a session or giving up on a silent one, and a
// handshake that a context or its limit ends.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dtls/dtls_client.h"
#include "platform/dtls/dtls_server.h"
#include "platform/udp/udp_socket.h"
#include "support/wait_until.h"

namespace quorbel::platform::dtls {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

const Psk kApplication{"application-key", std::string("\x01\x02\x03\x04\x05\x06\x07\x08"
                                                      "\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10",
                                                      16)};

class DtlsTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.address = "127.0.0.1";
    options.keyOf = [](std::string_view identity) -> std::optional<std::string> {
      if (identity == kApplication.identity) return kApplication.key;
      return std::nullopt;
    };
    options.received = [this](std::string_view identity, std::string_view datagram) {
      std::lock_guard lock(mu);
      received.push_back(std::string(identity) + ":" + std::string(datagram));
      return datagram != "last";
    };
    options.ended = [this](std::string_view) { ++ended; };
    options.silenceLimit = 500ms;
    auto started = Server::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    server = std::move(*started);
  }

  Result<std::unique_ptr<Client>> connect(const Psk& psk, std::chrono::milliseconds limit = 5s) {
    return Client::Connect(Context::Background(), "127.0.0.1", server->Port(), psk, limit);
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return received;
  }

  std::unique_ptr<Server> server;
  std::mutex mu;
  std::vector<std::string> received;  // guarded by mu
  std::atomic<int> ended{0};
};

TEST_F(DtlsTest, AClientWithItsKeySendsDatagramsInOrderAndTheNextClientFollows) {
  auto client = connect(kApplication);
  ASSERT_TRUE(client) << client.error().Text();
  for (const char* datagram : {"one", "two", "three"}) ASSERT_TRUE((*client)->Send(datagram));
  EXPECT_TRUE(WaitUntil([&] { return got().size() == 3; }));
  EXPECT_EQ(got(), (std::vector<std::string>{"application-key:one", "application-key:two",
                                             "application-key:three"}));
  client->reset();
  EXPECT_TRUE(WaitUntil([&] { return ended == 1; }));

  auto next = connect(kApplication);
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->Send("four"));
  EXPECT_TRUE(WaitUntil([&] { return got().size() == 4; }));
}

TEST_F(DtlsTest, AWrongKeyOrAnUnknownIdentityFailsTheHandshake) {
  Psk wrongKey = kApplication;
  wrongKey.key[0] = '\x7f';
  Psk stranger = kApplication;
  stranger.identity = "someone-else";
  for (const Psk& psk : {wrongKey, stranger}) {
    SCOPED_TRACE(psk.identity);
    auto client = connect(psk, 2s);
    EXPECT_FALSE(client);
  }
  EXPECT_TRUE(got().empty());
}

TEST_F(DtlsTest, TheClientLearnsThatTheServerEndedItsSession) {
  // Ended on purpose, by the server's own handler, and by its silence limit.
  for (const char* ending : {"end", "last", "silence"}) {
    SCOPED_TRACE(ending);
    const int before = ended;
    auto client = connect(kApplication);
    ASSERT_TRUE(client) << client.error().Text();
    if (std::string_view(ending) == "end") {
      ASSERT_TRUE((*client)->Send("hello"));
      ASSERT_TRUE(WaitUntil([&] { return !got().empty() && got().back().ends_with("hello"); }));
      server->EndSession();
    } else if (std::string_view(ending) == "last") {
      ASSERT_TRUE((*client)->Send("last"));
    }
    EXPECT_TRUE(WaitUntil([&] { return ended == before + 1; }));
    EXPECT_TRUE(WaitUntil([&] { return !(*client)->Open(); }));
    auto sent = (*client)->Send("after");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrSessionEnded));
  }
}

TEST(DtlsHandshake, EndsWithItsContextOrItsLimitWhenThePeerIsSilent) {
  auto silent = udp::Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(silent) << silent.error().Text();
  const std::uint16_t port = silent->LocalPort();
  auto limited = Client::Connect(Context::Background(), "127.0.0.1", port, kApplication, 300ms);
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().Text().find("no answer within 300 ms"), std::string::npos)
      << limited.error().Text();

  const ContextWithCancel cancelled = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.cancel();
  });
  auto ended = Client::Connect(cancelled.context, "127.0.0.1", port, kApplication, 60s);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace quorbel::platform::dtls
