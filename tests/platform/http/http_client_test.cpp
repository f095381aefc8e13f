#include "platform/http/http_client.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/scripted_server.h"
#include "support/loopback.h"
#include "support/metric_text.h"
#include "support/wait_until.h"

namespace quorbel::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReceivedRequest;
using testing::ScriptedServer;
using testsupport::WaitUntil;

// Loopback tests must not wander off to a proxy of the machine's environment.
ClientOptions direct(ClientOptions options = {}) {
  options.proxy = ProxySource::None;
  return options;
}

ScriptedServer::Handler answering(std::string answer) {
  return [answer](const ReceivedRequest&, Connection& connection) { connection.Write(answer); };
}

std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

TEST(HTTPClient, SendsTheRequestAsGivenAndReadsTheWholeAnswer) {
  ScriptedServer server(
      answering(ScriptedServer::Answer("404 Not Found", "no such light", "X-Answer: yes\r\n")));
  Client client(direct());
  Request request("PUT", server.URL("//clip/v2/resource/light/1"));
  request.headers = {{"hue-application-key", ""}, {"X-Kind", "light"}};
  request.body = R"({"on":{"on":true}})";
  const Result<Response> response = client.Send(Context::Background(), request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->statusLine, "404 Not Found");
  EXPECT_EQ(response->HeaderValue("x-answer"), "yes");
  EXPECT_EQ(response->body, "no such light");
  EXPECT_EQ(response->peerPublicKey, "") << "plain HTTP has no peer key";

  const std::vector<ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "//clip/v2/resource/light/1");
  EXPECT_EQ(requests[0].body, R"({"on":{"on":true}})");
  EXPECT_TRUE(requests[0].HasHeader("hue-application-key")) << "an empty value is still sent";
  EXPECT_EQ(requests[0].Header("hue-application-key"), "");
  EXPECT_EQ(requests[0].Header("X-Kind"), "light");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type")) << "no form type the caller did not ask for";
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
}

// What the hub answered counts by status, no answer as "none", and a request its caller ended
// not at all.
TEST(HTTPClient, TheAnswersOfAHubAreCountedByStatus) {
  const auto count = [](const char* status) {
    return testsupport::ProcessSeries(
        fmt::format("quorbel4_hub_requests_total{{hub=\"hue:counted\",status=\"{}\"}}", status));
  };
  ScriptedServer server(answering(ScriptedServer::Answer("429 Too Many Requests", "")));
  Client client(direct());
  Request refused("PUT", server.URL("/clip/v2/resource/light/1"));
  refused.hub = "hue:counted";
  ASSERT_TRUE(client.Send(Context::Background(), refused));
  ASSERT_TRUE(client.Send(Context::Background(), refused));
  Request unanswered("GET", fmt::format("http://127.0.0.1:{}/", testsupport::FreeLoopbackPort()));
  unanswered.hub = "hue:counted";
  ASSERT_FALSE(client.Send(Context::Background(), unanswered));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_FALSE(client.Send(ended, refused));
  EXPECT_EQ(count("429"), 2);
  EXPECT_EQ(count("none"), 1);
}

TEST(HTTPClient, PostWithoutBodySendsAnEmptyOne) {
  ScriptedServer server(answering(ScriptedServer::Answer("200 OK", "[]")));
  Client client(direct());
  const Result<Response> response =
      client.Send(Context::Background(), Request("POST", server.URL("/api/v1/new/")));
  ASSERT_TRUE(response) << response.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Content-Length"), "0");
}

TEST(HTTPClient, AReusedConnectionCarriesNothingOverFromTheRequestBefore) {
  ScriptedServer server([](const ReceivedRequest& request, Connection& connection) {
    connection.Write(request.method == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                              : ScriptedServer::Answer("200 OK", "ok"));
  });
  Client client(direct());
  Request put("PUT", server.URL("/a"));
  put.headers = {{"X-Once", "1"}};
  put.body = "{}";
  ASSERT_TRUE(client.Send(Context::Background(), put));
  ASSERT_TRUE(client.Send(Context::Background(), Request("HEAD", server.URL("/b"))));
  ASSERT_TRUE(client.Send(Context::Background(), Request("GET", server.URL("/c"))));

  const std::vector<ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(server.AcceptedConnections(), 1);
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(requests[2].method, "GET");
  for (const ReceivedRequest& later : {requests[1], requests[2]}) {
    EXPECT_FALSE(later.HasHeader("X-Once")) << later.method;
    EXPECT_FALSE(later.HasHeader("Content-Length")) << later.method;
    EXPECT_EQ(later.body, "") << later.method;
  }
}

struct IdleCase {
  std::string name;
  std::size_t maxIdle;
  std::size_t maxIdlePerHost;
  int connectionsForTwoRoundsOfTwo;
};

class IdleConnections : public ::testing::TestWithParam<IdleCase> {};

// Two rounds of two simultaneous requests: the second round reuses what the first one left idle.
TEST_P(IdleConnections, AreKeptWithinTheirLimits) {
  std::atomic<int> arrived{0};
  std::atomic<int> round{1};
  ScriptedServer server([&](const ReceivedRequest&, Connection& connection) {
    ++arrived;
    // Both requests of a round are in flight at once.
    WaitUntil([&] { return arrived >= 2 * round; });
    connection.Write(ScriptedServer::Answer("200 OK", "ok"));
  });
  ClientOptions options = direct();
  options.maxIdleConnections = GetParam().maxIdle;
  options.maxIdleConnectionsPerHost = GetParam().maxIdlePerHost;
  Client client(options);
  for (; round <= 2; ++round) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&] {
        EXPECT_TRUE(client.Send(Context::Background(), Request("GET", server.URL("/state"))));
      });
    for (std::thread& caller : callers) caller.join();
  }
  EXPECT_EQ(server.AcceptedConnections(), GetParam().connectionsForTwoRoundsOfTwo);
}

INSTANTIATE_TEST_SUITE_P(HTTPClient, IdleConnections,
                         ::testing::Values(IdleCase{"TwoPerHost", 100, 2, 2},
                                           IdleCase{"OnePerHost", 100, 1, 3},
                                           IdleCase{"OneInTotal", 1, 2, 3},
                                           IdleCase{"NoKeepAlive", 0, 2, 4}),
                         [](const auto& info) { return info.param.name; });

TEST(HTTPClient, SequentialRequestsShareOneConnection) {
  ScriptedServer server(answering(ScriptedServer::Answer("200 OK", "ok")));
  Client client(direct());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.Send(Context::Background(), Request("GET", server.URL("/state"))));
  EXPECT_EQ(server.AcceptedConnections(), 1);
}

TEST(HTTPClient, AConnectionIdleBeyondTheTimeOutIsNotReused) {
  ScriptedServer server(answering(ScriptedServer::Answer("200 OK", "ok")));
  ClientOptions options = direct();
  options.idleTimeout = 1s;
  Client client(options);
  ASSERT_TRUE(client.Send(Context::Background(), Request("GET", server.URL("/"))));
  const auto idleFrom = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Clock::now() - idleFrom > 1100ms; }));
  ASSERT_TRUE(client.Send(Context::Background(), Request("GET", server.URL("/"))));
  EXPECT_EQ(server.AcceptedConnections(), 2);
}

// The server reads the request and never answers, until the client goes away.
struct StallingServer {
  StallingServer()
      : server([this](const ReceivedRequest&, Connection& connection) {
          if (connection.WaitForClientClose()) ++clientsGone;
        }) {}

  std::atomic<int> clientsGone{0};
  ScriptedServer server;
};

TEST(HTTPClient, CancellingTheContextAbortsAStalledRequest) {
  StallingServer stalling;
  Client client(direct());
  auto [context, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    WaitUntil([&] { return !stalling.server.Requests().empty(); });
    cancel();
  });
  const Result<Response> response = client.Send(context, Request("GET", stalling.server.URL("/")));
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(ErrCanceled));
  EXPECT_EQ(response.error().Text(), "context canceled");
  EXPECT_TRUE(WaitUntil([&] { return stalling.clientsGone == 1; })) << "the connection is closed";
}

TEST(HTTPClient, AnExpiredDeadlineAbortsAStalledRequest) {
  StallingServer stalling;
  Client client(direct());
  const auto [context, cancel] = WithTimeout(Context::Background(), 100ms);
  const Result<Response> response = client.Send(context, Request("GET", stalling.server.URL("/")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(response.error().Is(ErrDeadlineExceeded));
}

TEST(HTTPClient, AnEndedContextSendsNothing) {
  ScriptedServer server(answering(ScriptedServer::Answer("200 OK", "ok")));
  Client client(direct());
  auto [context, cancel] = WithCancel(Context::Background());
  cancel();
  const Result<Response> response = client.Send(context, Request("GET", server.URL("/")));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(ErrCanceled));
  EXPECT_EQ(server.AcceptedConnections(), 0);
}

TEST(HTTPClient, TheTotalTimeLimitEndsAStalledRequest) {
  StallingServer stalling;
  ClientOptions options = direct();
  options.totalTimeout = 200ms;
  Client client(options);
  const Result<Response> response =
      client.Send(Context::Background(), Request("GET", stalling.server.URL("/")));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().Is(ErrDeadlineExceeded)) << "the client's own limit, not a context";
  EXPECT_THAT(response.error().Text(), HasSubstr("timed out"));
}

TEST(HTTPClient, AStreamedBodyArrivesLineByLineWhileTheServerIsStillSending) {
  std::atomic<bool> secondPart{false};
  const std::string longLine(10000, 'x');
  ScriptedServer server([&](const ReceivedRequest&, Connection& connection) {
    connection.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    connection.Write(chunk(": hi\n\nid: 1\ndata: [1]\n") + chunk("sec"));
    // Nothing more until the client has read the lines so far.
    WaitUntil([&] { return secondPart.load(); });
    connection.Write(chunk("ond\r\n" + longLine + "\n") + chunk("no line feed") + "0\r\n\r\n");
  });
  Client client(direct());
  Request request("GET", server.URL("/eventstream/clip/v2"));
  request.headers = {{"Accept", "text/event-stream"}};
  Result<StreamedResponse> response = client.Open(Context::Background(), request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->HeaderValue("Content-Type"), "text/event-stream");
  BodyStream& body = *response->body;
  for (const char* expected : {": hi", "", "id: 1", "data: [1]"}) {
    const Result<std::string> line = body.ReadLine();
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, expected);
  }
  secondPart = true;
  for (const std::string& expected : {std::string("second"), longLine}) {
    const Result<std::string> line = body.ReadLine();
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, expected);
  }
  const Result<std::string> end = body.ReadLine();
  ASSERT_FALSE(end) << "a tail without a line feed is no line: " << *end;
  EXPECT_TRUE(end.error().Is(ErrEndOfBody));
}

TEST(HTTPClient, AStreamReadEndsWithItsContext) {
  ScriptedServer server([](const ReceivedRequest&, Connection& connection) {
    connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("data: []\n"));
    connection.WaitForClientClose();
  });
  Client client(direct());
  // Far beyond what opening takes; the second read waits for it.
  const auto [context, cancel] = WithTimeout(Context::Background(), 1s);
  Result<StreamedResponse> response = client.Open(context, Request("GET", server.URL("/events")));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body->ReadLine(), "data: []");
  const Result<std::string> line = response->body->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(ErrDeadlineExceeded));
}

TEST(HTTPClient, DiscardReadsABodyToItsEnd) {
  ScriptedServer server([](const ReceivedRequest&, Connection& connection) {
    connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunk(std::string(100000, 'z')) + chunk("{}") + "0\r\n\r\n");
  });
  Client client(direct());
  Result<StreamedResponse> response =
      client.Open(Context::Background(), Request("GET", server.URL("/api/v1/key/events?id=4")));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_TRUE(response->body->Discard());
}

// A body at the limit is read; one beyond it fails as soon as it goes over, also when it would
// never end, and the client stops reading it.
TEST(HTTPClient, AnAnswerBeyondTheSizeLimitFailsNamingTheLimit) {
  const std::string atLimit(1024, 'a');
  struct Case {
    const char* name;
    std::function<void(Connection&)> answer;
    bool fits;
  } cases[] = {
      {"at the limit",
       [&](Connection& connection) { connection.Write(ScriptedServer::Answer("200 OK", atLimit)); },
       true},
      {"with a length beyond it",
       [&](Connection& connection) {
         connection.Write(ScriptedServer::Answer("200 OK", atLimit + "b"));
       },
       false},
      {"chunked without end",
       [&](Connection& connection) {
         connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("["));
         while (connection.Write(chunk(std::string(4096, ' ')))) {
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        [&](const ReceivedRequest&, Connection& connection) { c.answer(connection); });
    ClientOptions options = direct();
    options.maxAnswerBytes = 1024;
    Client client(options);
    const Result<Response> response =
        client.Send(Context::Background(), Request("GET", server.URL("/clip/v2/resource")));
    if (c.fits) {
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->body, atLimit);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().Is(ErrAnswerTooLarge));
    EXPECT_EQ(
        response.error().Text(),
        fmt::format("GET http://127.0.0.1:{}: answer over the size limit of 1 KiB", server.Port()));
  }
}

TEST(HTTPClient, AStreamedLineBeyondTheSizeLimitEndsTheBody) {
  ScriptedServer server([](const ReceivedRequest&, Connection& connection) {
    connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunk(std::string(1000, 'a') + "\n"));
    // A line that never ends.
    while (connection.Write(chunk(std::string(4096, 'b')))) {
    }
  });
  ClientOptions options = direct();
  options.maxAnswerBytes = 1024;
  Client client(options);
  Result<StreamedResponse> response =
      client.Open(Context::Background(), Request("GET", server.URL("/eventstream/clip/v2")));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body->ReadLine(), std::string(1000, 'a'));
  const Result<std::string> line = response->body->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(ErrAnswerTooLarge));
  EXPECT_THAT(line.error().Text(), HasSubstr("a line of the answer over the size limit of 1 KiB"));
}

TEST(HTTPClient, ATransportErrorNamesTheOriginButNeverThePath) {
  std::uint16_t closedPort = 0;
  {
    ScriptedServer gone(answering(""));
    closedPort = gone.Port();
  }
  Client client(direct());
  const Result<Response> response = client.Send(
      Context::Background(),
      Request("GET", fmt::format("http://127.0.0.1:{}/api/v1/secret-key/state", closedPort)));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Text(),
              ::testing::StartsWith(fmt::format("GET http://127.0.0.1:{}: ", closedPort)));
  EXPECT_THAT(response.error().Text(), Not(HasSubstr("secret-key")));
}

struct UnsafeCase {
  std::string name;
  std::function<void(Request&)> change;
  std::string error;
};

class UnsafeRequests : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeRequests, AreRefusedBeforeAnythingIsSent) {
  ScriptedServer server(answering(ScriptedServer::Answer("200 OK", "ok")));
  Request request("GET", server.URL("/"));
  GetParam().change(request);
  Client client(direct());
  const Result<Response> response = client.Send(Context::Background(), request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Text(), HasSubstr(GetParam().error));
  EXPECT_THAT(response.error().Text(), Not(HasSubstr("secret")));
  EXPECT_EQ(server.AcceptedConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HTTPClient, UnsafeRequests,
    ::testing::Values(
        UnsafeCase{"LineBreakInAValue",
                   [](Request& r) {
                     r.headers = {{"hue-application-key", "secret\r\nX-Injected: 1"}};
                   },
                   "invalid value of header \"hue-application-key\""},
        UnsafeCase{"BlankInAName",
                   [](Request& r) {
                     r.headers = {{"Bad Name", "1"}};
                   },
                   "invalid header name"},
        UnsafeCase{"MethodWithABlank", [](Request& r) { r.method = "GET /x"; },
                   "invalid request method"},
        UnsafeCase{"PinThatIsAFileName", [](Request& r) { r.pinnedPublicKey = "/etc/secret.pem"; },
                   "invalid pinned key"},
        UnsafeCase{"FileURL", [](Request& r) { r.url = "file:///etc/secret"; },
                   "unsupported URL scheme \"file\""},
        UnsafeCase{"NoScheme", [](Request& r) { r.url = "127.0.0.1/secret"; }, "invalid URL"}),
    [](const auto& info) { return info.param.name; });

// A proxy from the environment receives the request in its absolute form; with proxies off the
// same variable is ignored.
TEST(HTTPClient, TakesTheProxyFromTheEnvironmentWhenAsked) {
  ScriptedServer proxy(answering(ScriptedServer::Answer("200 OK", "via proxy")));
  ASSERT_EQ(setenv("http_proxy", proxy.URL("").c_str(), 1), 0);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Client fromEnvironment(ClientOptions{});
  const Result<Response> proxied =
      fromEnvironment.Send(Context::Background(), Request("GET", "http://hub.invalid/api/x"));
  Client withoutProxy(direct());
  const Result<Response> unproxied =
      withoutProxy.Send(Context::Background(), Request("GET", "http://hub.invalid/api/x"));
  unsetenv("http_proxy");

  ASSERT_TRUE(proxied) << proxied.error().Text();
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://hub.invalid/api/x");
  EXPECT_FALSE(unproxied) << "hub.invalid does not resolve";
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace quorbel::platform::http
