#include "platform/httpserver/connections/connection.h"

namespace quorbel::platform::httpserver::connections {

std::optional<ConnectionSlot> ConnectionSlot::Take(std::shared_ptr<Count> count,
                                                   std::optional<std::size_t> limit) {
  std::size_t served = count->load();
  do {
    if (limit && served >= *limit) return std::nullopt;
  } while (!count->compare_exchange_weak(served, served + 1));
  return ConnectionSlot(std::move(count));
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<Count> taken) : count(std::move(taken)) {}

ConnectionSlot::~ConnectionSlot() {
  if (count) count->fetch_sub(1);
}

}  // namespace quorbel::platform::httpserver::connections
