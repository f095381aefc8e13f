#include "sim/common/request_log.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorbel::sim {
namespace {

using namespace std::chrono_literals;

TEST(RequestLogTest, KeepsRequestsAsSentWithSecretHeadersMasked) {
  RequestLog log;
  log.Add("PUT", "/clip/v2/resource/light/1?x=y",
          {{"Hue-Application-Key", "0123456789abcdef0123"}, {"Content-Type", "application/json"}},
          R"({"on":{"on":true}})");
  log.Add("GET", "/api/v1/secret-token/state", {{"authorization", "Basic abc"}}, "");

  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].method, "PUT");
  EXPECT_EQ(entries[0].target, "/clip/v2/resource/light/1?x=y");
  EXPECT_EQ(entries[0].headers, (Headers{{"Hue-Application-Key", "****************..."},
                                         {"Content-Type", "application/json"}}));
  EXPECT_EQ(entries[0].body, R"({"on":{"on":true}})");
  EXPECT_EQ(entries[1].headers, (Headers{{"authorization", "*********"}}));
  EXPECT_EQ(entries[1].target, "/api/v1/secret-token/state") << "the target stays raw";
  EXPECT_LE(entries[0].at, entries[1].at);
  EXPECT_EQ(log.Entries(1).size(), 1U);
}

TEST(RequestLogTest, WaitForFindsARequestFromAPositionOnAsItArrives) {
  RequestLog log({"x-token"});
  log.Add("GET", "/a", {{"X-Token", "t"}}, "");
  EXPECT_EQ(log.Entries()[0].headers[0].second, "*") << "the log's own secret headers";

  auto isA = [](const LoggedRequest& request) { return request.target == "/a"; };
  EXPECT_FALSE(log.WaitFor(isA, 10ms, 1)) << "before position 1 only";
  std::jthread client([&] {
    std::this_thread::sleep_for(50ms);
    log.Add("GET", "/b", {}, "");
    log.Add("GET", "/a", {}, "second");
  });
  auto found = log.WaitFor(isA, std::chrono::seconds(60), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, "second");
  EXPECT_EQ(log.Count(), 3U);
}

}  // namespace
}  // namespace quorbel::sim
