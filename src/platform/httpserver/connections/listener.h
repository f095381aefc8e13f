// A server's listening socket: binds the listen address, then accepts connections and hands each
// to an HTTP session with its place (places.h), or with none when every place is busy. Transient
// accept failures (out of descriptors) pause accepting briefly; any other failure ends it for good
// and is reported through `servingFailed`.
//
// `Bind` and `Accept` are called once, in that order, before the server's threads run; `Port`
// from any thread after `Bind`. Accepting runs on the listener's own strand. The listener must
// outlive the running of its io_context: its handlers hold it by reference.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/httpserver/connections/connection.h"
#include "platform/result.h"

namespace quorbel::platform::httpserver::connections {

class Listener {
 public:
  Listener(asio::io_context& io, std::shared_ptr<const Shared> shared);

  [[nodiscard]] Status Bind();
  void Accept();
  std::uint16_t Port() const;

 private:
  bool open(const tcp::endpoint& endpoint, ErrorCode& error);

  asio::io_context& io;
  const std::shared_ptr<const Shared> shared;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
};

}  // namespace quorbel::platform::httpserver::connections
