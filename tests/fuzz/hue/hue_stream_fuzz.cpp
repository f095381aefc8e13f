// Feeds datagrams to the frame decoder the simulated bridge's DTLS endpoint reads them with: what
// any client of the stream can send. A frame that decodes must encode back to the same bytes.
// Nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/huestream/hue_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto frame = quorbel::huestream::Decode(datagram);
  if (!frame) return 0;
  // The reserved bytes are not kept: compare what a frame says.
  auto again = quorbel::huestream::Encode(*frame);
  if (!again) std::abort();
  auto back = quorbel::huestream::Decode(*again);
  if (!back || !(*back == *frame)) std::abort();
  return 0;
}
