#include "sim/hubsim/kept_pairings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace quorbel::sim {

Result<KeptPairings> KeptPairings::Load(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Fail(fmt::format("cannot make {}: {}", folder.string(), error.message()));
  std::filesystem::path file = folder / "hubs.json";
  std::ifstream in(file);
  if (!in) return KeptPairings(std::move(file), nlohmann::json::object());
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json saved = nlohmann::json::parse(text.str(), nullptr, false);
  if (!saved.is_object()) {
    return Fail(
        fmt::format("{} is not what this program keeps; remove it to start afresh", file.string()));
  }
  return KeptPairings(std::move(file), std::move(saved));
}

nlohmann::json KeptPairings::For(const std::string& hub) const {
  auto found = saved.find(hub);
  return found == saved.end() ? nlohmann::json() : *found;
}

Status KeptPairings::Save(const std::map<std::string, nlohmann::json>& entries) {
  nlohmann::json next = saved;
  for (const auto& [hub, kept] : entries) next[hub] = kept;
  if (next == saved) return {};
  const std::filesystem::path temporary = file.string() + ".new";
  {
    const mode_t before = umask(077);
    std::ofstream out(temporary, std::ios::trunc);
    umask(before);
    out << next.dump(2) << '\n';
    if (!out) return Fail(fmt::format("cannot write {}", temporary.string()));
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) return Fail(fmt::format("cannot write {}: {}", file.string(), error.message()));
  saved = std::move(next);
  return {};
}

}  // namespace quorbel::sim
