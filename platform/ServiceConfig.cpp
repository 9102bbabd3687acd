/*
 * Turns a JSON file in the configuration directory into an immutable object and answers
 * dotted-path look-ups on it. Load takes the location from FilePath, reads the bytes with
 * ReadConfigFile, lets FromText parse them and publishes the result with its path under one mutex;
 * Current hands out that result or calls Load. The getters all go through Find and return the
 * caller's fallback when nothing is there, so a failed load behaves like an empty configuration.
 */
#include "platform/ServiceConfig.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/LogSink.h"
#include "platform/ConfigDir.h"

namespace zomirel::platform {
namespace {

constexpr const char* kFileName = "service.json";

// Guards the two variables below, which change together: Current trusts g_current only while
// g_current_path equals the location in force.
std::mutex g_current_mutex;
std::shared_ptr<const ServiceConfig> g_current;
std::string g_current_path;

// Appends to `text` as it reads, so after a read error it returns false with part of the file
// already in `text`; ignore the text on failure.
bool ReadConfigFile(const std::string& path, std::string* text) {
  // Non-blocking so that a FIFO put in its place cannot hang the caller.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      PLATFORM_LOGW("service configuration %s is missing", path.c_str());
    } else {
      PLATFORM_LOGE("cannot open service configuration %s: %s", path.c_str(), strerror(errno));
    }
    return false;
  }
  struct stat info;
  // Checks the open descriptor rather than the path, so the file tested is the file read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    PLATFORM_LOGE("service configuration %s is not a regular file", path.c_str());
    close(fd);
    return false;
  }
  // 0177 covers owner execute and all group and other bits: 0644 leaves 0044 and warns, 0600
  // leaves 0. The file is read either way.
  if ((info.st_mode & 0177) != 0) {
    PLATFORM_LOGW("service configuration %s holds keys but has mode %03o; it should be 0600",
             path.c_str(), static_cast<unsigned>(info.st_mode & 0777));
  }
  char buffer[16384];
  for (;;) {
    // A read interrupted by a signal (EINTR) matches no branch below and is tried again.
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      PLATFORM_LOGE("cannot read service configuration %s: %s", path.c_str(), strerror(errno));
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace

std::string ServiceConfig::FilePath() {
  const std::string dir = QumoConfigDir();
  return dir.empty() ? std::string() : dir + "/" + kFileName;
}

std::shared_ptr<const ServiceConfig> ServiceConfig::FromText(std::string_view text) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ServiceConfig> config(new ServiceConfig());
  JsonText root;
  std::string why;
  if (!JsonText::Parse(text, &root, &why)) {
    PLATFORM_LOGE("service configuration is not valid JSON: %s", why.c_str());
    return config;
  }
  if (!root.IsObject()) {
    PLATFORM_LOGE("service configuration is not a JSON object");
    return config;
  }
  config->root_ = std::move(root);
  config->loaded_ = true;
  return config;
}

std::shared_ptr<const ServiceConfig> ServiceConfig::Load() {
  const std::string path = FilePath();
  std::shared_ptr<const ServiceConfig> config;
  std::string text;
  if (!path.empty() && ReadConfigFile(path, &text)) {
    config = FromText(text);
  } else {
    config = std::shared_ptr<const ServiceConfig>(new ServiceConfig());
  }
  // Reading and parsing are done before the lock is taken. An empty result is published too, so
  // Current does not retry a missing file until the location changes or Load is called.
  std::lock_guard<std::mutex> lock(g_current_mutex);
  g_current = config;
  g_current_path = path;
  return config;
}

std::shared_ptr<const ServiceConfig> ServiceConfig::Current() {
  {
    // This block releases the lock before Load, which takes the same non-recursive mutex and would
    // deadlock otherwise.
    std::lock_guard<std::mutex> lock(g_current_mutex);
    if (g_current && g_current_path == FilePath()) return g_current;
  }
  return Load();
}

const JsonText* ServiceConfig::Find(std::string_view path) const {
  const JsonText* node = &root_;
  while (node != nullptr) {
    // One name is taken per turn: "a.b" looks up "a", then "b" inside it. Without a dot, substr
    // takes the whole rest and the search ends there.
    const size_t dot = path.find('.');
    node = node->Find(std::string(path.substr(0, dot)));
    if (dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

bool ServiceConfig::Has(std::string_view path) const { return Find(path) != nullptr; }

std::string ServiceConfig::GetString(std::string_view path, const std::string& fallback) const {
  const JsonText* node = Find(path);
  if (node == nullptr) return fallback;
  if (!node->IsString()) {
    // The length is passed because a string_view need not end in a NUL.
    PLATFORM_LOGW("service configuration: %.*s is not a string", static_cast<int>(path.size()),
             path.data());
    return fallback;
  }
  return *node->GetString();
}

int64_t ServiceConfig::GetInt(std::string_view path, int64_t fallback) const {
  const JsonText* node = Find(path);
  if (node == nullptr) return fallback;
  int64_t value = 0;
  if (!node->GetInt64(&value)) {
    PLATFORM_LOGW("service configuration: %.*s is not an integer", static_cast<int>(path.size()),
             path.data());
    return fallback;
  }
  return value;
}

std::vector<std::string> ServiceConfig::GetStringList(std::string_view path) const {
  const JsonText* node = Find(path);
  if (node == nullptr) return {};
  std::vector<std::string> list;
  const JsonText::Array* items = node->GetArray();
  if (items != nullptr) {
    for (const JsonText& item : *items) {
      if (!item.IsString()) {
        // Null now stands for both failures, no array or a wrong element, so one warning serves
        // both. Strings already collected are dropped: ["a", 1] gives an empty list.
        items = nullptr;
        break;
      }
      list.push_back(*item.GetString());
    }
  }
  if (items == nullptr) {
    PLATFORM_LOGW("service configuration: %.*s is not a list of strings", static_cast<int>(path.size()),
             path.data());
    return {};
  }
  return list;
}

}  // namespace zomirel::platform
