#include "platform/httpserver/server.h"

#include <exception>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/httpserver/connections/connection.h"
#include "platform/httpserver/connections/listener.h"
#include "platform/log.h"

namespace quorbel::platform::httpserver {
namespace {

using connections::ErrorCode;
using connections::Listener;
using connections::Shared;
namespace asio = connections::asio;
namespace ssl = connections::ssl;

// The server side of TLS 1.2 and later with the caller's certificate and key.
Result<std::unique_ptr<ssl::context>> tlsContext(const TlsIdentity& identity) {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    ErrorCode error;
    context->use_certificate_chain(asio::buffer(identity.certificatePem), error);
    if (error) return Fail("TLS certificate: " + error.message());
    context->use_private_key(asio::buffer(identity.privateKeyPem), ssl::context::pem, error);
    if (error) return Fail("TLS private key: " + error.message());
    return context;
  } catch (const std::exception& e) {
    return Fail(std::string("TLS setup: ") + e.what());
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(std::shared_ptr<Shared> sharedState)
      : shared(std::move(sharedState)),
        io(std::max(1, shared->options.threads)),
        listener(io, shared) {}

  void start() {
    listener.Accept();
    for (int i = 0; i < std::max(1, shared->options.threads); ++i) {
      threads.emplace_back([this] { runLoop(); });
    }
  }

  // A failing handler must not take a server thread with it.
  void runLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        LogPrint(std::string("http server: ") + e.what());
      }
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(shared->producers->mu);
      shared->producers->open = false;
    }
    io.stop();
    for (std::thread& thread : threads) thread.join();
  }

  std::shared_ptr<const Shared> shared;
  asio::io_context io;
  Listener listener;
  std::vector<std::thread> threads;
};

Server::Server(std::unique_ptr<Impl> serving) : impl(std::move(serving)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  auto shared = std::make_shared<Shared>(Shared{std::move(options), nullptr, {}, nullptr});
  shared->places = std::make_shared<connections::Places>(
      connections::Places::Limits{shared->options.maxConnections, shared->options.maxWebSockets});
  if (const auto& identity = shared->options.tls) {
    auto context = tlsContext(*identity);
    if (!context) return Fail(context.error());
    auto pin = httpserver::PublicKeyPin(identity->certificatePem);
    if (!pin) return Fail(pin.error().Wrap("TLS certificate"));
    shared->tls = std::move(*context);
    shared->publicKeyPin = std::move(*pin);
  }
  auto impl = std::make_unique<Impl>(std::move(shared));
  if (auto bound = impl->listener.Bind(); !bound) return Fail(bound.error());
  impl->start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl->listener.Port(); }

const std::string& Server::PublicKeyPin() const { return impl->shared->publicKeyPin; }

std::size_t Server::OpenConnections() const { return impl->shared->places->Open(); }

}  // namespace quorbel::platform::httpserver
