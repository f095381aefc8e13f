// Decodes outside JSON as each event, command and device form of the bus vocabulary (the first
// byte picks the form), then describes and writes back what was read: none of it may crash,
// throw or leave the written JSON unprintable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "device/pointer.h"
#include "device/state.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "internal/jsontools/json_fields.h"

namespace {

using namespace quorbel;

template <typename T>
void decode(const nlohmann::json& json) {
  T value;
  if (!FromJson(json, value)) return;
  (void)ToJson(value).dump();
  if constexpr (std::is_base_of_v<Event, T>) (void)value.EventDescription();
  if constexpr (std::is_base_of_v<Command, T>) (void)value.CommandDescription();
  if constexpr (std::is_same_v<T, device::State>) (void)value.String();
}

using Decoder = void (*)(const nlohmann::json&);

constexpr Decoder decoders[] = {
    decode<device::State>,
    decode<device::Pointer>,
    decode<events::ButtonPressed>,
    decode<events::DeviceAccepted>,
    decode<events::DeviceAssigned>,
    decode<events::DeviceConnected>,
    decode<events::DeviceFailed>,
    decode<events::DeviceForgotten>,
    decode<events::DeviceReady>,
    decode<events::HardwareState>,
    decode<events::HardwareMetadata>,
    decode<events::Log>,
    decode<commands::AddAlias>,
    decode<commands::Assign>,
    decode<commands::ConnectDevice>,
    decode<commands::ForgetDevice>,
    decode<commands::PairDevice>,
    decode<commands::SearchDevices>,
    decode<commands::SetStateBatch>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t count = std::size(decoders) + 1;
  std::size_t form = data[0] % count;
  if (form == count - 1) {
    if (auto time = jsontools::ParseTime(text)) (void)jsontools::FormatTime(*time);
    return 0;
  }
  auto json = jsontools::ParseJson(text);
  if (json) decoders[form](*json);
  return 0;
}
