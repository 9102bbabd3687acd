/*
 * Maps a resource name and type to a regular file in one folder and reads its text. The folder is
 * either the one set by the application or one worked out from the running executable's path at
 * each lookup. The setting is shared by the process behind a mutex, and lookups work on a copy of
 * it, so the lock is not held during file access.
 */
#include "platform/MainBundle.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/FileText.h"

namespace zomirel::platform {
namespace {

struct MainBundleState {
  std::mutex mutex;
  std::string directory;
};

MainBundleState& BundleState() {
  static MainBundleState state;
  return state;
}

// <prefix>/bin/qumo -> <prefix>/share/qumo/resources
std::string DefaultResourceDirectory() {
  char exe[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  // Drops the file name, then its folder: "/opt/bin/qumo" becomes "/opt/bin", then "/opt".
  for (int up = 0; up < 2; ++up) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
  }
  return path + "/share/qumo/resources";
}

}  // namespace

std::string MainBundleResourceDirectory() {
  MainBundleState& state = BundleState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.directory.empty() ? DefaultResourceDirectory() : state.directory;
}

void SetMainBundleResourceDirectory(const std::string& directory) {
  MainBundleState& state = BundleState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The loop after this trims trailing slashes but stops at one character, so "/" stays the root
  // instead of becoming empty, which would select the default.
  state.directory = directory;
  while (state.directory.size() > 1 && state.directory.back() == '/') state.directory.pop_back();
}

std::string PathForResource(const std::string& name, const std::string& type) {
  const std::string file = type.empty() ? name : name + "." + type;
  // The joined name is checked, so a "/" in either part is caught. An embedded zero byte would end
  // the path early in stat, which would then test a different file from the one returned.
  if (name.empty() || file.find('/') != std::string::npos || file.find('\0') != std::string::npos ||
      file == "." || file == "..") {
    return {};
  }
  const std::string directory = MainBundleResourceDirectory();
  if (directory.empty()) return {};
  const std::string path = directory + "/" + file;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return path;
}

bool ReadResourceText(const std::string& name, const std::string& type, std::string* text) {
  const std::string path = PathForResource(name, type);
  return !path.empty() && ReadWholeFile(path, text, /*regular_only=*/true);
}

}  // namespace zomirel::platform
