/*
 * Works out the path of the qumo configuration folder and makes folder chains. Asking for the path
 * creates nothing, so a caller about to write there calls EnsurePrivateDir first.
 */
#include "platform/ConfigDir.h"

#include "platform/Directories.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zomirel::platform {

std::string QumoConfigDir() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/qumo";
  const std::string home = HomeDir();
  if (home.empty()) return std::string();
  return home + "/.config/qumo";
}

bool EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat info;
  if (stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsurePrivateDir(dir.substr(0, slash))) {
    return false;
  }
  // EEXIST means another process made it after the stat above; the second stat decides whether
  // that is a folder.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace zomirel::platform
