/*
 * Redirects the process's home variables to a temporary folder and undoes it on destruction, with
 * file helpers and a resource folder built on top. The environment is shared by the whole process,
 * so homes that overlap must be nested, the last made going first.
 */
#include "tests/support/TestHome.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Directories.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"

namespace zomirel::test {
namespace {
// Must name every variable the constructor sets; one left out would not be put back.
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                  "XDG_DOCUMENTS_DIR"};
}

ScopedTestHome::ScopedTestHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qumo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // root_ and saved_ are still empty, so the destructor then restores and removes nothing.
    return;
  }
  root_ = made;
  for (const char* name : kVariables) {
    const char* value = getenv(name);
    // An unset variable is kept apart from an empty one, so the destructor can unset it again.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  const std::pair<const char*, std::string> values[] = {
      {"HOME", home()},         {"XDG_CONFIG_HOME", config()},       {"XDG_CACHE_HOME", cache()},
      {"XDG_DATA_HOME", data()}, {"XDG_DOCUMENTS_DIR", documents()},
  };
  for (const auto& [name, path] : values) {
    std::filesystem::create_directories(path);
    setenv(name, path.c_str(), 1);
  }
}

ScopedTestHome::~ScopedTestHome() {
  // Settings still waiting for the settings writer's thread go into this
  // home, not into a folder that the writer would make again after it is
  // removed.
  platform::UserDefaults::Standard().Flush();
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!root_.empty()) {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::error_code ignored;
  // An error here can be ignored: if the folder is missing, opening the file fails and the result
  // is false.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

ScopedResources::ScopedResources(const ScopedTestHome& home) : directory_(home.data() + "/resources") {
  // Made before the bundle is pointed at it, so the resource folder exists from the start.
  platform::EnsurePrivateDirectory(directory_);
  platform::SetMainBundleResourceDirectory(directory_);
}

ScopedResources::~ScopedResources() { platform::SetMainBundleResourceDirectory(""); }

bool ScopedResources::Write(const std::string& file, const std::string& content) const {
  return WriteFile(directory_ + "/" + file, content);
}

}  // namespace zomirel::test
