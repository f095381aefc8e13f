// What a hostile controller or a stranger on the LAN can send the Nanoleaf driver: any text as
// the overview, the "device_info" answer and the token answer, and any bytes as a touch
// datagram. A layout that decodes must merge into panels with unique IDs and well-formed device
// IDs, whose reports and states never fail; a touch datagram is read only within its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string_view>

#include "commands/device_commands.h"
#include "platform/http/http_client.h"
#include "services/nanoleaf/bridge.h"
#include "services/nanoleaf/datagrams.h"
#include "services/nanoleaf/records.h"

namespace {

using namespace quorbel;

void checkOverview(std::string_view text) {
  const auto overview = nanoleaf::DecodeOverview(text);
  if (!overview) return;
  // No request is ever made: the client is only needed to build a bridge.
  static platform::http::Client client{platform::http::ClientOptions{}};
  nanoleaf::Bridge bridge("10.0.0.9",
                          *platform::ParseHubAddress("10.0.0.9", platform::PortRule::Refused),
                          "token", client);
  const auto added = bridge.MergeLayout(overview->PanelLayout);
  std::set<std::string> unique(added.begin(), added.end());
  if (unique.size() != added.size()) std::abort();
  commands::SetStateBatch batch;
  for (const std::string& id : added) {
    if (id.size() != std::string_view("nanoleaf:10.0.0.9:0000").size()) std::abort();
    device::State state;
    state.Power = true;
    state.Intensity = 0.5;
    batch.States.emplace(id, state);
  }
  bridge.UpdateBatch(batch);
  if (bridge.HardwareEvents().size() != 2 * added.size()) std::abort();
  // Merging the same layout again finds nothing new.
  if (!bridge.MergeLayout(overview->PanelLayout).empty()) std::abort();
}

void checkTouch(std::span<const std::uint8_t> bytes) {
  const nanoleaf::PanelEventMessage message(bytes);
  if (!message.ValidateLength()) return;
  if (2 + 5 * std::size_t{message.Count()} > bytes.size()) std::abort();
  unsigned sum = 0;
  for (std::size_t k = 0; k < message.Count(); ++k) {
    sum += message.PanelID(k) + message.SwipedFromPanelID(k);
  }
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkOverview(text);
  (void)nanoleaf::DecodeDeviceInfo(text);
  (void)nanoleaf::DecodeTokenResponse(text);
  checkTouch({data, size});
  return 0;
}
