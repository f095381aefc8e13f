#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/test_database.h"
#include "support/wait_until.h"

namespace quorbel::testsupport {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kPasswordTool = "/usr/bin/mosquitto_passwd";

// Whether something accepts TCP connections on the port.
bool listening(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

std::string userName() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

std::unique_ptr<MosquittoBroker> MosquittoBroker::Require(std::vector<User> users,
                                                          const std::string& certificatePem,
                                                          const std::string& keyPem) {
  if (!std::filesystem::exists(kMosquitto)) {
    SkipOrFailOnCI("mosquitto is not installed (./dev setup installs it)");
    return nullptr;
  }
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker);
  char pattern[] = "/tmp/quorbel4-mosquitto-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "no folder for the broker";
    return nullptr;
  }
  broker->folder = pattern;
  broker->port = static_cast<std::uint16_t>(FreeLoopbackPort());
  std::ofstream config(broker->folder / "mosquitto.conf");
  config << "listener " << broker->port << " 127.0.0.1\n"
         << "persistence false\n"
         << "log_dest none\n"
         // Started as root, it would take the mosquitto user's rights and lose its files.
         << "user " << userName() << "\n";
  if (!certificatePem.empty()) {
    std::ofstream(broker->folder / "broker.crt") << certificatePem;
    std::ofstream(broker->folder / "broker.key") << keyPem;
    config << "certfile " << (broker->folder / "broker.crt").string() << "\n"
           << "keyfile " << (broker->folder / "broker.key").string() << "\n";
  }
  if (users.empty()) {
    config << "allow_anonymous true\n";
  } else {
    const std::string passwords = (broker->folder / "passwords").string();
    for (std::size_t i = 0; i < users.size(); ++i) {
      std::vector<std::string> arguments;
      if (i == 0) arguments.push_back("-c");
      arguments.insert(arguments.end(), {"-b", passwords, users[i].name, users[i].password});
      ServerProcess tool(kPasswordTool, {}, arguments);
      if (tool.WaitForExit(kGenerous) != 0) {
        ADD_FAILURE() << "mosquitto_passwd: " << tool.Stderr();
        return nullptr;
      }
    }
    config << "allow_anonymous false\npassword_file " << passwords << "\n";
  }
  config.close();
  if (!broker->Start()) return nullptr;
  return broker;
}

MosquittoBroker::~MosquittoBroker() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string MosquittoBroker::URL() const { return "mqtt://127.0.0.1:" + std::to_string(port); }

bool MosquittoBroker::Start() {
  Stop();
  process = std::make_unique<ServerProcess>(
      kMosquitto, std::vector<std::string>{},
      std::vector<std::string>{"-c", (folder / "mosquitto.conf").string()});
  const bool up = WaitUntil([&] { return process->Pid() > 0 && listening(port); });
  if (!up) ADD_FAILURE() << "mosquitto did not start: " << process->Stderr();
  return up;
}

void MosquittoBroker::Pause() {
  if (process) process->Signal(SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (process) process->Signal(SIGCONT);
}

void MosquittoBroker::Stop() {
  if (!process) return;
  process->Signal(SIGCONT);
  process->Signal(SIGTERM);
  process->WaitForExit(kGenerous);
  process.reset();
}

MqttRecorder::MqttRecorder(std::uint16_t port, std::string pattern,
                           const MosquittoBroker::User& user) {
  platform::mqtt::ClientOptions options;
  options.broker = {"127.0.0.1", port, false};
  options.user = user.name;
  options.password = user.password;
  options.firstPause = std::chrono::milliseconds(50);
  options.longestPause = std::chrono::milliseconds(200);
  options.connected = [this, pattern](platform::mqtt::Client& session) {
    const bool done = session.Subscribe(pattern).has_value();
    std::lock_guard lock(mu);
    subscribed = done;
  };
  options.received = [this](platform::mqtt::Client&, std::string_view topic,
                            std::string_view payload) {
    std::lock_guard lock(mu);
    messages.push_back(
        {std::string(topic), std::string(payload), std::chrono::steady_clock::now()});
  };
  options.idle = [this](platform::mqtt::Client& session, std::chrono::steady_clock::time_point) {
    std::vector<Outgoing> sending;
    {
      std::lock_guard lock(mu);
      sending.swap(outgoing);
    }
    for (const Outgoing& message : sending) {
      // A refused message is the test's to notice: it never arrives.
      (void)session.Publish(message.topic, message.payload, message.retain);
    }
  };
  auto started = platform::mqtt::Client::Start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return;
  }
  client = std::move(*started);
  // The subscription is made once the broker answers the connection; a little later it holds.
  WaitUntil([&] { return Connected(); }, std::chrono::seconds(2));
}

bool MqttRecorder::Connected() const {
  std::lock_guard lock(mu);
  return client && client->Connected() && subscribed;
}

std::vector<MqttMessage> MqttRecorder::Messages() const {
  std::lock_guard lock(mu);
  return messages;
}

std::optional<std::string> MqttRecorder::Last(const std::string& topic) const {
  std::lock_guard lock(mu);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->topic == topic) return it->payload;
  }
  return std::nullopt;
}

std::optional<MqttMessage> MqttRecorder::WaitFor(
    const std::function<bool(const MqttMessage&)>& match,
    std::chrono::steady_clock::duration limit) {
  std::optional<MqttMessage> found;
  std::size_t seen = 0;
  WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        for (; seen < messages.size(); ++seen) {
          if (match(messages[seen])) {
            found = messages[seen];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::string> MqttRecorder::WaitForLast(
    const std::string& topic, const std::function<bool(const std::string&)>& match,
    std::chrono::steady_clock::duration limit) {
  std::optional<std::string> last;
  const bool held = WaitUntil(
      [&] {
        last = Last(topic);
        return last && match(*last);
      },
      limit);
  return held ? last : std::nullopt;
}

bool MqttRecorder::Publish(const std::string& topic, const std::string& payload,
                           platform::mqtt::Retain retain) {
  {
    std::lock_guard lock(mu);
    outgoing.push_back({topic, payload, retain});
  }
  return WaitUntil([&] {
    std::lock_guard lock(mu);
    return outgoing.empty();
  });
}

}  // namespace quorbel::testsupport
