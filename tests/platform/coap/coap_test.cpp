#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/coap/coap_client.h"
#include "platform/coap/coap_guard.h"
#include "platform/coap/coap_server.h"
#include "support/metric_text.h"

// glibc declares the call behind a failed assertion only while assertions are on; the guard
// takes it in every build, so the test declares it for itself.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned line,
                                           const char* function) noexcept;

namespace quorbel::platform::coap {
namespace {

using namespace std::chrono_literals;

constexpr char kIdentity[] = "client-7";
constexpr char kKey[] = "k3y-never-shown";

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeUDPPort() {
  const int socketFD = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(socketFD, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(socketFD, reinterpret_cast<sockaddr*>(&address), &length);
  close(socketFD);
  return ntohs(address.sin_port);
}

// A server that knows one identity, echoes what it gets, and stays silent on "/silent".
class EchoServer {
 public:
  explicit EchoServer(std::uint16_t port) : port(port) { start(); }

  void start() {
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.keyFor = [](std::string_view identity) -> std::optional<std::string> {
      if (identity == kIdentity) return kKey;
      return std::nullopt;
    };
    options.handle = [this](const IncomingRequest& request) -> std::optional<Response> {
      {
        std::lock_guard lock(mu);
        seen.push_back(request);
      }
      if (JoinPath(request.path) == "/silent") return std::nullopt;
      return Response{request.method == Method::Get ? 205 : 204,
                      std::string(MethodName(request.method)) + " " + JoinPath(request.path) + " " +
                          request.payload + " as " + request.identity};
    };
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    server = std::move(*started);
  }
  void stop() { server.reset(); }

  std::vector<IncomingRequest> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  const std::uint16_t port;

 private:
  std::mutex mu;
  std::vector<IncomingRequest> seen;
  std::unique_ptr<Server> server;
};

ClientOptions clientOptions(std::uint16_t port, std::string identity = kIdentity,
                            std::string key = kKey) {
  ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.identity = std::move(identity);
  options.key = std::move(key);
  options.errorPrefix = "gateway";
  options.handshakeLimit = 5s;
  return options;
}

class CoapTest : public testing::Test {
 protected:
  EchoServer server{freeUDPPort()};
};

TEST_F(CoapTest, RequestsCarryMethodPathAndPayloadAndGetTheAnswer) {
  auto client = Client::Open(Context::Background(), clientOptions(server.port));
  ASSERT_TRUE(client) << client.error().Text();

  auto get = (*client)->Request(Context::Background(), Method::Get, "/15001/65537");
  ASSERT_TRUE(get) << get.error().Text();
  EXPECT_EQ(get->code, 205);
  EXPECT_EQ(get->payload, "GET /15001/65537  as client-7");

  auto put = (*client)->Request(Context::Background(), Method::Put, "/15001/65537",
                                R"({ "3311": [{ "5850": 1 }] })");
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(put->code, 204);
  EXPECT_EQ(put->payload, R"(PUT /15001/65537 { "3311": [{ "5850": 1 }] } as client-7)");

  auto post = (*client)->Request(Context::Background(), Method::Post, "/15011/9063", "{}");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->payload, "POST /15011/9063 {} as client-7");
}

TEST_F(CoapTest, TheAnswersOfAHubAreCountedByCode) {
  ClientOptions options = clientOptions(server.port);
  options.hub = "tradfri:counted:5684";
  auto client = Client::Open(Context::Background(), options);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Request(Context::Background(), Method::Get, "/15001/65537"));
  ASSERT_TRUE((*client)->Request(Context::Background(), Method::Put, "/15001/65537", "{}"));
  const auto count = [](const char* code) {
    return testsupport::ProcessSeries(fmt::format(
        "quorbel4_hub_requests_total{{hub=\"tradfri:counted:5684\",status=\"{}\"}}", code));
  };
  EXPECT_EQ(count("2.05"), 1);
  EXPECT_EQ(count("2.04"), 1);
}

TEST_F(CoapTest, ATrailingSlashSendsAnEmptyLastSegment) {
  auto client = Client::Open(Context::Background(), clientOptions(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Request(Context::Background(), Method::Get, "/15001/"));
  ASSERT_TRUE((*client)->Request(Context::Background(), Method::Get, "/15001"));
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, (std::vector<std::string>{"15001", ""}));
  EXPECT_EQ(seen[1].path, (std::vector<std::string>{"15001"}));
}

TEST_F(CoapTest, AnswersInBlocksArriveWholeUpToTheLimitAndNoFurther) {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = freeUDPPort();
  options.keyFor = [](std::string_view) { return std::optional<std::string>(kKey); };
  // "/<n>" answers n bytes that tell where they stand.
  options.handle = [](const IncomingRequest& request) {
    std::string answer;
    const std::size_t size = std::stoul(request.path.at(0));
    for (std::size_t i = 0; answer.size() < size; i++) answer += std::to_string(i) + ",";
    answer.resize(size);
    return std::optional(Response{205, answer});
  };
  auto big = Server::Start(std::move(options));
  ASSERT_TRUE(big) << big.error().Text();
  ClientOptions limited = clientOptions(options.port);
  limited.answerLimit = 8192;
  auto client = Client::Open(Context::Background(), std::move(limited));
  ASSERT_TRUE(client) << client.error().Text();
  auto empty = (*client)->Request(Context::Background(), Method::Get, "/0");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->payload, "");
  for (const std::size_t size : {5000, 8192}) {
    auto answer =
        (*client)->Request(Context::Background(), Method::Get, "/" + std::to_string(size));
    ASSERT_TRUE(answer) << size << ": " << answer.error().Text();
    ASSERT_EQ(answer->payload.size(), size);
    EXPECT_TRUE(answer->payload.starts_with("0,1,2,3,")) << size;
    EXPECT_EQ(answer->payload.substr(4000, 9), "1022,1023") << size;
  }
  auto refused = (*client)->Request(Context::Background(), Method::Get, "/8193");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("gateway: GET /8193 to 127.0.0.1:{}: answer over the size limit of 8 KiB",
                        options.port));
  // The session starts afresh, with nothing left of the refused answer.
  auto next = (*client)->Request(Context::Background(), Method::Get, "/10");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->payload, "0,1,2,3,4,");
}

TEST_F(CoapTest, AWrongKeyOrAnUnknownIdentityFailsTheHandshakeWithoutShowingSecrets) {
  for (const auto& [identity, key] :
       {std::pair{std::string(kIdentity), std::string("wrong-key-42")},
        std::pair{std::string("stranger"), std::string(kKey)}}) {
    // A wrong key shows only as a handshake that never completes (DTLS drops what it cannot
    // decrypt), so the limit is short here.
    auto options = clientOptions(server.port, identity, key);
    options.handshakeLimit = 1s;
    auto client = Client::Open(Context::Background(), options);
    ASSERT_FALSE(client) << identity;
    const std::string text = client.error().Text();
    EXPECT_TRUE(text.starts_with("gateway: DTLS handshake with 127.0.0.1:")) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

TEST_F(CoapTest, AnUnansweredRequestTimesOutAndTheNextOneWorksAgain) {
  auto options = clientOptions(server.port);
  options.requestLimit = 300ms;
  auto client = Client::Open(Context::Background(), options);
  ASSERT_TRUE(client) << client.error().Text();
  auto silent = (*client)->Request(Context::Background(), Method::Get, "/silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "gateway: GET /silent to 127.0.0.1:" +
                                       std::to_string(server.port) + ": no answer within 300 ms");
  auto next = (*client)->Request(Context::Background(), Method::Get, "/15001/");
  ASSERT_TRUE(next) << next.error().Text();
}

TEST_F(CoapTest, AServerThatWentAwayFailsRequestsUntilItComesBack) {
  auto client = Client::Open(Context::Background(), clientOptions(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  server.stop();
  EXPECT_FALSE((*client)->Request(Context::Background(), Method::Get, "/15001/"));
  server.start();
  auto back = (*client)->Request(Context::Background(), Method::Get, "/15001/");
  EXPECT_TRUE(back) << back.error().Text();
}

// A gateway that restarted closed our session as it went: the next request notices and makes a
// new handshake instead of talking into a session the server no longer knows.
TEST_F(CoapTest, AServerRestartedBetweenRequestsIsReconnectedAtTheNextOne) {
  auto client = Client::Open(Context::Background(), clientOptions(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  server.stop();
  server.start();
  auto next = (*client)->Request(Context::Background(), Method::Get, "/15001/");
  EXPECT_TRUE(next) << next.error().Text();
}

TEST_F(CoapTest, AnEndedContextEndsTheWait) {
  auto options = clientOptions(server.port);
  options.requestLimit = 60s;
  auto client = Client::Open(Context::Background(), options);
  ASSERT_TRUE(client) << client.error().Text();
  auto [context, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    while (server.Seen().empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto silent = (*client)->Request(context, Method::Get, "/silent");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(ErrCanceled)) << silent.error().Text();
}

TEST(CoapPath, SegmentsRoundTrip) {
  EXPECT_EQ(SplitPath("/15011/9063"), (std::vector<std::string>{"15011", "9063"}));
  EXPECT_EQ(SplitPath("/15001/"), (std::vector<std::string>{"15001", ""}));
  EXPECT_TRUE(SplitPath("/").empty());
  EXPECT_TRUE(SplitPath("").empty());
  for (const char* path : {"/15011/9063", "/15001/", "/15001", "/"}) {
    EXPECT_EQ(JoinPath(SplitPath(path)), path);
  }
}

// The process-ending calls libcoap makes come back to the guarded caller as a status; the test
// program is linked like every user of the library, so its own calls take the same way.
TEST(CoapGuard, ExitAndFailedAssertionsInsideAGuardReturnTheirStatus) {
  EXPECT_EQ(detail::Guarded([] { std::exit(255); }), 255);
  EXPECT_EQ(detail::Guarded([] { __assert_fail("gave up", __FILE__, __LINE__, __func__); }),
            detail::kAssertionStatus);
  EXPECT_EQ(detail::Guarded([] {}), std::nullopt);
}

}  // namespace
}  // namespace quorbel::platform::coap
