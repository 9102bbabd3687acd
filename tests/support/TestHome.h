// Every test that touches files gets its own HOME and XDG folders.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace zomirel::test {

// Points HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and
// XDG_DOCUMENTS_DIR at a fresh temporary folder for its lifetime, and puts the
// previous values back (and removes the folder) when it goes.
class ScopedTestHome {
 public:
  ScopedTestHome();
  ~ScopedTestHome();
  ScopedTestHome(const ScopedTestHome&) = delete;
  ScopedTestHome& operator=(const ScopedTestHome&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string config() const { return root_ + "/config"; }
  std::string cache() const { return root_ + "/cache"; }
  std::string data() const { return root_ + "/data"; }
  std::string documents() const { return root_ + "/documents"; }

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Fixture for tests that touch files.
class TestWithHome : public ::testing::Test {
 protected:
  ScopedTestHome home_;
};

// Points the application's resource folder (platform/MainBundle.h) at a
// "resources" folder of the home's data folder for its lifetime, then back
// to the default.
class ScopedResources {
 public:
  explicit ScopedResources(const ScopedTestHome& home);
  ~ScopedResources();
  ScopedResources(const ScopedResources&) = delete;
  ScopedResources& operator=(const ScopedResources&) = delete;

  const std::string& directory() const { return directory_; }
  // A resource file ("name.type"); false when it cannot be written.
  bool Write(const std::string& file, const std::string& content) const;

 private:
  std::string directory_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, creating parent folders; false on failure.
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace zomirel::test
