// A crashed run leaves its log cache file behind, and the next open of the
// appender writes what it finds there into the log file before any line of
// its own. The cache file may hold anything (another version's layout, a
// disk error, a hand edit): the take-over must neither crash nor write more
// than the cache could hold.
//
// Input: one byte (bit 0: compressed logs; bit 1: the file cut short of the
// window), then the start of the cache file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "basic/utils/zog_log_appender.h"
#include "basic/utils/zog_log_file.h"
#include "basic/utils/zog_logger.h"
#include "fuzz/FuzzScratchHome.h"

namespace {

const std::string* g_root = nullptr;

namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) std::abort();
}

uint64_t FolderBytes(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_regular_file(ignored)) total += entry.file_size(ignored);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &fuzz_support::MakeScratchHome("appender-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kZoLogAppenderWindow + 1) return 0;
  const bool compress = (data[0] & 1) != 0;
  const bool cut_short = (data[0] & 2) != 0;
  const fs::path logs = fs::path(*g_root) / "logs";
  const fs::path cache = fs::path(*g_root) / "appender-cache";
  std::error_code ignored;
  fs::remove_all(logs, ignored);
  fs::remove_all(cache, ignored);
  fs::create_directories(cache);
  {
    std::vector<char> file(cut_short ? size - 1 : kZoLogAppenderWindow, 0);
    std::copy(data + 1, data + size, file.begin());
    std::ofstream out(cache / (std::string("fuzz_") + (compress ? "C" : "R") + ".mmap2"), std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  // Synchronous mode: no flush thread is started for the input.
  zoclog_appender_open_with_cache(1, cache.c_str(), logs.c_str(), "fuzz", compress);
  zoclog_appender_close();
  // The recovered block, its marks and the file's own header at most.
  Check(FolderBytes(logs) <= 2 * kZoLogAppenderWindow);
  zoclog_file_reset_for_testing();
  return 0;
}
