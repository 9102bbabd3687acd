// The kernel's routing tables as text: /proc/net/route and
// /proc/net/ipv6_route read inside a container or on another kernel may hold
// lines of any shape. The first byte picks the table, the rest is its text,
// held without a terminator so that a read past it is seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/Routes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel::platform;
  if (size < 1 || size > 1 << 16) return 0;
  const std::vector<char> copy(data + 1, data + size);
  const std::string_view text(copy.data(), copy.size());
  if (data[0] % 2 == 0) {
    uint32_t gateway = 0;
    // The gateway is written out of eight hex digits of the text.
    if (ParseDefaultGatewayV4(text, &gateway)) Check(text.size() >= 8);
  } else {
    uint8_t gateway[16] = {};
    if (ParseDefaultGatewayV6(text, gateway)) Check(text.size() >= 32);
  }
  return 0;
}
