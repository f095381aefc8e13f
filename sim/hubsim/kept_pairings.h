// The pairings that quorbel4-hubsim's hubs keep from one run to the next (certificates, keys,
// tokens, issued identities): one JSON file in the state folder, holding an entry per hub named
// by its kind and address, readable by its owner alone since it holds secrets.
//
// One owner thread; not safe for concurrent use.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quorbel::sim {

class KeptPairings {
 public:
  // What `folder` holds; nothing yet when it has no file. The folder is made when missing.
  [[nodiscard]] static Result<KeptPairings> Load(const std::filesystem::path& folder);

  // The entry of one hub ("hue 127.0.0.2"); null when none was kept.
  nlohmann::json For(const std::string& hub) const;

  // Writes `entries` (hub name to what it keeps) in place of the file when they differ from what
  // it holds; whole or not at all.
  [[nodiscard]] Status Save(const std::map<std::string, nlohmann::json>& entries);

 private:
  explicit KeptPairings(std::filesystem::path file, nlohmann::json saved)
      : file(std::move(file)), saved(std::move(saved)) {}

  std::filesystem::path file;
  nlohmann::json saved;  // an object: what the file holds
};

}  // namespace quorbel::sim
