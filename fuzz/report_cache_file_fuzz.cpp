// The data-report channel keeps its reliable packets in a memory-mapped send
// cache file and queues them again at the next start. The file may hold
// anything a crash, another version or a hand edit left: only whole frames
// are taken back, within the channel's limits, and the records the channel
// writes back load again as the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "basic/datareport/DataReportTCPChannelImpl.h"
#include "basic/utils/zog_logger.h"
#include "fuzz/FuzzScratchHome.h"

namespace {

const std::string* g_root = nullptr;

using zomirel::DataReportTCPChannelImpl;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The packets a channel without a connection loads from `path`.
std::vector<std::pair<std::vector<uint8_t>, bool>> Load(const std::string& path) {
  DataReportTCPChannelImpl::Dependencies none;
  none.resolve_addresses = [] { return std::vector<std::string>(); };
  auto channel = DataReportTCPChannelImpl::Create(std::move(none));
  channel->SetFileCache(path.c_str());
  auto cache = channel->SendCacheSnapshot();
  channel->Shutdown();
  return cache;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  g_root = &fuzz_support::MakeScratchHome("report-cache-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string path = *g_root + "/datareport.mmap";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto first = Load(path);
  uint64_t bytes = 0;
  for (const auto& [packet, reliable] : first) {
    Check(reliable && !packet.empty() && packet.size() <= size);
    // A frame: '(' head length, body length, head, body, ')'.
    Check(packet.front() == 0x28 && packet.back() == 0x29);
    bytes += packet.size();
  }
  Check(bytes <= DataReportTCPChannelImpl::kMaxReliableBytes);
  // What the channel wrote back is read again unchanged.
  Check(Load(path) == first);
  return 0;
}
