#include "services/tradfri/client.h"

#include <fmt/format.h>

#include "bus/contracts.h"
#include "platform/coap/coap_client.h"
#include "services/tradfri/light_update.h"

namespace quorbel::tradfri {

namespace {

constexpr char kErrorPrefix[] = "tradfri";
// 5.03 Service Unavailable, as the CoAP client writes codes.
constexpr int kServiceUnavailable = 503;

std::string devicePath(std::int64_t number) { return fmt::format("/15001/{}", number); }

Error unexpected(std::string_view what, int code) {
  return Error(ErrUnexpectedResponse)
      .Wrap(fmt::format("{}: {} answered {}.{:02}", kErrorPrefix, what, code / 100, code % 100));
}

}  // namespace

Gateway::Gateway(std::unique_ptr<platform::coap::Client> client) : client(std::move(client)) {}

Gateway::~Gateway() = default;

Result<std::unique_ptr<Gateway>> Gateway::Open(const platform::Context& context,
                                               const platform::HubAddress& address,
                                               std::string identity, std::string key,
                                               GatewayTimeouts timeouts) {
  platform::coap::ClientOptions options;
  options.host = address.host;
  options.port = address.port.value_or(kGatewayPort);
  options.identity = std::move(identity);
  options.key = std::move(key);
  options.errorPrefix = kErrorPrefix;
  options.handshakeLimit = timeouts.handshake;
  options.requestLimit = timeouts.request;
  options.hub = fmt::format("tradfri:{}:{}", address.URLHost(), options.port);
  auto client = platform::coap::Client::Open(context, std::move(options));
  if (!client) return Fail(client.error());
  return std::unique_ptr<Gateway>(new Gateway(std::move(*client)));
}

Result<platform::coap::Response> Gateway::request(const platform::Context& context,
                                                  platform::coap::Method method,
                                                  const std::string& path,
                                                  std::string_view payload) {
  auto answer = client->Request(context, method, path, payload);
  if (!answer) return Fail(Error(ErrNoAnswer, answer.error().Text()));
  if (answer->code == kServiceUnavailable) {
    return Fail(Error(ErrGatewayBusy, fmt::format("{}: {} {} answered 5.03", kErrorPrefix,
                                                  platform::coap::MethodName(method), path)));
  }
  return answer;
}

Result<std::string> Gateway::get(const platform::Context& context, const std::string& path) {
  auto answer = request(context, platform::coap::Method::Get, path);
  if (!answer) return Fail(answer.error());
  if (!answer->Success()) return Fail(unexpected("GET " + path, answer->code));
  return std::move(answer->payload);
}

Result<std::string> Gateway::ExchangeKey(const platform::Context& context,
                                         std::string_view identity) {
  auto answer =
      request(context, platform::coap::Method::Post, "/15011/9063", KeyExchangePayload(identity));
  if (!answer) return Fail(answer.error());
  if (!answer->Success()) return Fail(unexpected("key exchange", answer->code));
  auto key = ParseKeyExchangeAnswer(answer->payload);
  if (!key) return Fail(key.error().Wrap(kErrorPrefix));
  return key;
}

Result<std::vector<std::int64_t>> Gateway::ListDeviceNumbers(const platform::Context& context) {
  auto list = get(context, "/15001/");
  if (!list) return Fail(list.error());
  auto numbers = ParseDeviceList(*list);
  if (!numbers) return Fail(numbers.error().Wrap(kErrorPrefix));
  return numbers;
}

Result<DeviceRecord> Gateway::ReadDevice(const platform::Context& context, std::int64_t number) {
  auto payload = get(context, devicePath(number));
  if (!payload) return Fail(payload.error());
  auto record = ParseDeviceRecord(*payload);
  if (!record) return Fail(record.error().Wrap(fmt::format("{}: device {}", kErrorPrefix, number)));
  return record;
}

Status Gateway::PutDevice(const platform::Context& context, std::int64_t number,
                          std::string_view payload) {
  auto answer = request(context, platform::coap::Method::Put, devicePath(number), payload);
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace quorbel::tradfri
