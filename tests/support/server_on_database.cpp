#include "support/server_on_database.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace quorbel::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr char kStartedLine[] = "[EVENT] Started()";
constexpr char kListenFailed[] = "HTTP Listen failed";

}  // namespace

std::vector<std::string> ServerEnvironment(const DatabaseSettings& database, int httpPort) {
  std::vector<std::string> environment = ServerDatabaseEnvironment(database);
  environment.push_back("QUORBEL4_HTTP_LISTEN=127.0.0.1:" + std::to_string(httpPort));
  return environment;
}

ServerOnDatabase::ServerOnDatabase(const DatabaseSettings& database,
                                   const std::vector<std::string>& settings) {
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    port = static_cast<std::uint16_t>(FreeLoopbackPort());
    std::vector<std::string> environment = ServerEnvironment(database, port);
    environment.insert(environment.end(), settings.begin(), settings.end());
    process = std::make_unique<ServerProcess>(ServerBinary(), environment);
    process->ReadUntil(
        [](const std::string& out, const std::string& err) {
          return out.find(kStartedLine) != std::string::npos ||
                 err.find(kListenFailed) != std::string::npos;
        },
        kGenerous);
    started = process->Stdout().find(kStartedLine) != std::string::npos;
    if (!started && process->Stderr().find(kListenFailed) == std::string::npos) break;
  }
  EXPECT_TRUE(started) << "the server did not start: " << process->Stderr();
}

HttpReply ServerOnDatabase::Command(const std::string& json, const std::string& target) const {
  HttpReply reply;
  WaitUntil([&] {
    reply = Fetch(port, "POST", target, {{"Content-Type", "application/json"}}, json);
    return reply.status != 413;
  });
  return reply;
}

nlohmann::json ServerOnDatabase::State() const {
  HttpReply reply = Fetch(port, "GET", "/state");
  if (reply.status != 200) return nullptr;
  nlohmann::json state = nlohmann::json::parse(reply.body, nullptr, false);
  return state.is_discarded() ? nullptr : state;
}

bool ServerOnDatabase::WaitForDevice(const std::string& id) const {
  return WaitUntil([&] {
    const nlohmann::json state = State();
    return state.is_object() && state["devices"].contains(id);
  });
}

bool ServerOnDatabase::WaitForStdout(const std::string& text) {
  return process->WaitForStdout(text, kGenerous);
}

bool ServerOnDatabase::WaitForStdoutLines(const std::string& text, long count) {
  return process->ReadUntil(
      [&](const std::string&, const std::string&) { return CountStdoutLines(text) >= count; },
      kGenerous);
}

std::vector<std::string> ServerOnDatabase::LinesAfterStarted() const {
  std::vector<std::string> lines = process->StdoutLines();
  auto started = std::find(lines.begin(), lines.end(), kStartedLine);
  if (started == lines.end()) return {};
  return {started + 1, lines.end()};
}

long ServerOnDatabase::CountStdoutLines(const std::string& text) const {
  std::vector<std::string> lines = process->StdoutLines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

}  // namespace quorbel::testsupport

namespace quorbel::testsupport {

std::string ServerOnDatabase::Output() {
  process->ReadUntil([](const std::string&, const std::string&) { return false; }, 200ms);
  return "stdout:\n" + process->Stdout() + "stderr:\n" + process->Stderr();
}

}  // namespace quorbel::testsupport
