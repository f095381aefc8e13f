// The server binary against more than a home sends: a flood of POST "/command" from many
// connections costs bounded memory while GET "/state" keeps being answered, commands beyond the
// work waiting are turned away with 429 and Retry-After, and connections beyond the cap with 503
// only when that many requests are under way: idle and subscribed sockets leave room.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/persistence/on_test_database.h"
#include "integration/persistence/posted_changes.h"
#include "support/raw_connection.h"
#include "support/server_on_database.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

constexpr char kAssign[] =
    R"({"assign":{"match":"hue:b1:*","effect":{"manual":{"power":true,"intensity":0.5,"color":"k:2700"}}}})";

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// wrk posting `kAssign` from 64 connections for `seconds`: its output.
std::string flood(std::uint16_t port, int seconds) {
  const std::string script = ::testing::TempDir() + "flood.lua";
  {
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.body = '" << kAssign << "'\n";
  }
  const std::string command = fmt::format(
      "wrk --threads 2 --connections 64 --duration {}s -s {} http://127.0.0.1:{}/command 2>&1",
      seconds, script, port);
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return output;
}

class Admission : public OnTestDatabase {
 protected:
  std::unique_ptr<ServerOnDatabase> startServer(const std::vector<std::string>& settings = {}) {
    EXPECT_TRUE(PostedChanges::StoreLamps(*queries));
    auto server = std::make_unique<ServerOnDatabase>(Settings(), settings);
    EXPECT_TRUE(server->Started());
    EXPECT_TRUE(server->WaitForDevice(PostedChanges::LampID(PostedChanges::kLamps)));
    return server;
  }
};

TEST_F(Admission, ACommandFloodCostsBoundedMemoryAndStateIsAnsweredThroughout) {
  if (!queries) return;
  // Freed memory goes back at once, so that the resident figure tells what is held.
  auto server = startServer({"ASAN_OPTIONS=quarantine_size_mb=0"});
  const pid_t pid = server->Process().Pid();
  const long before = statusKiB(pid, "VmRSS");
  std::atomic<bool> flooding{true};
  std::atomic<bool> reading{true};
  std::string output;
  std::thread floodThread([&] {
    output = flood(server->Port(), 5);
    flooding = false;
  });
  // The server's lines are read as they come, to the end of the test: a full pipe would hold up
  // its senders, and the commands taken during the flood are still being handled after it.
  std::thread outputReader([&] {
    while (reading.load()) {
      server->Process().ReadUntil([](const std::string&, const std::string&) { return false; },
                                  std::chrono::milliseconds(50));
    }
  });
  int reads = 0;
  int unanswered = 0;
  while (flooding.load()) {
    // Each wait is bounded by the client's own limit.
    if (Fetch(server->Port(), "GET", "/state").status != 200) ++unanswered;
    ++reads;
  }
  floodThread.join();
  const long peak = statusKiB(pid, "VmHWM");
  std::printf("flood: %s\npeak resident memory %.1f MiB, %.1f MiB before; %d GET /state\n",
              output.c_str(), peak / 1024.0, before / 1024.0, reads);
  RecordProperty("peak_rss_mib", std::to_string(peak / 1024));
  EXPECT_NE(output.find("requests in"), std::string::npos) << output;
  EXPECT_EQ(unanswered, 0) << "of " << reads << " GET /state";
  EXPECT_GT(reads, 0);
  // Unbounded queues grew by gigabytes within seconds of such a flood.
  EXPECT_LT(peak - before, 256 * 1024) << "KiB";
  EXPECT_TRUE(WaitUntil([&] { return server->Command(kAssign).status == 200; }))
      << "commands are taken again once the flood is over";
  reading = false;
  outputReader.join();
}

TEST_F(Admission, CommandsBeyondTheWorkWaitingAreTurnedAway) {
  if (!queries) return;
  auto server = startServer({"QUORBEL4_COMMAND_BACKLOG_LIMIT=1"});
  std::atomic<bool> busy{true};
  std::vector<std::thread> posters;
  for (int i = 0; i < 2; ++i) {
    posters.emplace_back([&] {
      while (busy.load())
        Fetch(server->Port(), "POST", "/command", {{"Content-Type", "application/json"}}, kAssign);
    });
  }
  HttpReply turnedAway;
  EXPECT_TRUE(WaitUntil([&] {
    turnedAway = server->Command(kAssign);
    return turnedAway.status == 429;
  }));
  busy = false;
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(turnedAway.headers["retry-after"], "1");
}

// Idle or held sockets never lock a new client out: a thousand and more of them, kept alive
// between requests or holding subscriptions, leave GET "/state" and "/healthz" answered; only as
// many requests under way as there are places turn a new one away with 503.
TEST_F(Admission, IdleAndHeldSocketsLeaveRoomAndOnlyBusyRequestsFillTheCap) {
  if (!queries) return;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 8192u) << "the test holds some 6000 sockets";
  auto server = startServer();
  const std::uint16_t port = server->Port();
  constexpr int kPlaces = 1024;  // the default caps

  auto answers = [&](const char* path) { return Fetch(port, "GET", path).status == 200; };
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < kPlaces; ++i) {
    kept.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(kept.back()->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_THAT(kept.back()->ReadAnswer(), StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }
  EXPECT_TRUE(answers("/state") && answers("/healthz"));
  std::vector<std::unique_ptr<WebSocketClient>> subscribers;
  for (int i = 0; i < kPlaces; ++i) {
    subscribers.push_back(std::make_unique<WebSocketClient>(port, "/subscribe-simple"));
    ASSERT_TRUE(subscribers.back()->Connected()) << i;
    if (i % 128 == 0) {
      EXPECT_TRUE(answers("/state") && answers("/healthz")) << i;
    }
  }
  EXPECT_EQ(WebSocketClient(port, "/subscribe-simple").RefusedStatus(), 503);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(answers("/state") && answers("/healthz"));

  // Requests whose bodies do not come are under way until their time limit.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kPlaces; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(stalled.back()->Send(
        "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n"));
  }
  HttpReply full;
  EXPECT_TRUE(WaitUntil([&] {
    full = Fetch(port, "GET", "/state");
    return full.status == 503;
  }));
  EXPECT_EQ(full.headers["retry-after"], "1");
  stalled.clear();
  EXPECT_TRUE(WaitUntil([&] { return answers("/state"); }));
}

}  // namespace
}  // namespace quorbel::testsupport
