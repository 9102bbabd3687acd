/*
 * Resolves the user's folders from the environment, with the password database and user-dirs.dirs
 * as fallbacks, and creates or removes the engine's private ones. HomeDir feeds the defaults of
 * the others, and nothing is cached, so a changed variable shows on the next call. The cache and
 * data paths are created as a side effect of asking for them, while the documents folder is only
 * named.
 */
#include "platform/Directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <vector>

namespace zomirel::platform {
namespace {

constexpr const char* kAppFolder = "qumo";

std::string StripTrailingSlashes(std::string path) {
  // Stops at one character so that "/" survives; "/docs//" becomes "/docs".
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// XDG variables holding a relative path are to be ignored.
std::string AbsoluteEnv(const char* name) {
  const char* value = getenv(name);
  // An empty value fails here too, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') {
    return {};
  }
  return StripTrailingSlashes(value);
}

std::string ConfigHome() {
  std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!config.empty()) {
    return config;
  }
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
}

// The value of XDG_DOCUMENTS_DIR="..." in user-dirs.dirs: either absolute or
// starting with $HOME.
std::string DocumentsFromUserDirs(const std::string& home) {
  // Looked up apart from `home`: with XDG_CONFIG_HOME set, an absolute entry can still be found
  // when no home is known.
  const std::string config = ConfigHome();
  if (config.empty()) {
    return {};
  }
  std::ifstream in(config + "/user-dirs.dirs");
  const std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
    }
    // The key must come first after blanks, so a line starting with "#" never matches.
    if (text.substr(0, kKey.size()) != kKey) {
      continue;
    }
    text.remove_prefix(kKey.size());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    // Without the size test a lone quote would count as both the opening and the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
      continue;
    }
    text = text.substr(1, text.size() - 2);
    std::string value;
    const std::string_view kHome = "$HOME";
    // $HOME has to end the value or be followed by "/". "$HOMEX/Papers" fails this, then fails the
    // absolute test below because it starts with "$", and is skipped.
    if (text.substr(0, kHome.size()) == kHome &&
        (text.size() == kHome.size() || text[kHome.size()] == '/')) {
      if (home.empty()) {
        continue;
      }
      value = home + std::string(text.substr(kHome.size()));
    } else if (!text.empty() && text.front() == '/') {
      value = std::string(text);
    } else {
      continue;
    }
    // The first usable line wins; invalid ones before it are passed over.
    return StripTrailingSlashes(value);
  }
  return {};
}

std::string AppFolderUnder(const char* variable, const char* default_below_home) {
  std::string base = AbsoluteEnv(variable);
  if (base.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) {
      return {};
    }
    base = home + default_below_home;
  }
  std::string path = base + "/" + kAppFolder;
  // Callers open files here directly, as they would in a folder that always
  // exists; a failure shows up there, on their open.
  EnsurePrivateDirectory(path);
  return path;
}

}  // namespace

std::string HomeDir() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return StripTrailingSlashes(home);
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  // The strings in `entry` point into this buffer, so pw_dir is copied out before it goes.
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return StripTrailingSlashes(found->pw_dir);
  }
  return {};
}

std::string DocumentsDir() {
  std::string documents = AbsoluteEnv("XDG_DOCUMENTS_DIR");
  if (!documents.empty()) {
    return documents;
  }
  const std::string home = HomeDir();
  documents = DocumentsFromUserDirs(home);
  if (!documents.empty()) {
    return documents;
  }
  return home.empty() ? std::string() : home + "/Documents";
}

std::string CachesDir() { return AppFolderUnder("XDG_CACHE_HOME", "/.cache"); }

std::string LibraryDir() { return AppFolderUnder("XDG_DATA_HOME", "/.local/share"); }

// Works from the leaf up until it meets something that exists, then creates on the way back. With
// only "/a" present, "/a/b/c" recurses to "/a", then makes "/a/b" and "/a/b/c". Folders already
// there keep their mode, whatever it is.
bool EnsurePrivateDirectory(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    return S_ISDIR(status.st_mode);
  }
  const size_t cut = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating.
  if (cut != std::string::npos && cut > 0) {
    if (!EnsurePrivateDirectory(path.substr(0, cut))) {
      return false;
    }
  }
  if (mkdir(path.c_str(), kPrivateDirectoryMode) == 0) {
    return true;
  }
  // Someone else may have made it in the meantime.
  return errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string CreatePrivateTempDirectory(const std::string& label) {
  std::string parent = "/tmp";
  // The first variable naming a folder this process can write to and enter wins; one that fails is
  // passed over for the next.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const std::string value = AbsoluteEnv(name);
    struct stat status;
    if (!value.empty() && stat(value.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        access(value.c_str(), W_OK | X_OK) == 0) {
      parent = value;
      break;
    }
  }
  std::string pattern = parent + "/" + label + ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    return {};
  }
  return buffer.data();
}

bool CreateExclusiveFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

bool RemovePrivateTempDirectory(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder already gone counts as removed, which lets cleanup run twice.
    return errno == ENOENT;
  }
  DIR* dir = fdopendir(fd);
  // On success the stream owns `fd` and closedir closes it; only on failure is it closed by hand.
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool clean = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    // Whatever it is, a link included, it goes as a name; a folder someone
    // made inside is not walked into.
    if (unlinkat(fd, entry->d_name, 0) != 0) {
      // Carries on with the other entries, so one that cannot be unlinked does not keep the rest.
      clean = false;
    }
  }
  closedir(dir);
  return rmdir(path.c_str()) == 0 && clean;
}

}  // namespace zomirel::platform
