#include "bus/contracts.h"

#include <algorithm>

namespace quorbel {

bool MessageTypes::Includes(const std::type_info& type) const {
  return every || std::binary_search(types.begin(), types.end(), std::type_index(type));
}

void MessageTypes::sortTypes() { std::sort(types.begin(), types.end()); }

}  // namespace quorbel
