#include "services/httpapiv1/stored_answer.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/httpserver/router.h"

namespace quorbel::httpapiv1 {
namespace {

using platform::httpserver::JsonResponse;
using platform::httpserver::Response;

Response listed(int status, std::string message, const char* key,
                const std::vector<std::string>& items) {
  return JsonResponse(status, nlohmann::json{{"message", std::move(message)}, {key, items}}.dump());
}

}  // namespace

Result<bool> WaitsForStorage(std::string_view query) {
  auto wait = platform::httpserver::QueryValue(query, "wait");
  if (!wait) return Fail(wait.error());
  if (!*wait) return false;
  if (**wait == "stored") return true;
  return Fail(fmt::format("wait=\"{}\" is not known; wait=stored answers once the change is stored",
                          **wait));
}

Status CanWaitForStorage(const CommandInput& input) {
  // The first present member is the one sent (TakeCommand).
  const std::pair<bool, const char*> byHub[] = {
      {input.Assign != nullptr, nullptr},
      {input.PairDevice != nullptr, "pairDevice"},
      {input.ConnectDevice != nullptr, "connectDevice"},
      {input.ForgetDevice != nullptr, nullptr},
      {input.SearchDevices != nullptr, "searchDevices"},
  };
  for (const auto& [present, member] : byHub) {
    if (!present) continue;
    if (member == nullptr) return {};
    return Fail(
        fmt::format("wait=stored is not offered for {}: what it stores comes when the hub "
                    "answers",
                    member));
  }
  return {};
}

platform::httpserver::Later StoredAnswer(const TrailPtr& trail, std::string accepted,
                                         std::chrono::milliseconds limit) {
  std::weak_ptr<Trail> followed = trail;
  platform::httpserver::Later later;
  later.limit = limit;
  // Held until the wait starts, which is soon; from then on only the work holds the trail, and
  // the waiting answer only refers to it.
  later.start = [trail, accepted = std::move(accepted)](platform::httpserver::Answer answer) {
    trail->OnDone([followed = std::weak_ptr<Trail>(trail), accepted, answer = std::move(answer)] {
      const TrailPtr ended = followed.lock();
      const auto failures = ended ? ended->Failures() : std::vector<std::string>{};
      if (failures.empty()) return answer(JsonResponse(200, accepted));
      answer(listed(500, "not stored", "failed", failures));
    });
  };
  later.expired = [followed, limit] {
    const TrailPtr trail = followed.lock();
    return listed(
        503, fmt::format("not stored within {} s", std::chrono::duration<double>(limit).count()),
        "pending", trail ? trail->Pending() : std::vector<std::string>{});
  };
  return later;
}

}  // namespace quorbel::httpapiv1
