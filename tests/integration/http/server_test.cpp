#include "platform/httpserver/server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/httpserver/access_policy.h"
#include "platform/httpserver/static_files.h"
#include "services/httpapiv1/frontend_files.h"
#include "services/httpapiv1/service.h"
#include "services/httpapiv1/subscription.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::httpapiv1 {
namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::SendRaw;
using testsupport::ServerClosesAfter;
using testsupport::WebSocketClient;
using namespace platform::httpserver;

struct Named final : Event {
  explicit Named(std::string name) : name(std::move(name)) {}
  std::string EventDescription() const override { return name; }
  std::string name;
};

std::string joined(std::span<const EventPtr> batch) {
  std::string text;
  for (const EventPtr& item : batch) text += (text.empty() ? "" : ",") + item->EventDescription();
  return text;
}

// "huge" stands for a message too large for the socket buffers, so its write waits for the client.
std::string joinedOrHuge(std::span<const EventPtr> batch) {
  std::string text = joined(batch);
  return text.starts_with("huge") ? std::string(32 << 20, 'h') : text;
}

// A server with a few routes, the embedded files and two WebSocket feeds whose queue and change log
// the test fills, the way the HTTP service fills them from the bus.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.maxBodyBytes = kMaxBodyBytes;
    AccessPolicy({"http://panel.home"}, {}, {}).InstallOn(options, std::string(kHostRefusal));
    // Short enough for the silent-client test, long enough for a 1 MiB body on a loaded machine.
    options.requestTimeout = 2s;
    options.routes.Add("GET", "/echo/:value", [](const Request& request) {
      return TextResponse(200, request.Param("value"));
    });
    options.routes.Add("POST", "/size", [](const Request& request) {
      return TextResponse(200, std::to_string(request.body.size()));
    });
    options.routes.Add("GET", "/throw", [](const Request&) -> Response {
      throw std::runtime_error("handler fault");
    });
    options.routes.Add("GET", "/*",
                       [this](const Request& request) { return files.Serve(request.path); });
    options.webSockets.push_back({"/changes", [this](std::function<void()> wake) {
                                    return std::make_unique<ChangedEntriesFeed>(
                                        changes.Join(std::move(wake)),
                                        [] { return std::string("full"); });
                                  }});
    options.webSockets.push_back({"/lists", [this](std::function<void()> wake) {
                                    auto queue = add(std::move(wake));
                                    return std::make_unique<PatchListFeed>(
                                        queue, joinedOrHuge, [this, queue] { remove(queue); },
                                        Clock::now() - 1h);
                                  }});
    auto server = Server::New(std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    this->server = std::move(*server);
    port = this->server->Port();
  }

  std::shared_ptr<SubscriptionQueue> add(std::function<void()> wake) {
    auto queue = std::make_shared<SubscriptionQueue>();
    queue->SetWake(std::move(wake));
    std::lock_guard lock(mu);
    queues.push_back(queue);
    return queue;
  }

  void remove(const std::shared_ptr<SubscriptionQueue>& queue) {
    std::lock_guard lock(mu);
    std::erase(queues, queue);
  }

  bool waitForQueues(std::size_t count) {
    return testsupport::WaitUntil([&] {
      std::lock_guard lock(mu);
      return queues.size() == count;
    });
  }

  bool waitForReaders(bool present) {
    return testsupport::WaitUntil([&] { return changes.HasReaders() == present; });
  }

  // The name is the patch's subject too, and a newer patch of a name stands in for an older one.
  void offer(std::string name) {
    auto patch = std::make_shared<const Named>(name);
    std::lock_guard lock(mu);
    const Subject subject = subjects.Of(name);
    auto footprint = std::make_shared<uistate::PatchFootprint>();
    footprint->key = name;
    for (auto& queue : queues) queue->Offer(patch, subject, footprint);
    changes.Note({{name, patch}});
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  StaticFiles files{FrontendFiles()};
  ChangeLog changes{joined};
  std::mutex mu;
  std::vector<std::shared_ptr<SubscriptionQueue>> queues;  // guarded by mu
  SubjectNumbers subjects;                                 // guarded by mu
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, RoutesRequestsAndAnswersErrorsAsJson) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/echo/hs:120%2C1?ignored=1", 200, "hs:120,1"},
      {"HEAD", "/echo/abc", 200, ""},
      {"POST", "/size", 200, "5"},
      {"POST", "/echo/x", 405, R"({"message":"Method Not Allowed"})"},
      {"PUT", "/size", 405, R"({"message":"Method Not Allowed"})"},
      {"GET", "/no/such/file", 404, R"({"message":"Not Found"})"},
      {"GET", "/throw", 500, R"({"message":"Internal Server Error"})"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 400, R"({"message":"invalid URL path"})"},
  };
  for (const Case& c : cases) {
    auto reply = Fetch(port, c.method, c.target, {}, c.method == "POST" ? "hello" : "");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Fetch(port, "HEAD", "/echo/abc").headers["content-length"], "3");
}

TEST_F(ServerTest, AnswersPipelinedRequestsOnOneConnectionInOrder) {
  std::string raw;
  for (const char* value : {"one", "two", "three"}) {
    raw += "GET /echo/" + std::string(value) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  }
  auto replies = testsupport::SendRawReadingMany(port, raw, 3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "one");
  EXPECT_EQ(replies[1].body, "two");
  EXPECT_EQ(replies[2].body, "three");
}

TEST_F(ServerTest, ServesTheEmbeddedPage) {
  auto page = Fetch(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>"), std::string::npos);
}

TEST_F(ServerTest, RefusesForeignHostNames) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example", 403},
      {"evil.example:8080", 403},
      {"localhost", 200},
      {"[::1]:80", 200},
  };
  for (const Case& c : cases) {
    auto reply = Fetch(port, "GET", "/echo/x", {{"Host", c.host}});
    EXPECT_EQ(reply.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_NE(reply.body.find(kAllowedHostsVariable), std::string::npos);
    }
  }
  auto noHost = SendRaw(port, "GET /echo/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(noHost.status, 403);
  auto upgrade = SendRaw(port,
                         "GET /changes HTTP/1.1\r\nHost: evil.example\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(upgrade.status, 403);
}

TEST_F(ServerTest, RefusesLargeBodiesBeforeReadingThem) {
  std::string head = "POST /size HTTP/1.1\r\nHost: " + host() +
                     "\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n";
  EXPECT_EQ(SendRaw(port, head + "\r\n").status, 413);
  EXPECT_EQ(SendRaw(port, head + "Expect: 100-continue\r\n\r\n").status, 413);

  std::string chunked = "POST /size HTTP/1.1\r\nHost: " + host() +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                        std::string(0x100000, 'x') + "\r\n10\r\n" + std::string(16, 'x') +
                        "\r\n0\r\n\r\n";
  EXPECT_EQ(SendRaw(port, chunked).status, 413);

  auto fits = Fetch(port, "POST", "/size", {}, std::string(kMaxBodyBytes, 'x'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, std::to_string(kMaxBodyBytes));
}

TEST_F(ServerTest, AnswersMalformedRequestsAndDropsSilentClients) {
  EXPECT_EQ(SendRaw(port, "GARBAGE\r\n\r\n").status, 400);
  EXPECT_EQ(SendRaw(port, "GET / HTTP/1.1\r\nHost: " + host() + "\r\n" +
                              "X-Big: " + std::string(20000, 'x') + "\r\n\r\n")
                .status,
            431);
  // Silent and half-sent requests are cut off, while others keep being served.
  std::atomic<bool> silentClosed{false}, slowClosed{false};
  std::thread silent([&] { silentClosed = ServerClosesAfter(port, ""); });
  std::thread slow([&] {
    slowClosed = ServerClosesAfter(
        port, "POST /size HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nabc");
  });
  EXPECT_EQ(Fetch(port, "GET", "/echo/meanwhile").status, 200);
  silent.join();
  slow.join();
  EXPECT_TRUE(silentClosed);
  EXPECT_TRUE(slowClosed);
}

TEST_F(ServerTest, GrantsCrossOriginAccessToAllowedOriginsOnly) {
  auto preflight = [&](const std::string& origin) {
    return Fetch(port, "OPTIONS", "/size",
                 {{"Origin", origin},
                  {"Access-Control-Request-Method", "POST"},
                  {"Access-Control-Request-Headers", "content-type"}});
  };
  auto allowed = preflight("http://panel.home");
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.headers["access-control-allow-origin"], "http://panel.home");
  EXPECT_EQ(allowed.headers["access-control-allow-methods"], "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(allowed.headers["access-control-allow-headers"], "content-type");
  auto foreign = preflight("http://evil.example");
  EXPECT_EQ(foreign.status, 204);
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);

  auto own = Fetch(port, "GET", "/echo/x", {{"Origin", "http://" + host()}});
  EXPECT_EQ(own.headers["access-control-allow-origin"], "http://" + host());
  auto other = Fetch(port, "GET", "/echo/x", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(ServerTest, ChecksTheOriginOfUpgrades) {
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {"http://panel.home", true},
      {"http://127.0.0.1:" + std::to_string(port + 1), false},
      {"http://evil.example", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    WebSocketClient client(port, "/changes", c.origin);
    EXPECT_EQ(client.Connected(), c.accepted) << c.origin.value_or("(none)");
    if (!c.accepted) {
      EXPECT_EQ(client.RefusedStatus(), 403) << *c.origin;
    }
  }
  WebSocketClient own(port, "/changes", "http://" + host());
  EXPECT_TRUE(own.Connected());
  EXPECT_EQ(Fetch(port, "GET", "/changes").status, 400);
}

TEST_F(ServerTest, StreamsFeedMessagesAndDetachesGoneClients) {
  WebSocketClient client(port, "/changes");
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read(), "full");
  ASSERT_TRUE(waitForReaders(true));
  offer("a");
  offer("b");
  EXPECT_EQ(client.Read(), "a,b");
  offer("c");
  EXPECT_EQ(client.Read(), "c");

  client.Disconnect();
  EXPECT_TRUE(waitForReaders(false));
}

TEST_F(ServerTest, AListSubscriberThatFallsBehindStaysAndCatchesUp) {
  WebSocketClient client(port, "/lists");
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(waitForQueues(1));
  offer("huge");
  for (int i = 0; i < 1000; ++i) offer("x");
  EXPECT_EQ(client.Read()->size(), std::size_t{32 << 20});
  EXPECT_EQ(client.Read(), "x") << "the newest x stood in for the others";
  EXPECT_FALSE(client.Closed());
}

TEST_F(ServerTest, AChangesSubscriberKeepsUpWithAFloodOfPatches) {
  WebSocketClient client(port, "/changes");
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read(), "full");
  ASSERT_TRUE(waitForReaders(true));
  for (int i = 0; i < 6400; ++i) {
    offer("a");
    offer("b");
  }
  offer("last");
  // However the flood falls into windows, each names an entry once and the newest comes last.
  std::string message;
  while (message.empty() || !message.ends_with("last")) {
    auto read = client.Read();
    ASSERT_TRUE(read.has_value());
    message = *read;
    EXPECT_THAT(message, ::testing::AnyOf("a", "b", "a,b", "b,a", "a,b,last", "b,last", "last"));
  }
}

TEST_F(ServerTest, ReportsAnAddressInUse) {
  ServerOptions options;
  options.listen = host();
  auto second = Server::New(std::move(options));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "listen tcp " + host() + ": bind: Address already in use");

  for (std::string bad : {"no-port", "127.0.0.1:http", "127.0.0.1:70000"}) {
    ServerOptions invalid;
    invalid.listen = bad;
    EXPECT_FALSE(Server::New(std::move(invalid)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1
