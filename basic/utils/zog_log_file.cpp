/*
 * Appends log bytes to a file named from directory, prefix and local day, and handles slicing,
 * copying, expiring and listing such files, plus raw byte dumps. One FileState behind one mutex
 * holds directories, descriptor and the history of the last open; helpers ending in Locked need
 * the caller to hold that mutex. A write goes from zoclog_write_to_file through
 * WriteToDirectoryLocked and OpenLogFileLocked to zoclog_append_to_stream, with a detour through
 * the cache directory when one is set. Appender hooks are copied out under the lock and called
 * after it is released.
 */
#include "basic/utils/zog_log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "basic/thread/ZoCMutex.h"
#include "basic/utils/ZoCLogBlockCodec.h"
#include "basic/utils/ZoCLogBuffer.h"
#include "basic/utils/ZoCPath.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"

namespace {

using zomirel::ZoCLogBlockCodec;
using zomirel::ZoCLogBuffer;

// Log files and dumps may hold anything the engine logs: private to the user.
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;

constexpr size_t kNoteSize = 4096;
constexpr size_t kNoteBlockSize = 8192;
constexpr size_t kJumpNoteBlockSize = 2048;
constexpr size_t kWriteErrorBlockSize = 256;
constexpr size_t kDumpTextSize = 4096;
// Only the text preview of a dump is limited, to 32 rows of 16 bytes, or 512 bytes; the dump file
// receives the whole input.
constexpr size_t kDumpMaxLines = 32;
constexpr size_t kDumpBytesPerLine = 16;
constexpr int64_t kSecondsPerDay = 86400;

// Shared state of the log file, read and changed only while lock is held. The settings come from
// attach or open_with_cache, while the last_* fields describe the latest normal open and survive
// closing the descriptor.
struct FileState {
  zomirel::ZoCMutex lock;
  ZoLogAppenderOps ops;
  // Gates slicing and copying only. Writes look at log_dir instead, so they still work after a
  // detach.
  bool attached = false;
  int32_t mode = kZoLogAppenderAsync;
  std::string log_dir;  // never cleared once set
  std::string cache_dir;
  std::string name_prefix;  // "Mirel_C" or "Mirel_R"
  int fd = -1;
  int64_t open_time = 0;
  std::string current_dir;
  // Cached by the first file name built and kept until detach, so names stay the same for the
  // whole session between the two.
  std::string day_suffix;
  std::string last_path;
  // Wall clock in seconds and tick in milliseconds, taken at the same open. Comparing how far both
  // have moved by the next open shows whether the wall clock was changed.
  int64_t last_open_time = 0;
  uint64_t last_open_tick = 0;
  std::string result_path;
};

// Built on first use, which the appender's open makes before it registers
// its exit-time close, so the state outlives that close.
FileState& Files() {
  static FileState state;
  return state;
}

int64_t NowSeconds() { return static_cast<int64_t>(zof_getutctick() / 1000); }

// Limits text to size - 1 characters, so that it fits a buffer of size bytes with its terminator.
// The size must be at least 1, or the subtraction wraps.
std::string Cut(std::string text, size_t size) {
  if (text.size() > size - 1) text.resize(size - 1);
  return text;
}

// Gives the local calendar day, not the UTC one: tm_year 124, tm_mon 0 and tm_mday 31 become
// "_20240131".
std::string DaySuffix(int64_t utc_seconds) {
  struct tm local {};
  zomirel::platform::LocalTime(utc_seconds, &local);
  char text[32];
  snprintf(text, sizeof(text), "_%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  return text;
}

// "%Y-%m-%d %z %H:%M:%S", without strftime's dependence on the locale.
std::string FormatLocalTime(int64_t utc_seconds) {
  struct tm local {};
  zomirel::platform::LocalTime(utc_seconds, &local);
  const int32_t offset = zomirel::platform::UtcOffsetSeconds(utc_seconds);
  // The sign is printed separately, so the divisions work on a positive number: an offset of
  // -19800 seconds gives 5 hours and 30 minutes, printed as "-0530".
  const int32_t magnitude = offset < 0 ? -offset : offset;
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %c%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, offset < 0 ? '-' : '+', magnitude / 3600,
           (magnitude % 3600) / 60, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Relies on the strerror_r variant that returns the message pointer. That pointer need not be the
// buffer, so callers must use the return value.
const char* ErrorText(int error, char* buffer, size_t size) {
  return strerror_r(error, buffer, size);
}

// O_APPEND puts new data at the current end of the file, even after a truncation has moved that
// end.
int OpenForAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
}

// Loops until the whole length is out, since write may accept only a part. On failure *written
// tells how much went through and *error holds the cause; *error is left alone on success.
bool WriteAll(int fd, const void* data, size_t length, size_t* written, int* error) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  *written = 0;
  while (*written < length) {
    const ssize_t n = write(fd, p + *written, length - *written);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero makes no progress and sets no errno, so it is reported as EIO instead of
    // looping forever.
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

// Uses lstat, so a symbolic link does not count as a regular file, whatever it points to.
bool IsRegularFile(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts the eight-digit names that zoclog_dump gives its folders, such as "20240131". Only the
// digits are checked, not whether the date exists.
bool IsDayFolderName(const std::string& name) {
  if (name.size() != 8) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Collects the names before returning, so callers can delete entries without disturbing an open
// directory scan. A directory that can't be opened gives an empty list.
std::vector<std::string> ListNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Appends the whole of `source` to `destination`; a short copy cuts the
// destination back to where it was.
bool AppendFileTo(const std::string& source, const std::string& destination) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = OpenForAppend(destination);
  if (out < 0) {
    close(in);
    return false;
  }
  // Remembers the old end before anything is copied; it is the point to cut back to if the copy
  // fails halfway.
  const off_t before = lseek(out, 0, SEEK_END);
  bool ok = before >= 0;
  char buffer[16384];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // End of input leaves ok true, while a read error has just set it to false; both leave the
    // loop here.
    if (n <= 0) break;
    size_t written = 0;
    int error = 0;
    ok = WriteAll(out, buffer, static_cast<size_t>(n), &written, &error);
  }
  if (!ok && before >= 0 && ftruncate(out, before) != 0) {
    zoclog_console_tip("truncate %s error:%d", destination.c_str(), errno);
  }
  close(in);
  close(out);
  return ok;
}

// Copies `source` to a new `destination`; false when either cannot be
// opened or the copy falls short.
bool CopyFile(const std::string& source, const std::string& destination, bool* opened) {
  *opened = false;
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (out < 0) {
    close(in);
    return false;
  }
  *opened = true;
  bool ok = true;
  char buffer[16384];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    size_t written = 0;
    int error = 0;
    ok = WriteAll(out, buffer, static_cast<size_t>(n), &written, &error);
  }
  close(in);
  // Some file systems report a delayed write error only at close, so a failing close also makes
  // the copy count as failed.
  if (close(out) != 0) ok = false;
  return ok;
}

// ---- under the file lock ----

std::string MakeFileNameLocked(FileState& s, int64_t utc_seconds, const std::string& directory,
                               const std::string& prefix, const char* extension) {
  // utc_seconds matters only while no suffix is cached. After that, names keep the cached day
  // until zoclog_file_detach clears it.
  if (s.day_suffix.empty()) s.day_suffix = DaySuffix(utc_seconds);
  return Cut(directory + "/" + prefix + s.day_suffix + "." + extension, kZoLogFileNameSize);
}

void CloseFileLocked(FileState& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.open_time = 0;
}

void WriteJumpNoteLocked(FileState& s, int64_t now, uint64_t tick) {
  char note[kJumpNoteBlockSize];
  const int n = snprintf(
      note, sizeof(note),
      "[F][ last log file:%s from %s to %s, time_diff:%" PRId64 ", tick_diff:%" PRIu64 "\n",
      s.last_path.c_str(), FormatLocalTime(s.last_open_time).c_str(), FormatLocalTime(now).c_str(),
      now - s.last_open_time, tick - s.last_open_tick);
  // snprintf returns the length the full text would have had. A result of 3000 for this 2048-byte
  // buffer is therefore reduced to the 2047 characters really stored, and an error counts as
  // empty.
  const size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(note) ? n : sizeof(note) - 1);
  uint8_t block[kJumpNoteBlockSize] = {};
  size_t block_size = sizeof(block);
  if (ZoCLogBuffer::WriteSingleBlock(note, length, block, &block_size)) {
    zoclog_append_to_stream(block, block_size, s.fd);
  }
}

// Makes s.fd refer to the log file in the given directory, and returns false when no log directory
// is set or the open fails. It also compares wall clock and tick with the previous open to detect
// clock changes.
bool OpenLogFileLocked(FileState& s, const std::string& directory) {
  if (s.log_dir.empty()) return false;
  // A descriptor already open for this directory is reused, so the clock checks below run only on
  // a real open.
  if (s.fd >= 0 && s.current_dir == directory) return true;
  CloseFileLocked(s);

  const int64_t now = NowSeconds();
  const uint64_t tick = zof_gettickcount();
  s.open_time = now;
  s.current_dir = directory;
  const std::string path =
      MakeFileNameLocked(s, now, directory, s.name_prefix, kZoLogFileExtension);
  char reason[128];

  if (s.last_open_time != 0 && now < s.last_open_time) {
    // The clock went back: a name from the earlier day would split one
    // period's lines, so keep writing where they were going.
    s.fd = OpenForAppend(s.last_path);
    if (s.fd < 0) {
      const int error = errno;
      zoclog_console_tip("open file error:%d %s, path:%s", error,
                         ErrorText(error, reason, sizeof(reason)), s.last_path.c_str());
    }
    // The last_* fields are deliberately not updated on this path. With a last open at 1000 and a
    // clock now at 900, later opens keep using last_path until the clock reaches 1000 again.
    return s.fd >= 0;
  }

  s.fd = OpenForAppend(path);
  if (s.fd < 0) {
    const int error = errno;
    zoclog_console_tip("open file error:%d %s, path:%s", error,
                       ErrorText(error, reason, sizeof(reason)), path.c_str());
    return false;
  }
  // The first open has nothing to compare with. Later, if the wall clock moved from 1000 to 2000
  // while the tick moved from 5000 to 65000 ms, 1000 seconds are checked against 60 plus the
  // tolerance, and a larger gap is noted in the new file.
  if (s.last_open_time != 0) {
    const int64_t tick_seconds = static_cast<int64_t>((tick - s.last_open_tick) / 1000);
    if (now - s.last_open_time > tick_seconds + kZoLogClockJumpTolerance) {
      WriteJumpNoteLocked(s, now, tick);
    }
  }
  s.last_path = Cut(path, kZoLogFileNameSize);
  s.last_open_tick = tick;
  s.last_open_time = now;
  return true;
}

// Opens, appends, and in async mode closes again, so the descriptor lives for a single write
// there. In other modes it stays open for the next write.
bool WriteToDirectoryLocked(FileState& s, const std::string& directory, const void* data,
                            size_t length) {
  bool ok = OpenLogFileLocked(s, directory) && zoclog_append_to_stream(data, length, s.fd);
  if (s.mode == kZoLogAppenderAsync) CloseFileLocked(s);
  return ok;
}

// Uses the cache directory as a fallback for the log directory. A cache file left from earlier
// writes means its lines have not reached the log yet, so new data must go behind them before the
// whole file is moved over.
void WriteWithCacheLocked(FileState& s, const void* data, size_t length) {
  const int64_t now = NowSeconds();
  const std::string cache_path =
      MakeFileNameLocked(s, now, s.cache_dir, s.name_prefix, kZoLogFileExtension);
  struct stat status;
  if (stat(cache_path.c_str(), &status) != 0) {
    // With no cache file waiting, the log directory is tried first, and the cache takes the data
    // only if that fails.
    if (!WriteToDirectoryLocked(s, s.log_dir, data, length)) {
      WriteToDirectoryLocked(s, s.cache_dir, data, length);
    }
    return;
  }
  WriteToDirectoryLocked(s, s.cache_dir, data, length);
  const std::string log_path =
      MakeFileNameLocked(s, now, s.log_dir, s.name_prefix, kZoLogFileExtension);
  // When both directories are the same, the copy would read from the file it is appending to and
  // never reach its end.
  if (log_path == cache_path) return;
  // Modes other than async leave the cache file open. It is closed before the unlink, or the next
  // write could go to a file that no longer has a name.
  if (s.fd >= 0 && s.current_dir == s.cache_dir) CloseFileLocked(s);
  // The cache file is removed only after a complete copy. A failed copy is cut back from the log,
  // so a later write can retry without doubling lines.
  if (AppendFileTo(cache_path, log_path)) unlink(cache_path.c_str());
}

// Shared body of slice and copy: closes the log, then renames or copies last_path to a name with
// the piece inserted. After a rename, the next write creates the log file afresh.
std::string CutOrSlice(const char* name, int32_t* result, bool copy) {
  FileState& s = Files();
  ZoLogAppenderOps ops;
  {
    std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
    if (!s.attached) return std::string();
    ops = s.ops;
  }
  const std::string piece = name != nullptr ? name : "";
  // The name is joined into a path: it may add to the file name, never
  // lead out of the log directory.
  if (piece.empty() || piece == "." || piece == ".." || piece.find('/') != std::string::npos) {
    if (result != nullptr) *result = -1;
    return std::string();
  }

  // Called without the lock, because zoclog_file_detach takes it itself and a hook may need it
  // too. Closing first ends writing through the current descriptor before the file is renamed or
  // copied.
  if (ops.close != nullptr) {
    ops.close();
  } else {
    zoclog_file_detach();
  }

  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  if (s.last_path.empty()) {
    if (result != nullptr) *result = -1;
    return std::string();
  }
  const size_t slash = s.last_path.rfind('/');
  const size_t dot = s.last_path.rfind('.');
  std::string target;
  // A dot counts as the start of the extension only after the last slash. So
  // "/logs/app_20240131.ext" with "_1" becomes "/logs/app_20240131_1.ext", while "/a.b/app"
  // becomes "/a.b/app_1".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    target = s.last_path + piece;
  } else {
    target = s.last_path.substr(0, dot) + piece + s.last_path.substr(dot);
  }
  target = Cut(target, kZoLogFileNameSize);

  if (copy) {
    bool opened = false;
    const bool copied = CopyFile(s.last_path, target, &opened);
    // opened tells whether the destination was created or emptied by this call; only then is an
    // incomplete target removed.
    if (!copied && opened) unlink(target.c_str());
    if (result != nullptr) *result = copied ? 0 : -1;
  } else {
    const int rc = rename(s.last_path.c_str(), target.c_str());
    if (result != nullptr) *result = rc == 0 ? 0 : -1;
  }
  // The target path is returned even when the rename or copy failed, so callers have to look at
  // *result.
  s.result_path = target;
  return target;
}

// Declared separately because GCC does not accept the attribute in this position on a definition.
// It lets the compiler check the arguments against the format.
void AppendText(char* text, size_t size, size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void AppendText(char* text, size_t size, size_t* used, const char* format, ...) {
  if (*used >= size - 1) return;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text + *used, size - *used, format, args);
  va_end(args);
  // Keeps *used at most size - 1, so the text stays terminated. With size 4096 and 4090 used, a
  // 20-character piece adds only 5, and later calls return at once.
  if (n > 0) *used += static_cast<size_t>(n) < size - *used ? n : size - *used - 1;
}

// Copies as much as fits and terminates it. An empty dir returns false and leaves the buffer
// untouched.
bool CopyDir(const std::string& dir, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || dir.empty()) return false;
  const size_t n = dir.size() < size - 1 ? dir.size() : size - 1;
  memcpy(buffer, dir.data(), n);
  buffer[n] = '\0';
  return true;
}

}  // namespace

void zoclog_set_appender_ops(const ZoLogAppenderOps& ops) {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  s.ops = ops;
}

// Only records the settings; the file is opened by the first write. The _C or _R ending keeps
// compressed and raw logs in separate files.
void zoclog_file_attach(const char* log_dir, const char* name_prefix, bool compress, int32_t mode) {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  s.log_dir = log_dir != nullptr ? log_dir : "";
  s.name_prefix = std::string(name_prefix != nullptr ? name_prefix : "") + (compress ? "_C" : "_R");
  s.mode = mode;
  s.attached = true;
}

void zoclog_file_set_mode(int32_t mode) {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  s.mode = mode;
  // Async mode holds no descriptor between writes, so one left from another mode is closed at the
  // switch.
  if (mode == kZoLogAppenderAsync) CloseFileLocked(s);
}

// Clears the cached day, so the next name is built from the date at that time. log_dir and
// last_path stay, which CutOrSlice needs when it works on the file after closing.
void zoclog_file_detach() {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  s.day_suffix.clear();
  CloseFileLocked(s);
  s.attached = false;
}

void zoclog_write_to_file(const void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  if (s.log_dir.empty()) return;
  if (s.cache_dir.empty()) {
    WriteToDirectoryLocked(s, s.log_dir, data, length);
  } else {
    WriteWithCacheLocked(s, data, length);
  }
}

// Needs a log directory to be set already, though the file is opened in the directory given here.
// The descriptor stays open even in async mode, until a write, a mode change or a detach closes
// it.
bool zoclog_open_log_file(const char* directory) {
  if (directory == nullptr) return false;
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  return OpenLogFileLocked(s, directory);
}

// Also fills the day cache if it is empty, so the first call can fix the suffix used by later log
// writes.
void zoclog_make_file_name(int64_t utc_seconds, const char* directory, const char* prefix,
                           const char* extension, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  FileState& s = Files();
  std::string name;
  {
    std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
    name =
        MakeFileNameLocked(s, utc_seconds, directory != nullptr ? directory : "",
                           prefix != nullptr ? prefix : "", extension != nullptr ? extension : "");
  }
  CopyDir(name, out, size);
}

// Treats the data as one unit: it is written whole, or the file is cut back to its old end and a
// short error note is added. Empty data succeeds when the descriptor can seek.
bool zoclog_append_to_stream(const void* data, size_t length, int fd) {
  if (fd < 0) return false;
  const off_t before = lseek(fd, 0, SEEK_END);
  if (before < 0) return false;
  if (data == nullptr || length == 0) return true;
  size_t written = 0;
  int error = 0;
  if (WriteAll(fd, data, length, &written, &error)) return true;

  zoclog_console_tip("write file error:%d", error);
  // Leave no torn block behind: readers resynchronise, but a half line
  // would still be read as text.
  if (ftruncate(fd, before) == 0) {
    char note[64];
    const int n = snprintf(note, sizeof(note), "\nwrite file error:%d\n", error);
    uint8_t block[kWriteErrorBlockSize] = {};
    size_t block_size = sizeof(block);
    if (n > 0 && ZoCLogBuffer::WriteSingleBlock(note, static_cast<size_t>(n), block, &block_size)) {
      size_t note_written = 0;
      int note_error = 0;
      WriteAll(fd, block, block_size, &note_written, &note_error);
    }
  }
  return false;
}

void zoclog_write_tip(const char* format, ...) {
  if (format == nullptr) return;
  char note[kNoteSize];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(note, sizeof(note), format, args);
  va_end(args);
  if (n <= 0) return;
  // Text longer than the buffer is logged cut to 4095 characters.
  const size_t length = static_cast<size_t>(n) < sizeof(note) ? n : sizeof(note) - 1;
  auto block = std::make_unique<uint8_t[]>(kNoteBlockSize);
  size_t block_size = kNoteBlockSize;
  if (ZoCLogBuffer::WriteSingleBlock(note, length, block.get(), &block_size)) {
    zoclog_write_to_file(block.get(), block_size);
  }
}

// Reports trouble of the file code on the console. Going through zoclog_write_tip instead would
// lead back to the file that failed and to the lock that callers already hold.
void zoclog_console_tip(const char* format, ...) {
  if (format == nullptr) return;
  char note[kNoteSize];
  va_list args;
  va_start(args, format);
  vsnprintf(note, sizeof(note), format, args);
  va_end(args);
  const uint64_t now_ms = zof_getutctick();
  ZoSLogRecord record;
  record.level = kZoLogVerbose;
  record.file = "";
  record.function = "";
  record.line = 0;
  record.seconds = static_cast<int64_t>(now_ms / 1000);
  // The clock gives milliseconds, so the remainder is scaled: 1234 ms becomes 1 second and 234000
  // microseconds.
  record.microseconds = static_cast<uint32_t>(now_ms % 1000) * 1000;
  zoclog_console_print(&record, note);
}

void zoclog_delete_timeout_files(const char* directory, const char* prefix) {
  if (directory == nullptr || directory[0] == '\0') return;
  const std::string dir = directory;
  struct stat status;
  if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  // The underscore keeps other prefixes out: "Mirel" matches "Mirel_C_20240131" but not
  // "Mirel2_C_20240131".
  const std::string own_start = std::string(prefix != nullptr ? prefix : "") + "_";
  const std::string own_end = std::string(".") + kZoLogFileExtension;
  const int64_t now = NowSeconds();

  for (const std::string& name : ListNames(dir)) {
    const std::string path = dir + "/" + name;
    // lstat: a link is never followed out of the log folder.
    if (lstat(path.c_str(), &status) != 0) continue;
    if (now - static_cast<int64_t>(status.st_mtime) <= kZoLogRetentionSeconds) continue;
    if (S_ISREG(status.st_mode)) {
      if (name.compare(0, own_start.size(), own_start) == 0 && EndsWith(name, own_end)) {
        unlink(path.c_str());
      }
    } else if (S_ISDIR(status.st_mode) && IsDayFolderName(name)) {
      // The age test above used the folder's own modification time, which changes when an entry is
      // added. The dumps inside are therefore not tested one by one, and the folder itself stays.
      for (const std::string& inner : ListNames(path)) {
        const std::string inner_path = path + "/" + inner;
        if (EndsWith(inner, ".dump") && IsRegularFile(inner_path)) unlink(inner_path.c_str());
      }
    }
  }
}

std::string zoclogger_GetLogFilePath() {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  return s.last_path;
}

std::string zoclog_appender_slice(const char* name, int32_t* result) {
  return CutOrSlice(name, result, false);
}

std::string zoclog_appender_copy(const char* name, int32_t* result) {
  return CutOrSlice(name, result, true);
}

void zoclog_appender_open_with_cache(int32_t mode, const char* cache_dir, const char* log_dir,
                                     const char* name_prefix, bool compress) {
  FileState& s = Files();
  const std::string cache = cache_dir != nullptr ? cache_dir : "";
  ZoLogAppenderOps ops;
  {
    std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
    s.log_dir = log_dir != nullptr ? log_dir : "";
    // An empty argument keeps the cache directory set earlier.
    if (!cache.empty()) s.cache_dir = cache;
    ops = s.ops;
  }
  if (!cache.empty()) {
    zomirel::zof_mkdir_p(cache, kLogDirMode);
    zoclog_delete_timeout_files(cache.c_str(), name_prefix);
  }
  if (ops.open != nullptr) ops.open(mode, log_dir, name_prefix, compress);
}

bool zoclog_appender_log_dir(char* buffer, size_t size) {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  return CopyDir(s.log_dir, buffer, size);
}

bool zoclog_appender_cache_dir(char* buffer, size_t size) {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  return CopyDir(s.cache_dir, buffer, size);
}

// Builds the paths from the settings without checking that the files exist. The prefix is used as
// given, so it must include the _C or _R ending to match the names made after an attach.
void zoclog_appender_day_files(int32_t days_back, const char* prefix,
                               std::vector<std::string>* list) {
  if (list == nullptr) return;
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  const std::string suffix = s.day_suffix.empty()
                                 ? DaySuffix(NowSeconds() - int64_t{days_back} * kSecondsPerDay)
                                 : s.day_suffix;
  const std::string tail =
      std::string("/") + (prefix != nullptr ? prefix : "") + suffix + "." + kZoLogFileExtension;
  if (!s.log_dir.empty()) list->push_back(Cut(s.log_dir + tail, kZoLogFileNameSize));
  if (!s.cache_dir.empty()) list->push_back(Cut(s.cache_dir + tail, kZoLogFileNameSize));
}

// Writes the bytes to a file in a day folder and returns a text preview, or an empty string on
// failure. The text lives in a per-thread buffer, so the next call on the same thread overwrites
// it.
const char* zoclog_dump(const void* bytes, size_t count) {
  thread_local char text[kDumpTextSize];
  text[0] = '\0';
  if (bytes == nullptr || count == 0) return text;

  std::string dir;
  {
    FileState& s = Files();
    std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
    // The directory is copied out, so the lock is not held during the file work below.
    dir = s.log_dir;
  }
  if (dir.empty()) return text;

  const int64_t now = NowSeconds();
  struct tm local {};
  zomirel::platform::LocalTime(now, &local);
  char day[48];
  snprintf(day, sizeof(day), "%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const std::string folder = dir + "/" + day;
  // Creates one level only, so the log directory must exist. A folder left by an earlier dump that
  // day is fine.
  if (mkdir(folder.c_str(), kLogDirMode) != 0 && errno != EEXIST) return text;
  char name[128];
  snprintf(name, sizeof(name), "%s%02d%02d%02d_%zu.dump", day, local.tm_hour, local.tm_min,
           local.tm_sec, count);
  const std::string path = Cut(folder + "/" + name, kZoLogFileNameSize);

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return text;
  size_t written = 0;
  int error = 0;
  const bool ok = WriteAll(fd, bytes, count, &written, &error);
  close(fd);
  if (!ok) return text;

  size_t used = 0;
  AppendText(text, sizeof(text), &used, "\n dump file to %s :\n", path.c_str());
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const size_t limit = kDumpMaxLines * kDumpBytesPerLine;
  const size_t shown = count < limit ? count : limit;
  // A full row takes 49 characters of hex and 49 of text, so 32 rows need 3136 of the 4096 bytes
  // and leave the rest for the heading.
  for (size_t row = 0; row < shown; row += kDumpBytesPerLine) {
    const size_t end = row + kDumpBytesPerLine < shown ? row + kDumpBytesPerLine : shown;
    for (size_t i = row; i < end; ++i) AppendText(text, sizeof(text), &used, "%02x ", p[i]);
    AppendText(text, sizeof(text), &used, "%s", "\n");
    for (size_t i = row; i < end; ++i) {
      const int shown_char = (p[i] > 0x20 && p[i] < 0x7f) ? p[i] : ' ';
      // Two spaces after the character make it three columns wide, like "%02x ", so it stands
      // under its hex value.
      AppendText(text, sizeof(text), &used, "%c  ", shown_char);
    }
    AppendText(text, sizeof(text), &used, "%s", "\n");
  }
  return text;
}

void zoclog_file_reset_for_testing() {
  FileState& s = Files();
  std::lock_guard<zomirel::ZoCMutex> guard(s.lock);
  CloseFileLocked(s);
  s.ops = ZoLogAppenderOps{};
  s.attached = false;
  s.mode = kZoLogAppenderAsync;
  s.log_dir.clear();
  s.cache_dir.clear();
  s.name_prefix.clear();
  s.current_dir.clear();
  s.day_suffix.clear();
  s.last_path.clear();
  // Zero marks that no open has happened yet, so the next one skips the clock comparison.
  s.last_open_time = 0;
  s.last_open_tick = 0;
  s.result_path.clear();
}
