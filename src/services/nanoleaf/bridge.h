// The live connection to one Nanoleaf controller: it reads the controller's layout over HTTP,
// turns every panel into a device ("nanoleaf:<host>:<panel ID in four hex digits>"), keeps the
// controller in external-control mode, and streams the panels' colours over UDP ten times a
// second, resending changed panels three more times about a second apart.
//
// It is the Nanoleaf driver's hub connection (services/hub/driver.h).
//
// Thread safety: every public operation may be called from any thread. `mu` guards the panels
// and the panel ID map; it is held while a datagram is assembled and while a fetched layout is
// merged, never across a network call. Lifetime: `Run` blocks its caller and owns the threads it
// starts (the tick, the effect keeper, the touch listener), which end before it returns; the
// HTTP client must outlive the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/contracts.h"
#include "platform/context.h"
#include "platform/hub_address.h"
#include "platform/result.h"
#include "services/hub/driver.h"
#include "services/hub/forgotten_devices.h"
#include "services/nanoleaf/panel.h"
#include "services/nanoleaf/records.h"

namespace quorbel {
class EventBus;
}

namespace quorbel::commands {
struct SetStateBatch;
}

namespace quorbel::platform::http {
class Client;
}

namespace quorbel::nanoleaf {

inline constexpr std::uint16_t kHTTPPort = 16021;
inline constexpr std::uint16_t kStreamPort = 60222;

// "nanoleaf:<host>"
std::string ControllerID(std::string_view host);
// "nanoleaf:<host>:<four lower-case hex digits>"
std::string PanelDeviceID(std::string_view host, std::uint16_t panelID);

// True when the overview says the controller streams what it is sent.
bool IsExternalControl(const nanoleaf::Overview& overview);

// What the touch listener learns about one touch record.
struct TouchedPanels {
  std::optional<std::string> touched;  // the touched panel's device ID, when it is known
  std::string swipedFrom;              // the swiped-from panel's device ID; empty when unknown
};

class Bridge final : public hub::Connection {
 public:
  // `host` as the controller's device ID carries it, `address` the same host checked.
  Bridge(std::string host, platform::HubAddress address, std::string apiKey,
         platform::http::Client& client);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& Host() const { return host; }
  const platform::HubAddress& Address() const { return address; }

  // "http://<host>:16021/api/v1/<token>/<parts joined by '/'>"; ends in "/" without parts.
  std::string URL(std::initializer_list<std::string_view> parts) const;

  // GET of the overview. 401: ErrIncorrectToken; 400, 403, 500, 503: ErrUnexpectedResponse.
  [[nodiscard]] Result<nanoleaf::Overview> Overview(const platform::Context& context) const;

  // Reads the layout and adds the panels not yet known (the controller's own entry is not a
  // panel); known panels take their new position. Returns the new panels' device IDs.
  [[nodiscard]] Result<std::vector<std::string>> Refresh(const platform::Context& context);
  // Refresh's second half, on a layout already read.
  std::vector<std::string> MergeLayout(const PanelLayout& layout);

  // A HardwareState and a HardwareMetadata for every panel, in panel order, but for the forgotten
  // ones.
  std::vector<EventPtr> HardwareEvents() const;
  enum class Reachability { Reachable, Unreachable };
  // A HardwareState for every panel.
  std::vector<EventPtr> PanelStates(Reachability reachability) const;

  // Applies the state to the panel with that device ID, arriving in about a quarter second.
  void Update(std::string_view id, const device::State& state);
  // Applies every entry of the batch that names one of this controller's panels.
  void UpdateBatch(const commands::SetStateBatch& batch);
  // Applies entries that all name devices of this controller; unknown panels are ignored.
  void Desire(std::span<const hub::DesiredState> states) override;

  // The datagram of one tick: the changed panels and the resends due, at most kMaxPanelRecords
  // of them (the rest stay due). Counts down the resends.
  PanelUpdate NextDatagram();

  // Connects and streams until the context ends (success) or a step fails.
  [[nodiscard]] Status Run(const platform::Context& context, EventBus& bus) override;
  // Refresh; when it found new panels, the hardware events of every panel and the new panels'
  // DeviceReady. A layout that cannot be read is a DeviceFailed "Search failed: …".
  void Search(const platform::Context& context, const std::string& commandID,
              EventBus& bus) override;
  // The panel's reports and touches stay out until it has been taken off the layout and put back.
  void Forget(const std::string& deviceID, EventBus& bus) override;
  bool KeepsOut(const Event& event) const { return forgotten.KeepsOut(event); }

  // For the touch listener.
  TouchedPanels LookUpTouch(std::uint16_t panelID, std::uint16_t swipedFromPanelID) const;
  platform::http::Client& HTTPClient() const { return client; }

  // The error's text without the token: errors go to logs and into events.
  Error Redact(const Error& error) const;

 private:
  // Makes sure the controller is in external-control mode; marks every panel for sending when
  // it had to switch.
  [[nodiscard]] Status updateEffect(const platform::Context& context);
  // Every five seconds until the context ends: updateEffect, so that a controller switched to
  // another effect by hand comes back. Ends early with the error when the controller does not
  // answer twice in a row.
  std::optional<Error> keepEffect(const platform::Context& context);
  // With mu held.
  EventPtr panelState(std::size_t index, Reachability reachability) const;
  enum class SlowResends { Keep, Restart };
  void markAllStale(SlowResends slowResends);

  // Constant after construction.
  const std::string host;
  const platform::HubAddress address;
  const std::string apiKey;
  platform::http::Client& client;

  hub::ForgottenDevices forgotten;
  // A run ended because the controller stopped answering.
  std::atomic<bool> lost{false};

  mutable std::mutex mu;
  // Guarded by mu. Panels are never removed.
  std::vector<Panel> panels;
  std::map<std::uint16_t, std::string> panelIDMap;
  std::unordered_map<std::uint16_t, std::size_t> panelIndex;  // into panels
};

}  // namespace quorbel::nanoleaf
