// The texts the platform layer reads from /proc, /etc/os-release and the DMI
// tables: any of them can hold what another kernel, a container or a
// hand-edited file writes. The first byte picks the reader, the rest is the
// text. A reader stops inside the text, and what it accepts is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Reachability.h"
#include "platform/SystemInfo.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel::platform;
  if (size < 1 || size > 1 << 16) return 0;
  // An owned copy without a terminator, so that a read past the text is seen.
  const std::vector<char> copy(data + 1, data + size);
  const std::string_view text(copy.data(), copy.size());
  switch (data[0] % 8) {
    case 0: {
      CpuTicks ticks{};
      ParseProcStatCpu(text, &ticks);
      break;
    }
    case 1: {
      uint64_t ticks = 0;
      ParseProcessStatCpuTicks(text, &ticks);
      break;
    }
    case 2: {
      uint64_t bytes = 0;
      ParseStatusResidentBytes(text, &bytes);
      break;
    }
    case 3: {
      uint32_t major = 0, minor = 0;
      ParseOsReleaseVersion(text, &major, &minor);
      break;
    }
    case 4: {
      uint32_t major = 0, minor = 0;
      ParseKernelRelease(text, &major, &minor);
      break;
    }
    case 5: {
      const std::string model = TrimModelName(text);
      Check(model.size() <= text.size());
      break;
    }
    case 6:
      for (const std::string& name : ParseProcNetRouteDefaults(text)) Check(name.size() <= text.size());
      break;
    default:
      for (const std::string& name : ParseProcNetIpv6RouteDefaults(text)) Check(name.size() <= text.size());
      break;
  }
  return 0;
}
