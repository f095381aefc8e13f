// A real Mosquitto broker of a test's own, on 127.0.0.1 at a free port, with a configuration in a
// temporary folder: anonymous clients, or with `users` only those (a password file made with
// mosquitto_passwd). It keeps nothing across a restart (no persistence), as a broker that lost
// its store would. `MqttRecorder` subscribes to it and keeps what it hears.
//
// One test thread per broker; the destructor stops the broker. A recorder's messages may be
// read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mqtt/client.h"
#include "support/server_process.h"

namespace quorbel::testsupport {

class MosquittoBroker {
 public:
  struct User {
    std::string name;
    std::string password;
  };

  // Null, with the test skipped (or failed when CI=true), when mosquitto is not installed; also
  // null, with the test failed, when it does not start. Return at once when null. With
  // `certificatePem` and `keyPem` it speaks TLS only, presenting that certificate.
  static std::unique_ptr<MosquittoBroker> Require(std::vector<User> users = {},
                                                  const std::string& certificatePem = {},
                                                  const std::string& keyPem = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t Port() const { return port; }
  // "mqtt://127.0.0.1:<port>"
  std::string URL() const;

  // Starts it on its port and waits until it takes connections; false when it does not.
  bool Start();
  // SIGTERM, and waits for its end.
  void Stop();
  // SIGSTOP: connections stay open and nothing is read from them, until Resume.
  void Pause();
  void Resume();

 private:
  MosquittoBroker() = default;

  std::filesystem::path folder;
  std::uint16_t port = 0;
  std::unique_ptr<ServerProcess> process;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point time;
};

class MqttRecorder {
 public:
  // Connects to the broker (as `user`, when not empty) and subscribes to `pattern` ("#" for all),
  // waiting a moment until both are done: check Connected.
  explicit MqttRecorder(std::uint16_t port, std::string pattern = "#",
                        const MosquittoBroker::User& user = {});

  bool Connected() const;
  std::vector<MqttMessage> Messages() const;
  // The newest payload of the topic, if any came.
  std::optional<std::string> Last(const std::string& topic) const;
  // Waits until a message satisfies `match`; its copy, or none after the limit.
  std::optional<MqttMessage> WaitFor(const std::function<bool(const MqttMessage&)>& match,
                                     std::chrono::steady_clock::duration limit);
  // Waits until the topic's newest payload satisfies `match`.
  std::optional<std::string> WaitForLast(const std::string& topic,
                                         const std::function<bool(const std::string&)>& match,
                                         std::chrono::steady_clock::duration limit);
  // Publishes from the recorder's own session (a client such as Home Assistant).
  bool Publish(const std::string& topic, const std::string& payload,
               platform::mqtt::Retain retain = platform::mqtt::Retain::No);

 private:
  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<MqttMessage> messages;
  struct Outgoing {
    std::string topic;
    std::string payload;
    platform::mqtt::Retain retain;
  };
  std::vector<Outgoing> outgoing;
  bool subscribed = false;

  // Last: its thread calls into the members above.
  std::unique_ptr<platform::mqtt::Client> client;
};

}  // namespace quorbel::testsupport
