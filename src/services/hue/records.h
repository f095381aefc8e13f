// What the Hue client moves besides resources: the v1 registration records, the updates of the
// event stream, the resource list answer, and the event stream's line rules. Decoding matches
// member names without regard to case and ignores unknown members.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"
#include "services/hue/resource.h"

namespace quorbel::hue {

// The body of a registration: {"devicetype": …, "generateclientkey": true}.
struct CreateUserInput {
  std::string DeviceType;
  bool GenerateClientKey =
      true;  // the key of the entertainment stream, besides the application key
};

struct CreateUserSuccess {
  std::string Username;
  std::string ClientKey;  // 32 hex digits; empty from bridges that give none
};

struct CreateUserError {
  std::int64_t Type = 0;  // 101: the link button was not pressed
  std::string Address;
  std::string Description;
};

// One element of the bridge's answer to a registration (a JSON list of these).
struct CreateUserResponse {
  std::optional<CreateUserSuccess> Success;
  std::optional<CreateUserError> Error;
};

// One element of a data line of the event stream.
struct SSEUpdate {
  std::chrono::system_clock::time_point CreationTime;
  std::string ID;
  std::string Type;
  std::vector<ResourceData> Data;
};

nlohmann::json ToJson(const CreateUserInput& input);

[[nodiscard]] Result<std::vector<CreateUserResponse>> DecodeCreateUserResponses(
    std::string_view body);

// The "data" list of a resource list answer ({"errors": …, "data": […]}); "errors" is not read.
[[nodiscard]] Result<std::vector<ResourceData>> DecodeResourceList(std::string_view body);

// The payload of an event stream line: the line trimmed of blanks, no-break spaces, tabs, CR and
// LF at both ends, then split at the first ": "; only "data" lines have one. Event IDs,
// comments, blank lines and "data:" without a blank give nullopt.
std::optional<std::string_view> SSEDataPayload(std::string_view line);

// A data line's payload: a JSON list of updates.
[[nodiscard]] Result<std::vector<SSEUpdate>> DecodeSSEData(std::string_view payload);

}  // namespace quorbel::hue
