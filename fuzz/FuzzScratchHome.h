// For fuzz targets whose subject reads or writes files: a private folder for
// the whole run, made the process's HOME and XDG folders so that nothing
// lands in the real ones, and removed when the process exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

inline std::string& ScratchRoot() {
  static std::string root;
  return root;
}

// Made once, from LLVMFuzzerInitialize; aborts when no folder can be made.
inline const std::string& MakeScratchHome(const char* name) {
  std::string pattern = std::string("/tmp/qumo-") + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  ScratchRoot() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchRoot(), ignored);
  });
  setenv("HOME", pattern.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
  return ScratchRoot();
}

}  // namespace fuzz_support
