// GET "/healthz" of the server binary on a private database of its own: healthy once running, the
// time of the last stored write, a failed hub counted, the Host check, and the database that goes
// away noticed without any write to make.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/private_server.h"
#include "support/server_on_database.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

struct Answer {
  int status = 0;
  nlohmann::json body;
};

Answer healthOf(const ServerOnDatabase& server) {
  const HttpReply reply = Fetch(server.Port(), "GET", "/healthz");
  return {reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
}

TEST(HealthTest, ReportsTheBusTheDatabaseAndTheHubs) {
  auto database = PrivateServer::Require();
  if (!database) return;
  // No grant tables: any password is let in, and the server needs one that is not empty.
  ServerOnDatabase server(
      {"127.0.0.1", database->Port(), "root", "unused", kPrivateServerDatabase});
  ASSERT_TRUE(server.Started());

  Answer health;
  ASSERT_TRUE(WaitUntil([&] {
    health = healthOf(server);
    return health.status == 200;
  })) << health.body.dump();
  EXPECT_EQ(health.body["status"], "ok");
  EXPECT_EQ(health.body["bus"], "running");
  EXPECT_EQ(health.body["database"]["reachable"], true);
  EXPECT_TRUE(health.body["database"]["unreachableSince"].is_null());
  EXPECT_EQ(health.body["hubs"], (nlohmann::json{{"connected", 0}, {"failed", 0}}));

  // A stored change, and a hub that cannot be reached.
  ASSERT_EQ(server.Command(R"({"updateScript": {"name": "Evening", "lines": []}})").status, 200);
  ASSERT_EQ(server.Command(R"({"connectDevice": {"id": "nanoleaf:127.0.0.1", "apiKey": "token"}})")
                .status,
            200);
  ASSERT_TRUE(WaitUntil([&] {
    health = healthOf(server);
    return health.body["database"]["lastWrite"].is_string() && health.body["hubs"]["failed"] == 1;
  })) << health.body.dump();
  EXPECT_EQ(health.status, 200) << "a failed hub is reported, not a reason to restart";

  // Host checks apply as everywhere else.
  EXPECT_EQ(Fetch(server.Port(), "GET", "/healthz", {{"Host", "rebinding.example"}}).status, 403);

  // Gone while nothing is written: the server's own checks notice, and within the grace it is
  // still healthy.
  database->Kill();
  ASSERT_TRUE(WaitUntil([&] {
    health = healthOf(server);
    return health.body["database"]["reachable"] == false;
  })) << health.body.dump();
  EXPECT_TRUE(health.body["database"]["unreachableSince"].is_string());
  EXPECT_EQ(health.status, 200);
}

}  // namespace
}  // namespace quorbel::testsupport
