#include "platform/httpserver/connections/listener.h"

#include <charconv>
#include <string>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "platform/httpserver/connections/http_session.h"
#include "platform/log.h"

namespace quorbel::platform::httpserver::connections {
namespace {

// After a transient accept failure (out of descriptors) the listener retries after this.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

struct ListenAddress {
  std::string host;
  std::string port;
};

Result<ListenAddress> splitListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address");
  ListenAddress parts{address.substr(0, colon), address.substr(colon + 1)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  unsigned port = 0;
  auto [end, error] =
      std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
  if (parts.port.empty() || error != std::errc() || end != parts.port.data() + parts.port.size() ||
      port > 65535) {
    return Fail("invalid port \"" + parts.port + "\"");
  }
  return parts;
}

}  // namespace

Listener::Listener(asio::io_context& context, std::shared_ptr<const Shared> sharedState)
    : io(context),
      shared(std::move(sharedState)),
      acceptor(asio::make_strand(io)),
      retry(acceptor.get_executor()) {}

Status Listener::Bind() {
  const std::string& listen = shared->options.listen;
  auto parts = splitListenAddress(listen);
  if (!parts) return Fail(parts.error().Wrap("listen tcp " + listen));
  std::vector<tcp::endpoint> candidates;
  ErrorCode error;
  if (parts->host.empty()) {
    auto port = static_cast<unsigned short>(std::stoi(parts->port));
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(parts->host, parts->port,
                                    tcp::resolver::numeric_service | tcp::resolver::passive, error);
    if (error) return Fail("listen tcp " + listen + ": " + error.message());
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  for (const tcp::endpoint& endpoint : candidates) {
    if (open(endpoint, error)) return {};
  }
  return Fail("listen tcp " + listen + ": bind: " + error.message());
}

bool Listener::open(const tcp::endpoint& endpoint, ErrorCode& error) {
  ErrorCode ignored;
  acceptor.close(ignored);
  acceptor.open(endpoint.protocol(), error);
  if (error) return false;
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ignored);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  acceptor.bind(endpoint, error);
  if (error) return false;
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  return !error;
}

void Listener::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](ErrorCode error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      ServeHttp(std::move(socket), shared, shared->places->Admit());
      return Accept();
    }
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory || error == asio::error::connection_aborted) {
      retry.expires_after(kAcceptRetryDelay);
      retry.async_wait([this](ErrorCode waitError) {
        if (!waitError) Accept();
      });
      return;
    }
    Error failure("accept: " + error.message());
    if (shared->options.servingFailed) return shared->options.servingFailed(failure);
    LogPrint("http server stopped accepting connections: " + failure.Text());
  });
}

std::uint16_t Listener::Port() const { return acceptor.local_endpoint().port(); }

}  // namespace quorbel::platform::httpserver::connections
