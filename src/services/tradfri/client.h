// The gateway client: the requests the driver makes of one TRÅDFRI gateway over CoAP/DTLS,
// with their paths and what their answers are read into. A request that got no answer fails as
// `ErrNoAnswer`, one the gateway answered 5.03 (too busy) as `ErrGatewayBusy`: both are worth a
// pause and another try, unlike an answer that is wrong.
//
// Not thread-safe: one caller at a time (the bridge's thread), like the CoAP client beneath.
// Error texts begin "tradfri: " and never carry the identity's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/hub_address.h"
#include "platform/result.h"
#include "services/tradfri/records.h"

namespace quorbel::platform::coap {
class Client;
enum class Method;
struct Response;
}  // namespace quorbel::platform::coap

namespace quorbel::tradfri {

// Where a gateway listens when its address names no port.
inline constexpr std::uint16_t kGatewayPort = 5684;

// The identity every gateway accepts, with its security code as the key, for the key exchange.
inline constexpr std::string_view kPairingIdentity = "Client_identity";

struct GatewayTimeouts {
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds request{1000};
};

inline constexpr ErrorIdentity ErrNoAnswer{"tradfri: no answer"};
inline constexpr ErrorIdentity ErrGatewayBusy{"tradfri: gateway busy"};

class Gateway {
 public:
  // Opens the DTLS session with the identity and key.
  [[nodiscard]] static Result<std::unique_ptr<Gateway>> Open(const platform::Context& context,
                                                             const platform::HubAddress& address,
                                                             std::string identity, std::string key,
                                                             GatewayTimeouts timeouts = {});
  ~Gateway();

  // POST "/15011/9063": a key for the new identity; only the pairing identity may ask.
  [[nodiscard]] Result<std::string> ExchangeKey(const platform::Context& context,
                                                std::string_view identity);
  // GET "/15001/": the device numbers.
  [[nodiscard]] Result<std::vector<std::int64_t>> ListDeviceNumbers(
      const platform::Context& context);
  // GET "/15001/<n>".
  [[nodiscard]] Result<DeviceRecord> ReadDevice(const platform::Context& context,
                                                std::int64_t number);
  // PUT "/15001/<n>"; done once the gateway answers, whatever the answer but 5.03.
  [[nodiscard]] Status PutDevice(const platform::Context& context, std::int64_t number,
                                 std::string_view payload);

 private:
  explicit Gateway(std::unique_ptr<platform::coap::Client> client);
  [[nodiscard]] Result<std::string> get(const platform::Context& context, const std::string& path);
  // The answer, whatever its code but 5.03.
  [[nodiscard]] Result<platform::coap::Response> request(const platform::Context& context,
                                                         platform::coap::Method method,
                                                         const std::string& path,
                                                         std::string_view payload = {});

  std::unique_ptr<platform::coap::Client> client;
};

}  // namespace quorbel::tradfri
