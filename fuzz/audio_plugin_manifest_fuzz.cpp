// The audio plugin's manifest (Contents/Info.json of a bundle a user points
// the installer at, or a download unpacked): any text. The manifest is read
// from a bundle in the scratch folder, as the installer reads a candidate
// and the installed copy. A version is only given for a bundle that counts
// as the plugin, and comparing it with itself never says newer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/audio_driver/ZoCAudioPluginInstaller.h"
#include "fuzz/FuzzScratchHome.h"

namespace {

const std::string* g_root = nullptr;
std::string* g_bundle = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &fuzz_support::MakeScratchHome("plugin-manifest-fuzz");
  g_bundle = new std::string(*g_root + "/" + zomirel::api::kAudioPluginBundleName);
  std::filesystem::create_directories(*g_bundle + "/Contents");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zomirel::api::ZoCAudioPluginInstaller;
  if (size > 1 << 16) return 0;
  {
    std::ofstream out(*g_bundle + "/Contents/Info.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool valid = ZoCAudioPluginInstaller::isValidAudioPlugin(*g_bundle);
  const std::string version = ZoCAudioPluginInstaller::getAudioPluginVersion(*g_bundle);
  if (!version.empty()) Check(valid);
  Check(!ZoCAudioPluginInstaller::IsVersionGreater(version, version));
  ZoCAudioPluginInstaller::isNewVersion(*g_bundle);
  return 0;
}
