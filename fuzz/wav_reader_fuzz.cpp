// WAV files the audio modules' debug dumps read back: a file in the caches
// folder may hold anything. Opening must refuse what is not a PCM WAV file
// or points past its end, and reading an accepted file stops at its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/FuzzScratchHome.h"
#include "modules/libAecmaec/DebugDump.h"
#include "platform/Directories.h"

namespace {

const std::string* g_root = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &fuzz_support::MakeScratchHome("wav-fuzz");
  std::filesystem::create_directories(zomirel::platform::CachesDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel;
  if (size > 1 << 16) return 0;
  static const char kName[] = "fuzz.wav";
  {
    std::ofstream out(platform::CachesDir() + "/" + kName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  int channels = 0, rate = 0, bits = 0;
  if (DebugDump_OpenWavForRead(&channels, &rate, &bits, kName) == 0) {
    Check(size >= 44);
    // Never more than the file holds behind its header.
    std::vector<uint8_t> samples(size);
    const size_t got = DebugDump_ReadByName(samples.data(), 1, samples.size(), kName);
    Check(got <= size - 44);
  }
  DebugDump_CloseByName(kName);
  return 0;
}
