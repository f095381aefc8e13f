#include "e2e/stored_home.h"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/hardware_events.h"
#include "platform/mysql/mysql_pool.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/test_client.h"
#include "support/wait_until.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::HttpReply;

// A colour lamp as a hub would report it: power, intensity and every colour form, so the
// enforcer's fitting keeps the gradient's colours.
std::string hardwareReport(int number) {
  events::HardwareState report;
  report.ID = fmt::format("bench:hub:lamp{:04d}", number);
  report.InternalName = fmt::format("Lamp {}", number);
  report.SupportFlags =
      device::SupportFlags::Power | device::SupportFlags::Intensity | device::SupportFlags::Color;
  report.ColorFlags = device::ColorFlags::XY | device::ColorFlags::RGB | device::ColorFlags::HS;
  report.State.Power = true;
  report.State.Intensity = 1;
  report.State.Color = color::Parse("hs:0.00,1.000").value();
  report.Stale = true;
  return events::ToJson(report).dump();
}

}  // namespace

const char kGradient[] = R"({"assign":{"match":"**","effect":{"gradient":{"states":[
  {"power":true,"temperature":null,"intensity":1,"color":"hs:0.00,1.000"},
  {"power":true,"temperature":null,"intensity":0.6,"color":"hs:120.00,1.000"},
  {"power":true,"temperature":null,"intensity":1,"color":"hs:240.00,1.000"},
  {"power":true,"temperature":null,"intensity":0.6,"color":"hs:0.00,1.000"}],
  "animationMs":50,"reverse":false,"interpolate":true}}}})";
const char kStill[] = R"({"assign":{"match":"**","effect":{"manual":
  {"power":true,"temperature":null,"intensity":0.8,"color":"hs:30.00,0.500"}}}})";

// Written from a few threads, since each row is a commit of its own.
Status SeedLamps(const testsupport::DatabaseSettings& settings, int count) {
  platform::mysql::PoolConfig config;
  config.host = settings.host;
  config.port = settings.port;
  config.user = settings.user;
  config.password = settings.password;
  config.database = settings.schema;
  auto pool = platform::mysql::Pool::Open(config);
  if (!pool) return Fail(pool.error());
  mysqlgen::Queries queries(**pool);
  constexpr int writerCount = 8;
  std::vector<Status> results(writerCount);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < writerCount; ++writer) {
    writers.emplace_back([&, writer] {
      for (int number = writer; number < count && results[writer]; number += writerCount) {
        auto [context, cancel] = platform::WithTimeout(platform::Context::Background(), 10s);
        results[writer] =
            queries.ReplaceDeviceInfo(context, fmt::format("bench:hub:lamp{:04d}", number),
                                      "hardware_state", hardwareReport(number));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const Status& result : results) {
    if (!result) return result;
  }
  return {};
}

Status PostCommand(std::uint16_t port, const std::string& json) {
  HttpReply reply;
  // 413 while the HTTP service still waits for the bus.
  testsupport::WaitUntil([&] {
    reply = Fetch(port, "POST", "/command", {{"Content-Type", "application/json"}}, json);
    return reply.status != 413;
  });
  if (reply.status != 200)
    return Fail(fmt::format("POST /command: {} {}", reply.status, reply.body));
  return {};
}

std::optional<std::string> GetState(std::uint16_t port) {
  HttpReply reply = Fetch(port, "GET", "/state");
  if (reply.status != 200) return std::nullopt;
  return reply.body;
}

bool HoldsDevices(std::uint16_t port, int count) {
  auto body = GetState(port);
  if (!body) return false;
  auto state = nlohmann::json::parse(*body, nullptr, false);
  return state.is_object() && state.contains("devices") &&
         state["devices"].size() == static_cast<std::size_t>(count);
}

}  // namespace quorbel::bench
