#include "sim/hubsim/hub_kinds.h"

namespace quorbel::sim {

// One entry per kind, in the order --help lists them. A kind's simulator lives in a library of
// its own under sim/ that this program links; its entry names the option, says what it simulates
// and points at the function that starts one.
const std::vector<HubKind>& HubKinds() {
  static const std::vector<HubKind> kinds = {
      {"hue",
       "Philips Hue bridge: HTTPS on ADDR (an IP, port 443 unless given), v1 also on port 80; "
       "its link button presses itself 5 s after a refused registration (not with --demo)",
       platform::PortRule::Allowed, StartHueHub},
      {"nanoleaf",
       "Nanoleaf controller: HTTP on ADDR:16021 and ADDR:80, panel stream on UDP ADDR:60222 "
       "(an IP, no port); pairing mode on for 10 minutes (not with --demo)",
       platform::PortRule::Refused, StartNanoleafHub},
      {"tradfri",
       "IKEA TRÅDFRI gateway: CoAP over DTLS on UDP ADDR (an IP, port 5684 unless given)",
       platform::PortRule::Allowed, StartTradfriHub},
  };
  return kinds;
}

}  // namespace quorbel::sim
