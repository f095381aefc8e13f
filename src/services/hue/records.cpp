#include "services/hue/records.h"

#include "internal/jsontools/json_fields.h"

namespace quorbel::hue {

using jsontools::ReadObject;

namespace {

template <typename T>
Result<T> decodeBody(std::string_view body) {
  auto json = jsontools::ParseJson(body);
  if (!json) return Fail(json.error());
  T value{};
  if (auto status = jsontools::Read(*json, value); !status) return Fail(status.error());
  return value;
}

constexpr std::string_view kNoBreakSpace = "\xc2\xa0";

// Leading or trailing blank, tab, CR, LF or no-break space, as many bytes as it takes.
std::size_t trimmableAt(std::string_view text, bool atEnd) {
  if (text.empty()) return 0;
  char c = atEnd ? text.back() : text.front();
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (atEnd ? text.ends_with(kNoBreakSpace) : text.starts_with(kNoBreakSpace)) {
    return kNoBreakSpace.size();
  }
  return 0;
}

std::string_view trimLine(std::string_view line) {
  while (std::size_t n = trimmableAt(line, false)) line.remove_prefix(n);
  while (std::size_t n = trimmableAt(line, true)) line.remove_suffix(n);
  return line;
}

struct ResourceList {
  std::vector<ResourceData> Data;
};

Status FromJson(const nlohmann::json& json, ResourceList& list) {
  return ReadObject(json, "data", list.Data);
}

}  // namespace

Status FromJson(const nlohmann::json& json, CreateUserSuccess& success) {
  return ReadObject(json, "username", success.Username, "clientkey", success.ClientKey);
}

Status FromJson(const nlohmann::json& json, CreateUserError& error) {
  return ReadObject(json, "type", error.Type, "address", error.Address, "description",
                    error.Description);
}

Status FromJson(const nlohmann::json& json, CreateUserResponse& response) {
  return ReadObject(json, "success", response.Success, "error", response.Error);
}

Status FromJson(const nlohmann::json& json, SSEUpdate& update) {
  return ReadObject(json, "creationTime", update.CreationTime, "id", update.ID, "type", update.Type,
                    "data", update.Data);
}

nlohmann::json ToJson(const CreateUserInput& input) {
  return jsontools::WriteObject("devicetype", input.DeviceType, "generateclientkey",
                                input.GenerateClientKey);
}

Result<std::vector<CreateUserResponse>> DecodeCreateUserResponses(std::string_view body) {
  return decodeBody<std::vector<CreateUserResponse>>(body);
}

Result<std::vector<ResourceData>> DecodeResourceList(std::string_view body) {
  auto list = decodeBody<ResourceList>(body);
  if (!list) return Fail(list.error());
  return std::move(list->Data);
}

std::optional<std::string_view> SSEDataPayload(std::string_view line) {
  line = trimLine(line);
  std::size_t separator = line.find(": ");
  if (separator == std::string_view::npos || line.substr(0, separator) != "data") {
    return std::nullopt;
  }
  return line.substr(separator + 2);
}

Result<std::vector<SSEUpdate>> DecodeSSEData(std::string_view payload) {
  return decodeBody<std::vector<SSEUpdate>>(payload);
}

}  // namespace quorbel::hue
