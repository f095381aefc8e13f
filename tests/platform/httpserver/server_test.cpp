#include "platform/httpserver/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http_client.h"
#include "platform/httpserver/tls_identity.h"
#include "support/raw_connection.h"
#include "support/wait_until.h"

namespace quorbel::platform::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RawConnection;

enum class Transport { Plain, Tls };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tls ? "Tls" : "Plain";
}

const TlsIdentity& sharedIdentity() {
  static const TlsIdentity identity = [] {
    auto generated = GenerateSelfSigned("quorbel-test");
    EXPECT_TRUE(generated) << generated.error().Text();
    return generated.value_or(TlsIdentity{});
  }();
  return identity;
}

// A client of the kind the drivers use: no proxy from the environment, no certificate checks
// (the identities here are self-signed), and a limit so that a faulty server fails the test.
http::Client testClient() {
  http::ClientOptions options;
  options.proxy = http::ProxySource::None;
  options.certificates = http::CertificateCheck::Off;
  options.totalTimeout = 20s;
  return http::Client(options);
}

std::string url(const Server& server, Transport transport, std::string_view target) {
  return (transport == Transport::Tls ? "https://" : "http://") + std::string("127.0.0.1:") +
         std::to_string(server.Port()) + std::string(target);
}

std::unique_ptr<Server> serve(ServerOptions options, Transport transport = Transport::Plain) {
  options.listen = "127.0.0.1:0";
  if (transport == Transport::Tls) options.tls = sharedIdentity();
  auto server = Server::New(std::move(options));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// Hands the streams that the server opens over to the test thread.
class StreamCatcher {
 public:
  StreamProducer Producer() {
    return [this](std::shared_ptr<ResponseStream> stream) {
      std::lock_guard lock(mu);
      caught = std::move(stream);
      changed.notify_all();
    };
  }

  std::shared_ptr<ResponseStream> Wait() {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 10s, [&] { return caught != nullptr; });
    return caught;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<ResponseStream> caught;
};

// A server whose "/events" streams, each stream handed to `catcher`.
std::unique_ptr<Server> streamingServer(StreamCatcher& catcher, Transport transport) {
  ServerOptions options;
  options.routes.Add("GET", "/events", [&catcher](const Request&) {
    Response response{200, "text/event-stream", "", {{"Cache-Control", "no-cache"}}, {}};
    response.stream = catcher.Producer();
    return response;
  });
  return serve(std::move(options), transport);
}

class StreamingTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    server = streamingServer(catcher, GetParam());
    ASSERT_NE(server, nullptr);
  }

  StreamCatcher catcher;
  std::unique_ptr<Server> server;
  http::Client client = testClient();
};

INSTANTIATE_TEST_SUITE_P(Transports, StreamingTest,
                         ::testing::Values(Transport::Plain, Transport::Tls), transportName);

TEST_P(StreamingTest, LinesArriveAsTheProducerWritesThemUntilItCloses) {
  auto opened =
      client.Open(Context::Background(), http::Request("GET", url(*server, GetParam(), "/events")));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->HeaderValue("Content-Type"), "text/event-stream");
  EXPECT_EQ(opened->HeaderValue("Cache-Control"), "no-cache");
  auto stream = catcher.Wait();
  ASSERT_NE(stream, nullptr);

  // Each line is read before the next one is written, so none can ride along with another.
  for (const std::string line : {"id: 1", "data: [{\"type\":\"update\"}]", ""}) {
    ASSERT_TRUE(stream->Write(line + "\n"));
    auto read = opened->body->ReadLine();
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, line);
  }
  stream->Close();
  auto end = opened->body->ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(http::ErrEndOfBody)) << end.error().Text();
  EXPECT_TRUE(stream->Ended().WaitFor(10s));
  EXPECT_FALSE(stream->Write("late\n"));
}

TEST_P(StreamingTest, TheProducerLearnsThatItsClientWentAway) {
  auto opened =
      client.Open(Context::Background(), http::Request("GET", url(*server, GetParam(), "/events")));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto stream = catcher.Wait();
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Write("hello\n"));
  ASSERT_TRUE(opened->body->ReadLine());
  EXPECT_FALSE(stream->Ended().Done());

  opened->body.reset();  // aborts the transfer and closes its connection
  EXPECT_TRUE(stream->Ended().WaitFor(10s)) << "the producer never learnt that the client left";
  EXPECT_FALSE(stream->Write("anyone?\n"));
}

// A producer's thread that writes on while the server goes: the stream ends, and nothing of the
// server is touched from that thread once it is gone (for the sanitizers; repeated, since the
// window is narrow).
TEST_P(StreamingTest, AProducerWritingWhileTheServerGoesLearnsItsStreamEnded) {
  for (int round = 0; round < 10; ++round) {
    StreamCatcher caught;
    auto going = streamingServer(caught, GetParam());
    ASSERT_NE(going, nullptr);
    auto opened = client.Open(Context::Background(),
                              http::Request("GET", url(*going, GetParam(), "/events")));
    ASSERT_TRUE(opened) << opened.error().Text();
    auto stream = caught.Wait();
    ASSERT_NE(stream, nullptr);
    std::atomic<bool> stopped{false};
    std::thread producer([&] {
      while (stream->Write("tick\n")) {
      }
      stopped = true;
    });
    ASSERT_TRUE(opened->body->ReadLine());
    going.reset();
    EXPECT_TRUE(stream->Ended().WaitFor(10s)) << "round " << round;
    producer.join();
    EXPECT_TRUE(stopped);
  }
}

TEST(HTTPServer, ServesHttpsWithTheKeyItsPinNames) {
  ServerOptions options;
  options.routes.Add("GET", "/hello", [](const Request&) { return TextResponse(200, "hi"); });
  auto server = serve(std::move(options), Transport::Tls);
  ASSERT_NE(server, nullptr);

  auto response = testClient().Send(Context::Background(),
                                    http::Request("GET", url(*server, Transport::Tls, "/hello")));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hi");
  EXPECT_THAT(server->PublicKeyPin(), StartsWith("sha256//"));
  EXPECT_EQ(response->peerPublicKey, server->PublicKeyPin());
  EXPECT_EQ(PublicKeyPin(sharedIdentity().certificatePem), server->PublicKeyPin());
}

TEST(HTTPServer, AnIdentityKeepsItsPinAcrossRestartsAndANewOneDiffers) {
  auto pinOfAServerWith = [](const TlsIdentity& identity) {
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.tls = identity;
    auto server = Server::New(std::move(options));
    EXPECT_TRUE(server) << server.error().Text();
    return server ? (*server)->PublicKeyPin() : std::string();
  };
  const std::string first = pinOfAServerWith(sharedIdentity());
  EXPECT_EQ(pinOfAServerWith(sharedIdentity()), first);
  auto other = GenerateSelfSigned("quorbel-test");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE(pinOfAServerWith(*other), first);
}

TEST(HTTPServer, HandlersSeeTheTargetAsSentAndRoutingFollowsTheSlashOption) {
  struct Case {
    PathSlashes slashes;
    int status;  // of "//clip/v2/resource?x=1" against the route "/clip/v2/resource"
  } cases[] = {{PathSlashes::Keep, 404}, {PathSlashes::Merge, 200}};
  for (const Case& c : cases) {
    ServerOptions options;
    options.slashes = c.slashes;
    options.routes.Add("GET", "/clip/v2/resource", [](const Request& request) {
      return TextResponse(200, request.target + " " + request.path + " " + request.query);
    });
    options.routes.Add("GET", "//clip/v2/exact",
                       [](const Request& request) { return TextResponse(200, request.target); });
    auto server = serve(std::move(options));
    ASSERT_NE(server, nullptr);
    http::Client client = testClient();
    auto get = [&](std::string_view target) {
      auto response = client.Send(Context::Background(),
                                  http::Request("GET", url(*server, Transport::Plain, target)));
      EXPECT_TRUE(response) << response.error().Text();
      return response.value_or(http::Response{});
    };
    auto merged = get("//clip/v2/resource?x=1");
    EXPECT_EQ(merged.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(merged.body, "//clip/v2/resource?x=1 /clip/v2/resource x=1");
    }
    // Kept slashes let a route name them.
    EXPECT_EQ(get("//clip/v2/exact").status, c.slashes == PathSlashes::Keep ? 200 : 404);
  }
}

// What a route answers later: the answer it was handed, taken by the test from another thread.
class LaterAnswers {
 public:
  Response Route(std::chrono::milliseconds limit) {
    Response waiting;
    waiting.headers.emplace_back("X-Route", "kept");
    Later later;
    later.limit = limit;
    later.start = [this](Answer answer) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(answer));
      changed.notify_all();
    };
    later.expired = [] { return TextResponse(503, "too late"); };
    waiting.later = std::move(later);
    return waiting;
  }
  Answer Next() {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 20s, [&] { return given < answers.size(); });
    return given < answers.size() ? answers[given++] : Answer([](Response) {});
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Answer> answers;  // guarded by mu
  std::size_t given = 0;        // guarded by mu
};

TEST_P(StreamingTest, AnAnswerGivenLaterGoesOutOnceOrItsTimeLimitAnswers) {
  LaterAnswers later;
  ServerOptions options;
  options.routes.Add("GET", "/later", [&](const Request&) { return later.Route(20s); });
  options.routes.Add("GET", "/expires", [&](const Request&) { return later.Route(50ms); });
  server = serve(std::move(options), GetParam());
  ASSERT_NE(server, nullptr);

  std::thread answering([&] {
    Answer answer = later.Next();
    answer(TextResponse(201, "done"));
    answer(TextResponse(500, "once only"));
  });
  auto answered =
      client.Send(Context::Background(), http::Request("GET", url(*server, GetParam(), "/later")));
  answering.join();
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(answered->status, 201);
  EXPECT_EQ(answered->body, "done");
  EXPECT_EQ(answered->HeaderValue("X-Route").value_or(""), "kept");

  auto expired = client.Send(Context::Background(),
                             http::Request("GET", url(*server, GetParam(), "/expires")));
  ASSERT_TRUE(expired) << expired.error().Text();
  EXPECT_EQ(expired->status, 503);
  EXPECT_EQ(expired->body, "too late");
  later.Next()(TextResponse(200, "after the limit"));  // finds no request waiting
}

// Writes nothing; a session that stays open.
class QuietFeed final : public WebSocketFeed {
 public:
  Step Next(Clock::time_point) override { return {}; }
  void Written(Clock::time_point) override {}
};

TEST(HTTPServer, IdleConnectionsMakeRoomAndOnlyBusyOnesFillTheCap) {
  LaterAnswers later;
  ServerOptions options;
  options.maxConnections = 4;
  options.maxWebSockets = 1;
  options.routes.Add("GET", "/ok", [](const Request&) { return TextResponse(200, "ok"); });
  options.routes.Add("GET", "/busy", [&](const Request&) { return later.Route(20s); });
  options.webSockets.push_back(
      {"/feed", [](std::function<void()>) { return std::make_unique<QuietFeed>(); }});
  auto server = serve(std::move(options));
  ASSERT_NE(server, nullptr);
  const std::uint16_t port = server->Port();

  // Ten clients that connect and say nothing, more than there are places: each new one takes the
  // place of the one silent longest, which is closed.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(silent.back()->Connected());
  }
  http::Client client = testClient();
  auto answered = client.Send(Context::Background(),
                              http::Request("GET", url(*server, Transport::Plain, "/ok")));
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return silent.front()->ClosedSilently(); }));

  // Requests that wait for their answers are busy: four of them fill the cap.
  std::vector<std::unique_ptr<RawConnection>> busy;
  std::vector<Answer> answers;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(busy.back()->Send("GET /busy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    answers.push_back(later.Next());
  }
  RawConnection refused(port);
  const std::string full = refused.ReadToEnd();
  EXPECT_THAT(full, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(full, HasSubstr("Retry-After: 1\r\n"));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    answers[i](TextResponse(200, "answered"));
    EXPECT_THAT(busy[i]->ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  }

  // WebSocket sessions have places of their own.
  const std::string upgrade =
      "GET /feed HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  RawConnection session(port);
  EXPECT_TRUE(session.Send(upgrade));
  EXPECT_THAT(session.ReadHead(), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  RawConnection second(port);
  EXPECT_TRUE(second.Send(upgrade));
  EXPECT_THAT(second.ReadToEnd(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  auto beside = client.Send(Context::Background(),
                            http::Request("GET", url(*server, Transport::Plain, "/ok")));
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->status, 200);
}

TEST(HTTPServer, RefusesARequestWithTwoHostHeaders) {
  ServerOptions options;
  options.routes.Add("GET", "/ok", [](const Request&) { return TextResponse(200, "ok"); });
  auto server = serve(std::move(options));
  ASSERT_NE(server, nullptr);
  RawConnection connection(server->Port());
  ASSERT_TRUE(connection.Connected());
  EXPECT_TRUE(connection.Send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"));
  EXPECT_THAT(connection.ReadToEnd(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(HTTPServer, ReturnsListenAndSetupFailuresToTheCaller) {
  ServerOptions first;
  first.listen = "127.0.0.1:0";
  auto taken = Server::New(std::move(first));
  ASSERT_TRUE(taken) << taken.error().Text();
  const std::string takenAddress = "127.0.0.1:" + std::to_string((*taken)->Port());

  struct Case {
    std::string listen;
    std::optional<TlsIdentity> tls;
    std::string error;
  } cases[] = {
      {takenAddress, std::nullopt, "listen tcp " + takenAddress + ": bind: Address already in use"},
      {"127.0.0.1", std::nullopt, "missing port in address"},
      {"127.0.0.1:70000", std::nullopt, "invalid port \"70000\""},
      {"127.0.0.1:0", TlsIdentity{"not a certificate", "not a key"}, "TLS certificate"},
      {"127.0.0.1:0",
       TlsIdentity{sharedIdentity().certificatePem, GenerateSelfSigned("x")->privateKeyPem},
       "TLS private key"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.listen = c.listen;
    options.tls = c.tls;
    auto server = Server::New(std::move(options));
    ASSERT_FALSE(server) << c.listen;
    EXPECT_THAT(server.error().Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace quorbel::platform::httpserver
