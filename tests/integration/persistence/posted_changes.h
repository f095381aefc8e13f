// Changes of every lasting kind posted to a server as clients post them (aliases, scripts,
// triggers, variables set by running a script, assignments), remembered so that a test can ask
// what of them the database does not hold. One test thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/result.h"
#include "services/mysqldb/mysqlgen/queries.h"
#include "support/server_on_database.h"

namespace quorbel::testsupport {

class PostedChanges {
 public:
  // Whether each change is posted with wait=stored, whose answer comes once it is stored.
  enum class Answer { WhenSent, WhenStored };
  explicit PostedChanges(Answer answer = Answer::WhenSent) : answer(answer) {}

  // The lamps that the assignments take turns on ("hue:b1:1" …).
  static constexpr int kLamps = 5;
  static std::string LampID(int number);
  // Their hub reports, which the server replays at start as its devices.
  static Status StoreLamps(mysqlgen::Queries& queries);

  // Posts `count` more changes, kind after kind, each as soon as the one before is answered;
  // false (with a test failure naming it) once one is answered other than 200.
  bool Post(const ServerOnDatabase& server, int count);
  int Posted() const { return posted; }

  // The posted changes that the tables do not hold as the newest word, one text each; empty when
  // everything is stored.
  std::vector<std::string> MissingFrom(mysqlgen::Queries& queries) const;
  // The same for a snapshot of GET "/state" (which holds no variables).
  std::vector<std::string> MissingFrom(const nlohmann::json& state) const;

 private:
  // The answer's body; nothing (with a test failure) when it is not 200.
  std::optional<std::string> post(const ServerOnDatabase& server, const std::string& body);

  const Answer answer;
  int posted = 0;
  std::set<std::string> aliases;
  std::set<std::string> scripts;
  std::set<std::string> triggerIDs;
  std::map<std::string, std::string> variables;    // name, value
  std::map<std::string, std::string> assignments;  // lamp, its newest colour
};

}  // namespace quorbel::testsupport
