// Browsing for services with one-shot mDNS queries: the query goes out on every interface that
// takes multicast (224.0.0.251 and, where the host has IPv6, ff02::fb), from a port of its own,
// so that it needs no privilege and leaves port 5353 to a running responder such as avahi-daemon;
// the answers that come back within the window are read, at most kMaxMessage bytes each and
// kMaxInstances in all.
//
// Thread safety: Browse may be called from any thread; each call has sockets of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/mdns/mdns_message.h"
#include "platform/result.h"

namespace quorbel::platform::mdns {

struct BrowseOptions {
  std::vector<std::string> services;  // "_hue._tcp", ...
  std::chrono::milliseconds window{3000};
};

// The instances that answered within the window (or until the context ends), each once; an error
// only when no query could be sent at all.
[[nodiscard]] Result<std::vector<ServiceInstance>> Browse(const Context& context,
                                                          const BrowseOptions& options);

}  // namespace quorbel::platform::mdns
