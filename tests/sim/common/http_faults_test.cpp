#include "sim/common/http_faults.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::sim {
namespace {

using namespace std::chrono_literals;
using platform::httpserver::Request;
using platform::httpserver::Response;
using platform::httpserver::ResponseStream;
using testsupport::Fetch;
using testsupport::kGenerous;

// A hub of two routes behind the wrapper: "/light" answers at once, "/events" streams a line
// and stays open until the client or the switches end it.
class HttpFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::httpserver::ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.threads = 3;  // one held by a stall, the others to serve
    options.routes.Add("GET", "/light", [](const Request&) {
      return platform::httpserver::TextResponse(200, "on");
    });
    options.routes.Add("GET", "/events", [](const Request&) {
      Response response = platform::httpserver::TextResponse(200, "");
      response.stream = [](std::shared_ptr<ResponseStream> stream) { stream->Write("hello\n"); };
      return response;
    });
    options.wrapRoutes = LoggedWithFaults(log, faults, stop.context);
    auto created = platform::httpserver::Server::New(std::move(options));
    ASSERT_TRUE(created) << created.error().Text();
    server = std::move(*created);
  }

  void TearDown() override {
    stop.cancel();
    server.reset();
  }

  testsupport::HttpReply get(const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(server->Port(), "GET", target, std::move(headers));
  }

  RequestLog log;
  FaultSwitches faults;
  platform::ContextWithCancel stop = platform::WithCancel(platform::Context::Background());
  std::unique_ptr<platform::httpserver::Server> server;
};

TEST_F(HttpFaultsTest, LogsEachRequestAndAnswersErrorsWithinTheirScope) {
  EXPECT_EQ(get("/light?x=1", {{"hue-application-key", "secret"}}).body, "on");
  faults.Update([](Faults& switches) {
    switches.errorStatus = 503;
    switches.appliesTo = [](std::string_view, std::string_view target) {
      return target.starts_with("/light");
    };
  });
  const auto failed = get("/light");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"message":"simulated fault"})");
  EXPECT_EQ(get("/nothing").status, 404) << "out of scope, the route answers";

  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].method, "GET");
  EXPECT_EQ(entries[0].target, "/light?x=1");
  EXPECT_EQ(entries[0].headers[0],
            (std::pair<std::string, std::string>{"hue-application-key", "******"}));
}

TEST_F(HttpFaultsTest, AStalledRequestIsLoggedAndAnsweredOnceReleased) {
  faults.Update([](Faults& switches) { switches.stall = true; });
  auto held = std::async(std::launch::async, [this] { return get("/light"); });
  ASSERT_TRUE(log.WaitFor([](const LoggedRequest&) { return true; }, kGenerous));
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  faults.Update([](Faults& switches) { switches.stall = false; });
  EXPECT_EQ(held.get().body, "on");
}

TEST_F(HttpFaultsTest, AStreamIsCutWhenItsTimeIsUp) {
  faults.Update([](Faults& switches) { switches.dropStreamAfter = 50ms; });
  EXPECT_TRUE(testsupport::ServerClosesAfter(server->Port(),
                                             "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

}  // namespace
}  // namespace quorbel::sim
