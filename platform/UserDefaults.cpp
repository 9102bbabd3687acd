#include "platform/UserDefaults.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/LogSink.h"
#include "platform/ConfigDir.h"
#include "platform/JsonText.h"
#include "platform/ThreadName.h"

namespace zomirel::platform {
namespace {

constexpr const char* kUserDefaultsFileName = "defaults.json";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kBadSuffix = ".bad";
constexpr const char* kBytesMember = "bytes";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// flock locks belong to the open file description, so each operation opening
// its own descriptor serialises threads of this process as well as processes.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      PLATFORM_LOGE("cannot open lock %s: %s", path.c_str(), strerror(errno));
      return;
    }
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      PLATFORM_LOGE("cannot lock %s: %s", path.c_str(), strerror(errno));
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class ReadResult { kRead, kMissing, kBad };

ReadResult ReadWholeFile(const std::string& path, std::string* out, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *why = strerror(errno);
    return ReadResult::kBad;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = "not a regular file";
    close(fd);
    return ReadResult::kBad;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      *why = strerror(errno);
      close(fd);
      return ReadResult::kBad;
    }
  }
  close(fd);
  return ReadResult::kRead;
}

// Called with the lock held. A file that cannot be used is moved aside so the
// next write does not destroy what someone may still want to recover.
JsonText::Object LoadLocked(const std::string& path) {
  std::string text;
  std::string why;
  const ReadResult result = ReadWholeFile(path, &text, &why);
  if (result == ReadResult::kMissing) return {};
  if (result == ReadResult::kRead) {
    JsonText document;
    if (JsonText::Parse(text, &document, &why) && document.IsObject()) {
      return std::move(*document.GetObject());
    }
    if (why.empty()) why = "not a JSON object";
  }
  const std::string bad = path + kBadSuffix;
  if (rename(path.c_str(), bad.c_str()) == 0) {
    PLATFORM_LOGE("user defaults %s unusable (%s); moved aside to %s, starting empty", path.c_str(),
             why.c_str(), bad.c_str());
  } else {
    PLATFORM_LOGE("user defaults %s unusable (%s) and cannot be moved aside: %s; starting empty",
             path.c_str(), why.c_str(), strerror(errno));
  }
  return {};
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Called with the lock held.
bool StoreLocked(const std::string& dir, const std::string& path, JsonText::Object values) {
  std::string text;
  if (!JsonText::MakeObject(std::move(values)).Write(&text, true)) {
    PLATFORM_LOGE("user defaults cannot be written as JSON");
    return false;
  }
  text.push_back('\n');
  const std::string temp = path + kTempSuffix;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    PLATFORM_LOGE("cannot create %s: %s", temp.c_str(), strerror(errno));
    return false;
  }
  // A temporary file left by a crash may carry another mode.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  const int saved_errno = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    PLATFORM_LOGE("cannot write %s: %s", temp.c_str(), strerror(saved_errno));
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    PLATFORM_LOGE("cannot replace %s: %s", path.c_str(), strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  // The rename itself must survive a crash too.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

struct Location {
  std::string dir;
  std::string path;
};

Location Resolve() {
  Location where;
  where.dir = QumoConfigDir();
  if (!where.dir.empty()) where.path = where.dir + "/" + kUserDefaultsFileName;
  return where;
}

// Re-reads, changes and writes the values under one lock, so a process
// writing other keys at the same time keeps its changes.
template <typename Change>
bool ModifyValuesAt(const Location& where, const char* what, const std::string& key, Change change) {
  if (where.dir.empty() || !EnsurePrivateDir(where.dir)) {
    PLATFORM_LOGE("user defaults: no folder for %s of key %s", what, key.c_str());
    return false;
  }
  FileLock lock(where.path + kLockSuffix);
  if (!lock.locked()) return false;
  JsonText::Object values = LoadLocked(where.path);
  if (!change(&values)) return true;  // nothing to write
  return StoreLocked(where.dir, where.path, std::move(values));
}

constexpr char kWriterThreadName[] = "qumo.defaults";
// The writer also looks for work this often, in case a wake-up was lost
// (a child process inherits the condition of its parent's writer).
constexpr auto kWriterRecheck = std::chrono::seconds(1);

// Values of the deferred setter, kept until the writer thread has them in
// their file. The lock guards maps only and is never held across file work,
// so a real-time caller waits at most for a map update. Every value carries
// the number of its call: the writer stores a value only while it is still
// the newest of its key, and forgets it afterwards only then.
class DeferredWriter {
 public:
  DeferredWriter() = default;
  ~DeferredWriter() {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    std::unique_ptr<std::thread> thread = std::move(thread_);
    lock.unlock();
    // A child process never started the thread it inherited the handle of.
    if (thread && owner_pid_ == getpid()) thread->join();
    if (thread && owner_pid_ != getpid()) (void)thread.release();
  }
  DeferredWriter(const DeferredWriter&) = delete;
  DeferredWriter& operator=(const DeferredWriter&) = delete;

  void Keep(const Location& where, const std::map<std::string, uint64_t>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    File& file = files_[where.path];
    file.dir = where.dir;
    ++kept_;
    for (const auto& [key, value] : values) file.values[key] = Value{JsonText::UInt(value), kept_};
    StartLocked();
    wake_.notify_one();
  }

  // A later synchronous change of the key wins over a value still waiting.
  void Drop(const std::string& path, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto file = files_.find(path);
    if (file == files_.end()) return;
    file->second.values.erase(key);
    if (file->second.values.empty()) files_.erase(file);
  }

  void Overlay(const std::string& path, JsonText::Object* values) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto file = files_.find(path);
    if (file == files_.end()) return;
    for (const auto& [key, value] : file->second.values) (*values)[key] = value.value;
  }

  bool Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = kept_;
    while (written_ < target) {
      StartLocked();
      wake_.notify_one();
      written_wake_.wait_for(lock, kWriterRecheck);
    }
    return !std::exchange(failed_, false);
  }

 private:
  struct Value {
    JsonText value;
    uint64_t number = 0;
  };
  struct File {
    std::string dir;
    std::map<std::string, Value> values;
  };

  void StartLocked() {
    const pid_t pid = getpid();
    if (thread_ && owner_pid_ == pid) return;
    // Inherited from the parent across fork: that thread is not ours, and a
    // round it had taken is written again by ours.
    if (thread_) (void)thread_.release();
    owner_pid_ = pid;
    taken_ = written_;
    thread_ = std::make_unique<std::thread>([this] { Run(); });
  }

  void Run() {
    SetCurrentThreadName(kWriterThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (taken_ == kept_) {
        if (stop_) return;
        wake_.wait_for(lock, kWriterRecheck);
        continue;
      }
      const uint64_t round = kept_;
      taken_ = round;
      std::map<std::string, File> files = files_;
      lock.unlock();
      bool ok = true;
      for (const auto& [path, file] : files) ok = WriteFile(Location{file.dir, path}, file.values) && ok;
      lock.lock();
      for (const auto& [path, file] : files) {
        auto now = files_.find(path);
        if (now == files_.end()) continue;
        for (const auto& [key, value] : file.values) {
          auto still = now->second.values.find(key);
          if (still != now->second.values.end() && still->second.number == value.number) now->second.values.erase(still);
        }
        if (now->second.values.empty()) files_.erase(now);
      }
      if (!ok) failed_ = true;
      written_ = round;
      written_wake_.notify_all();
    }
  }

  // The writer thread, without the lock. Under the file's lock, so that a
  // synchronous setter of the same key is either seen (and its key left
  // alone) or waits for this write and comes after it.
  bool WriteFile(const Location& where, const std::map<std::string, Value>& values) {
    const std::string first = values.empty() ? std::string() : values.begin()->first;
    const bool ok = ModifyValuesAt(where, "deferred set", first, [&](JsonText::Object* stored) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto file = files_.find(where.path);
      if (file == files_.end()) return false;
      bool changed = false;
      for (const auto& [key, value] : values) {
        auto still = file->second.values.find(key);
        if (still == file->second.values.end() || still->second.number != value.number) continue;
        (*stored)[key] = value.value;
        changed = true;
      }
      return changed;
    });
    if (!ok) PLATFORM_LOGE("user defaults: deferred values for %s were not written", where.path.c_str());
    return ok;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_wake_;
  std::map<std::string, File> files_;
  uint64_t kept_ = 0;     // deferred calls so far
  uint64_t taken_ = 0;    // calls up to this one are in the writer's hands
  uint64_t written_ = 0;  // calls up to this one are written (or failed)
  bool failed_ = false;
  bool stop_ = false;
  std::unique_ptr<std::thread> thread_;
  pid_t owner_pid_ = 0;
};

DeferredWriter& Deferred() {
  static DeferredWriter writer;
  return writer;
}

// The file's values, with the deferred ones of this process still waiting
// laid over them; nothing is created when there is no folder yet. Read
// without the lock: only a file that cannot be used is read again under it,
// to be moved aside.
JsonText::Object ReadValues() {
  const Location where = Resolve();
  JsonText::Object values;
  if (where.path.empty()) return values;
  std::string text;
  std::string why;
  const ReadResult result = ReadWholeFile(where.path, &text, &why);
  JsonText document;
  if (result == ReadResult::kRead && JsonText::Parse(text, &document, &why) && document.IsObject()) {
    values = std::move(*document.GetObject());
  } else if (result != ReadResult::kMissing) {
    FileLock lock(where.path + kLockSuffix);
    if (lock.locked()) values = LoadLocked(where.path);
  }
  Deferred().Overlay(where.path, &values);
  return values;
}

template <typename Change>
bool ModifyValues(const char* what, const std::string& key, Change change) {
  const Location where = Resolve();
  if (!where.path.empty()) Deferred().Drop(where.path, key);
  return ModifyValuesAt(where, what, key, change);
}

bool SetValue(const std::string& key, JsonText value) {
  if (!JsonText::IsValidUtf8(key)) {
    PLATFORM_LOGE("user defaults: key is not valid UTF-8");
    return false;
  }
  return ModifyValues("set", key, [&](JsonText::Object* values) {
    (*values)[key] = std::move(value);
    return true;
  });
}

}  // namespace

UserDefaults& UserDefaults::Standard() {
  static UserDefaults standard;
  return standard;
}

std::string UserDefaults::FilePath() { return Resolve().path; }

uint64_t UserDefaults::GetUInt64(const std::string& key, uint64_t fallback) {
  const JsonText::Object values = ReadValues();
  auto it = values.find(key);
  uint64_t value = 0;
  if (it == values.end() || !it->second.GetUInt64(&value)) return fallback;
  return value;
}

uint32_t UserDefaults::GetUInt32(const std::string& key, uint32_t fallback) {
  const JsonText::Object values = ReadValues();
  auto it = values.find(key);
  uint64_t value = 0;
  if (it == values.end() || !it->second.GetUInt64(&value) || value > UINT32_MAX) return fallback;
  return static_cast<uint32_t>(value);
}

std::string UserDefaults::GetString(const std::string& key, const std::string& fallback) {
  const JsonText::Object values = ReadValues();
  auto it = values.find(key);
  if (it == values.end() || !it->second.IsString()) return fallback;
  return *it->second.GetString();
}

std::map<std::string, std::string> UserDefaults::GetStringMap(const std::string& key) {
  const JsonText::Object values = ReadValues();
  auto it = values.find(key);
  std::map<std::string, std::string> result;
  if (it == values.end() || !it->second.IsObject()) return result;
  for (const auto& [name, member] : *it->second.GetObject()) {
    if (!member.IsString()) return {};
    result.emplace(name, *member.GetString());
  }
  return result;
}

std::vector<uint8_t> UserDefaults::GetBytes(const std::string& key) {
  const JsonText::Object values = ReadValues();
  auto it = values.find(key);
  if (it == values.end() || !it->second.IsObject()) return {};
  const JsonText::Object& members = *it->second.GetObject();
  auto hex = members.find(kBytesMember);
  if (members.size() != 1 || hex == members.end() || !hex->second.IsString()) return {};
  const std::string& text = *hex->second.GetString();
  if (text.size() % 2 != 0) return {};
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

bool UserDefaults::SetUInt64(const std::string& key, uint64_t value) {
  return SetValue(key, JsonText::UInt(value));
}

bool UserDefaults::SetUInt64Deferred(const std::map<std::string, uint64_t>& values) {
  for (const auto& entry : values) {
    if (!JsonText::IsValidUtf8(entry.first)) {
      PLATFORM_LOGE("user defaults: key is not valid UTF-8");
      return false;
    }
  }
  const Location where = Resolve();
  if (where.path.empty()) {
    PLATFORM_LOGE("user defaults: no folder for a deferred set of %zu keys", values.size());
    return false;
  }
  Deferred().Keep(where, values);
  return true;
}

bool UserDefaults::Flush() { return Deferred().Flush(); }

bool UserDefaults::SetUInt32(const std::string& key, uint32_t value) {
  return SetValue(key, JsonText::UInt(value));
}

bool UserDefaults::SetString(const std::string& key, const std::string& value) {
  if (!JsonText::IsValidUtf8(value)) {
    PLATFORM_LOGE("user defaults: value of %s is not valid UTF-8", key.c_str());
    return false;
  }
  return SetValue(key, JsonText::String(value));
}

bool UserDefaults::SetStringMap(const std::string& key,
                                const std::map<std::string, std::string>& value) {
  JsonText::Object members;
  for (const auto& [name, text] : value) {
    if (!JsonText::IsValidUtf8(name) || !JsonText::IsValidUtf8(text)) {
      PLATFORM_LOGE("user defaults: map of %s holds text that is not valid UTF-8", key.c_str());
      return false;
    }
    members.emplace(name, JsonText::String(text));
  }
  return SetValue(key, JsonText::MakeObject(std::move(members)));
}

bool UserDefaults::SetBytes(const std::string& key, const std::vector<uint8_t>& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(value.size() * 2);
  for (uint8_t byte : value) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  JsonText::Object members;
  members.emplace(kBytesMember, JsonText::String(std::move(hex)));
  return SetValue(key, JsonText::MakeObject(std::move(members)));
}

bool UserDefaults::Has(const std::string& key) { return ReadValues().count(key) != 0; }

bool UserDefaults::Remove(const std::string& key) {
  const Location where = Resolve();
  if (where.path.empty()) return true;
  Deferred().Drop(where.path, key);
  // Nothing to remove where there is no folder (and none is made for it).
  struct stat info;
  if (stat(where.dir.c_str(), &info) != 0) return true;
  // Looked at under the lock, not by a getter: the writer thread may be
  // storing the key right now.
  return ModifyValuesAt(where, "remove", key, [&](JsonText::Object* values) { return values->erase(key) != 0; });
}

}  // namespace zomirel::platform
