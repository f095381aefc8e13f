// Feeds what a hostile or broken Hue bridge can send through the driver's real decoding and
// synchronisation: the input is a resource list body, a line feed, then event-stream lines. The
// list goes through the decoder into a bridge (and every device through its hardware events and
// state fitting); each stream line goes through the line rules and the update decoder, and its
// patches through ApplyPatches, followed by a congruence pass. Nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/context.h"
#include "services/hue/bridge.h"
#include "services/hue/records.h"

namespace {

using namespace quorbel;
using namespace quorbel::hue;

Bridge& bridge() {
  // Nothing here makes a request: the address only names the devices.
  static auto client = std::make_shared<Client>(std::make_shared<Transport>(), "10.0.0.2", "key");
  static Bridge shared("10.0.0.2", client);
  return shared;
}

void resources(std::string_view body) {
  auto list = DecodeResourceList(body);
  if (!list) {
    (void)bridge().RefreshFrom({});
    return;
  }
  Resources byID;
  for (const ResourceData& resource : *list) byID.insert_or_assign(resource.ID, resource);
  device::State wanted;
  wanted.Power = true;
  wanted.Intensity = 0.5;
  wanted.Color = *color::Parse("rgb:1,0,0");
  std::map<std::string, device::State> desired;
  for (const auto& [id, resource] : byID) {
    (void)resource.GenerateEvent("10.0.0.2", byID);
    (void)resource.FixState(wanted, byID);
    desired.emplace("hue:10.0.0.2:" + id, wanted);
  }
  (void)bridge().RefreshFrom(std::move(*list));
  bridge().SetStates(desired);
}

void line(std::string_view text) {
  auto payload = SSEDataPayload(text);
  if (!payload) return;
  auto updates = DecodeSSEData(*payload);
  if (!updates || updates->empty()) return;
  std::vector<ResourceData> patches;
  for (const SSEUpdate& update : *updates) {
    patches.insert(patches.end(), update.Data.begin(), update.Data.end());
  }
  (void)bridge().ApplyPatches(updates->front().CreationTime, patches);
  (void)bridge().MotionReminders(platform::Clock::now());
  std::unordered_map<std::string, bool> hadFirst;
  (void)bridge().CongruencePass(hadFirst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = input.find('\n');
  resources(input.substr(0, end));
  while (end != std::string_view::npos) {
    input.remove_prefix(end + 1);
    end = input.find('\n');
    line(input.substr(0, end));
  }
  return 0;
}
