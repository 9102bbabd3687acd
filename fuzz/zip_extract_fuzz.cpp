// Archives come from outside (the audio driver package, an archive handed
// in). Whatever one holds, extraction must write only below the folder it
// is given: no entry may land beside it, above it, or through a link, and
// nothing it writes may be a link.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "basic/utils/ZoCZipArchive.h"
#include "basic/utils/zog_logger.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void Check(bool condition) {
  if (!condition) std::abort();
}

void RemoveRoot() {
  std::error_code ignored;
  if (!g_root.empty()) fs::remove_all(g_root, ignored);
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    names.insert(it->path().lexically_relative(folder).string());
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  char folder[] = "/tmp/qumo-zip-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  g_root = folder;
  std::atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  // The first byte picks the password and whether files are replaced.
  const bool with_password = (data[0] & 1) != 0;
  const bool overwrite = (data[0] & 2) != 0;

  const fs::path root(g_root);
  const fs::path work = root / "work";
  const fs::path out = work / "a" / "out";
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(out);
  // Neighbours an entry could aim at: beside the folder and above it.
  fs::create_directories(work / "a" / "beside");
  { std::ofstream(work / "a" / "beside" / "kept") << "kept"; }
  const fs::path archive = work / "archive.zip";
  {
    std::ofstream file(archive, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const std::set<std::string> before = Listing(work);

  {
    zomirel::ZoCZipArchive zip;
    const bool opened = with_password ? zip.UnzipOpenFile(archive.string(), "secret")
                                      : zip.UnzipOpenFile(archive.string());
    if (opened) zip.UnzipFileTo(out.string(), overwrite);
    zip.UnzipCloseFile();
  }

  // Everything new is below the folder, and none of it is a link.
  for (const std::string& name : Listing(work)) {
    if (before.count(name)) continue;
    Check(name.rfind("a/out/", 0) == 0);
    Check(!fs::is_symlink(fs::symlink_status(work / name)));
  }
  for (const std::string& name : Listing(root)) Check(name.rfind("work", 0) == 0);
  std::ifstream kept(work / "a" / "beside" / "kept");
  std::string text;
  kept >> text;
  Check(text == "kept");
  Check(fs::file_size(archive) == size - 1);
  fs::remove_all(work, ignored);
  return 0;
}
