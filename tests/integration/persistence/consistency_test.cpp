// Many clients assigning effects to a few shared lamps at once over HTTP: once the traffic is over,
// the snapshot of GET "/state", the enforcer's runs (as it announces them) and the stored rows
// describe the same assignments, each with the same devices.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/persistence/on_test_database.h"
#include "support/server_on_database.h"
#include "support/test_database.h"

namespace quorbel::testsupport {
namespace {

using platform::Context;
using namespace std::chrono_literals;

constexpr int kLamps = 6;
constexpr int kClients = 8;
constexpr int kAssignmentsPerClient = 150;

std::string lamp(int number) { return fmt::format("hue:b1:{}", number); }

// What the enforcer announced about its runs, read from the server's log: the runs created and
// not removed, and the run each device was last given to. The enforcer's worker prints every
// DeviceAssigned, so their order in the log is the order in which it made them.
struct AnnouncedRuns {
  std::set<std::string> live;
  std::map<std::string, std::string> owners;  // device ID → assignment ID

  explicit AnnouncedRuns(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::string id;
      std::string device;
      if (scan(line, "[EVENT] AssignmentCreated(id=", ",", id)) {
        live.insert(id);
      } else if (scan(line, "[EVENT] AssignmentRemoved(id=", ")", id)) {
        live.erase(id);
      } else if (scan(line, "[EVENT] DeviceAssigned(device=", ", ", device)) {
        const std::size_t from = line.find(", ") + 2;
        owners[device] = line.substr(from, line.size() - from - 1);
      }
    }
  }

  // The text between `prefix` (at the start of `line`) and the next `end`.
  static bool scan(const std::string& line, const std::string& prefix, const std::string& end,
                   std::string& text) {
    if (!line.starts_with(prefix)) return false;
    const std::size_t stop = line.find(end, prefix.size());
    if (stop == std::string::npos) return false;
    text = line.substr(prefix.size(), stop - prefix.size());
    return true;
  }
};

// Where the three pictures differ, or nothing when they agree.
std::string mismatch(const nlohmann::json& state, const AnnouncedRuns& runs,
                     const std::set<std::string>& rows) {
  std::set<std::string> shown;
  for (const auto& [id, assignment] : state["assignments"].items()) {
    shown.insert(id);
    std::set<std::string> devices;
    for (const auto& device : assignment["deviceIds"]) {
      if (!device.get<std::string>().empty()) devices.insert(device.get<std::string>());
    }
    std::set<std::string> owned;
    for (const auto& [device, owner] : runs.owners) {
      if (owner == id) owned.insert(device);
    }
    if (devices != owned || owned.empty()) {
      return fmt::format("assignment {} shows devices [{}], the enforcer gave it [{}]", id,
                         fmt::join(devices, ","), fmt::join(owned, ","));
    }
  }
  if (shown != runs.live) {
    return fmt::format("GET /state shows [{}], the enforcer runs [{}]", fmt::join(shown, ","),
                       fmt::join(runs.live, ","));
  }
  if (rows != runs.live) {
    return fmt::format("the database holds [{}], the enforcer runs [{}]", fmt::join(rows, ","),
                       fmt::join(runs.live, ","));
  }
  for (const auto& [device, owner] : runs.owners) {
    if (state["devices"][device]["assignment"] != owner) {
      return fmt::format("{} points at {}, the enforcer gave it to {}", device,
                         state["devices"][device]["assignment"].dump(), owner);
    }
  }
  return "";
}

using Consistency = OnTestDatabase;

TEST_F(Consistency, ConcurrentAssignmentsLeaveSnapshotRunsAndRowsAgreeing) {
  if (!queries) return;
  for (int number = 1; number <= kLamps; ++number) {
    ASSERT_TRUE(queries->ReplaceDeviceInfo(Context::Background(), lamp(number), "hardware_state",
                                           StoredHardwareState(lamp(number), "Lamp")));
  }
  ServerOnDatabase server(Settings());
  ASSERT_TRUE(server.Started());
  for (int number = 1; number <= kLamps; ++number) ASSERT_TRUE(server.WaitForDevice(lamp(number)));

  // Each client walks the lamps from its own start, so that clients keep meeting on the same
  // lamp at the same moment; every third assignment takes two lamps, so that runs also lose one
  // device of several.
  std::atomic<int> finished{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int i = 0; i < kAssignmentsPerClient; ++i) {
        const int first = (client + i) % kLamps + 1;
        const std::string match =
            i % 3 == 0 ? fmt::format("hue:b1:{{{},{}}}", first, first % kLamps + 1) : lamp(first);
        const nlohmann::json command = {
            {"assign",
             {{"match", match},
              {"effect", {{"manual", {{"power", true}, {"intensity", (i + 1) / 1000.0}}}}}}}};
        if (server.Command(command.dump()).status != 200) ++refused;
      }
      ++finished;
    });
  }
  // The server blocks on a full output pipe, so its output is read while the clients post.
  server.Process().ReadUntil(
      [&](const std::string&, const std::string&) { return finished == kClients; }, kGenerous);
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(refused, 0);

  std::string difference;
  EXPECT_TRUE(WaitUntil([&] {
    server.Process().ReadUntil([](const std::string&, const std::string&) { return false; }, 50ms);
    std::set<std::string> rows;
    auto stored = queries->ListDeviceAssignments(Context::Background());
    if (!stored) return false;
    for (const auto& row : *stored) rows.insert(row.ID.String());
    difference = mismatch(server.State(), AnnouncedRuns(server.Process().StdoutLines()), rows);
    return difference.empty();
  })) << difference;
}

}  // namespace
}  // namespace quorbel::testsupport
