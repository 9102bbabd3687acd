#include "basic/utils/zog_log_appender.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "basic/filesystem/ZoCMMapFile.h"
#include "basic/thread/ZoCCondition.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/thread/ZoCScopeRecursion.h"
#include "basic/thread/ZoCThread.h"
#include "basic/thread/ZoCTss.h"
#include "basic/utils/ZoCFixedBuffer.h"
#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBlockCodec.h"
#include "basic/utils/ZoCLogBuffer.h"
#include "basic/utils/ZoCLogLineQueue.h"
#include "basic/utils/ZoCPath.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"

namespace {

using zomirel::ZoCCondition;
using zomirel::ZoCFixedBuffer;
using zomirel::ZoCGrowBuffer;
using zomirel::ZoCLogBlockCodec;
using zomirel::ZoCLogBuffer;
using zomirel::ZoCLogLineQueue;
using zomirel::ZoCMMapFile;
using zomirel::ZoCMutex;
using zomirel::ZoCScopeRecursion;
using zomirel::ZoCThread;
using zomirel::ZoCTss;

constexpr size_t kCachePathSize = 512;
constexpr uint64_t kFlushUnit = 128;
// The recursion note keeps this much of the nested line's text, and is cut
// as a whole one byte shorter.
constexpr size_t kRecursionTextMax = 4096;
constexpr size_t kRecursionNoteMax = 4095;
constexpr uint64_t kHeaderLen = ZoCLogBlockCodec::kHeaderLen;
constexpr int kHoursPerDay = 24;
// A fatal caller waits at most this long for its line to reach the cache.
constexpr int64_t kFatalStoreWaitMs = 1000;

void FreeRecursionMessage(void* message) { free(message); }

void StoreQueued(const ZoCLogLineQueue::Line* lines, size_t count,
                 const ZoCLogLineQueue::Drops& drops);
void WakeRelay();

struct AppenderState {
  std::atomic<bool> closed{true};
  std::atomic<int32_t> mode{kZoLogAppenderAsync};
  std::atomic<bool> console{false};

  // Open and close run one at a time, whoever calls them; the entry and the
  // flush thread never take this lock.
  ZoCMutex lifecycle_lock;

  // A sleeping lock: a holder preempted by the scheduler then costs its
  // waiters that time, not their own spinning on top of it.
  ZoCMutex buffer_lock;
  std::unique_ptr<ZoCLogBuffer> buffer;
  // A wake-up went to the flush thread since it last drained the buffer.
  bool wake_sent = false;
  // Signalled whenever the buffer is drained; log calls that found it full
  // wait on it under the buffer lock.
  std::condition_variable_any drained;
  // A full buffer's wait ran out since the last drain: until the next one,
  // later calls store their refusal at once instead of waiting again.
  bool overload_timed_out = false;
  // Lines of which nothing (neither the line nor its refusal note) could be
  // stored, and when the first and last of them came; reported by a note in
  // the buffer as soon as it has room again.
  uint64_t dropped_lines = 0;
  int64_t first_drop_ms = 0;
  int64_t last_drop_ms = 0;
  std::atomic<bool> flush_thread_running{false};
  ZoCMMapFile mapping;
  std::unique_ptr<uint8_t[]> heap_window;

  // Lines on their way into the buffer; the flush thread is its relay and
  // stores them.
  ZoCLogLineQueue queue{&StoreQueued, &WakeRelay, kFatalStoreWaitMs};

  ZoCMutex thread_lock;
  std::unique_ptr<ZoCThread> flush_thread;
  ZoCCondition flush_condition;
  // Someone asked the flush thread to write the buffer out. A wake-up only
  // for the queued lines stores them and leaves the buffer (the cache) as it
  // is, so that the file gets blocks of the usual size.
  std::atomic<bool> drain_wanted{false};
  // The flush thread's first pass is done; set_mode waits for it.
  ZoCCondition flush_started;

  ZoCTss depth{nullptr};
  ZoCTss recursion_message{&FreeRecursionMessage};

  bool exit_registered = false;
};

// Built by the first open, before it registers the exit-time close, so that
// the state is still there when that close runs.
AppenderState& State() {
  static AppenderState state;
  return state;
}

class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// "[pid,tid][%Y-%m-%d %z %H:%M:%S]" in local time, independent of the locale.
std::string OpenMark() {
  const int64_t now = static_cast<int64_t>(zof_getutctick() / 1000);
  struct tm local {};
  zomirel::platform::LocalTime(now, &local);
  const int32_t offset = zomirel::platform::UtcOffsetSeconds(now);
  const int32_t magnitude = offset < 0 ? -offset : offset;
  char mark[160];
  snprintf(mark, sizeof(mark), "[%jd,%jd][%04d-%02d-%02d %c%02d%02d %02d:%02d:%02d]",
           static_cast<intmax_t>(zof_getpid()), static_cast<intmax_t>(zof_gettid()),
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, offset < 0 ? '-' : '+',
           magnitude / 3600, (magnitude % 3600) / 60, local.tm_hour, local.tm_min, local.tm_sec);
  return mark;
}

// A cache file holds whatever the last writer (or anyone else) left in it.
// Only a block that looks like one this appender writes is taken over, and
// only as far as it is whole: a deflate block up to its last complete chunk,
// a plain block up to its first zero byte (lines never hold one). Anything
// else is cleared, so the log buffer recovers nothing from it.
void SanitizeLeftBlock(uint8_t* window, uint64_t size) {
  if (size <= kHeaderLen + ZoCFixedBuffer::kMargin) return;
  const uint8_t mark = window[0];
  if (mark != ZoCLogBlockCodec::kMagicPlainStart && mark != ZoCLogBlockCodec::kMagicDeflateStart) {
    return;
  }
  const bool sane_header = window[3] < kHoursPerDay && window[4] < kHoursPerDay &&
                           ReadLe32(window + 9) == 0;
  if (!sane_header) {
    memset(window, 0, size);
    return;
  }
  // The same bound the log buffer keeps: the end mark must still fit before
  // the window's margin.
  const uint64_t limit = size - ZoCFixedBuffer::kMargin - kHeaderLen;
  const uint64_t claimed = ReadLe32(window + 5);
  const uint64_t end = kHeaderLen + (claimed < limit ? claimed : limit);
  uint64_t whole = kHeaderLen;
  if (mark == ZoCLogBlockCodec::kMagicDeflateStart) {
    while (whole + 2 <= end) {
      const uint16_t chunk = ReadLe16(window + whole);
      if (chunk == 0 || whole + 2 + chunk > end) break;
      whole += 2 + chunk;
    }
  } else {
    while (whole < end && window[whole] != 0) ++whole;
  }
  if (whole == kHeaderLen) {
    memset(window, 0, size);
    return;
  }
  if (whole - kHeaderLen != claimed) {
    ZoCLogBlockCodec::Instance().SetBlockLength(window, static_cast<uint32_t>(whole - kHeaderLen));
  }
}

// Gives the log buffer its window: the cache mapping, or heap memory when
// the mapping cannot be had. False when there is no memory at all. Under the
// buffer lock.
bool AttachWindowLocked(AppenderState& s, const std::string& cache_path, bool compress) {
  const zomirel::ZoCPath cache(cache_path);
  // A cache file shorter than the window was cut by someone; what is left
  // of a block in it cannot be trusted.
  const bool cut_short = cache.IsRegularFile() &&
                         cache.FileSize() < static_cast<int64_t>(kZoLogAppenderWindow);

  uint8_t* window = nullptr;
  if (zomirel::OpenMmapFile(cache_path.c_str(), static_cast<uint32_t>(kZoLogAppenderWindow),
                            s.mapping) &&
      s.mapping.size() >= kZoLogAppenderWindow) {
    window = static_cast<uint8_t*>(s.mapping.data());
    if (cut_short) memset(window, 0, kZoLogAppenderWindow);
  } else {
    if (zomirel::IsMmapFileOpenSucc(s.mapping)) zomirel::CloseMmapFile(s.mapping);
    s.heap_window.reset(new (std::nothrow) uint8_t[kZoLogAppenderWindow]());
    window = s.heap_window.get();
  }
  if (window == nullptr) return false;

  SanitizeLeftBlock(window, kZoLogAppenderWindow);
  s.buffer = std::make_unique<ZoCLogBuffer>(window, kZoLogAppenderWindow, compress);
  return true;
}

// Set on the flush thread: a line it logs itself must never wait for it.
thread_local bool tls_on_flush_thread = false;

// "%Y-%m-%d %H:%M:%S.mmm" in local time.
std::string LocalStamp(int64_t utc_ms) {
  struct tm local {};
  zomirel::platform::LocalTime(utc_ms / 1000, &local);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(utc_ms % 1000));
  return stamp;
}

// Stores the note on lines dropped whole, once the buffer has room for it.
// Under the buffer lock.
void PutDropNoteLocked(AppenderState& s) {
  if (s.dropped_lines == 0 || !s.buffer ||
      s.buffer->Data().Length() >= kZoLogAppenderRefuseLength) {
    return;
  }
  char note[256];
  const int n = snprintf(note, sizeof(note), "%s%llu log lines dropped from %s to %s\n",
                         kZoLogAppenderDropNotePrefix,
                         static_cast<unsigned long long>(s.dropped_lines),
                         LocalStamp(s.first_drop_ms).c_str(), LocalStamp(s.last_drop_ms).c_str());
  if (n > 0 && s.buffer->Write(note, static_cast<size_t>(n))) s.dropped_lines = 0;
}

// Takes what the log buffer holds out of it. Under the buffer lock.
void DrainLocked(AppenderState& s, ZoCGrowBuffer& output) {
  s.wake_sent = false;
  s.overload_timed_out = false;
  if (s.buffer) s.buffer->Flush(output);
  // The note goes into the emptied buffer, ahead of the lines that follow.
  PutDropNoteLocked(s);
  s.drained.notify_all();
}

// Wakes the flush thread to write the buffer out.
void RequestDrain(AppenderState& s) {
  s.drain_wanted.store(true, std::memory_order_release);
  s.flush_condition.NotifyAll(true);
}

void WriteOut(const ZoCGrowBuffer& output) {
  if (output.Length() > 0) zoclog_write_to_file(output.Ptr(), output.Length());
}

// Stores one queued line into the log buffer, or the refusal note in its
// place; counts it as dropped when not even that fits. True when the flush
// thread should be woken. Under the buffer lock, which an overload wait
// gives up for a while.
bool StoreQueuedLocked(AppenderState& s, std::unique_lock<ZoCMutex>& lock,
                       const ZoCLogLineQueue::Line& line) {
  if (!s.buffer) return false;
  const auto has_room = [&s] {
    return !s.buffer || s.buffer->Data().Length() < kZoLogAppenderRefuseLength ||
           !s.flush_thread_running.load(std::memory_order_acquire);
  };
  if (!has_room() && !s.overload_timed_out && !tls_on_flush_thread) {
    // Overloaded: the line waits, within a bound, for the flush thread to
    // empty the buffer rather than be refused.
    if (!s.wake_sent) {
      s.wake_sent = true;
      RequestDrain(s);
    }
    if (!s.drained.wait_for(lock, std::chrono::milliseconds(kZoLogAppenderOverloadWaitMs),
                            has_room)) {
      s.overload_timed_out = true;
    }
    if (!s.buffer) return false;
  }
  PutDropNoteLocked(s);
  const uint64_t held = s.buffer->Data().Length();
  bool wake = zoclog_appender_store_formatted(*s.buffer, line.text, line.length, line.fatal);
  if (s.buffer->Data().Length() == held) {
    // Not even the refusal note fitted: counted, for the note that follows.
    const int64_t now = static_cast<int64_t>(zof_getutctick());
    if (s.dropped_lines++ == 0) s.first_drop_ms = now;
    s.last_drop_ms = now;
    wake = true;
  }
  // One wake-up per drain is enough; a fatal line always sends its own. The
  // flush thread storing lines drains the buffer itself whenever it asks.
  if (wake && !line.fatal && !tls_on_flush_thread) {
    wake = !s.wake_sent;
    s.wake_sent = true;
  }
  return wake;
}

// Lines dropped at the queue join those dropped at the buffer. Under the
// buffer lock.
void MergeQueueDropsLocked(AppenderState& s, const ZoCLogLineQueue::Drops& drops) {
  if (drops.count == 0) return;
  if (s.dropped_lines == 0) s.first_drop_ms = drops.first_ms;
  s.dropped_lines += drops.count;
  s.last_drop_ms = drops.last_ms;
}

// Stores a run of queued lines from `lines` as one deflate chunk while the
// buffer is below the refusal length, and up to it at most; returns how many
// it stored (0 leaves the first line to StoreQueuedLocked) and sets `*wake`
// as StoreQueuedLocked would for the last of them. Under the buffer lock.
size_t StoreRunLocked(AppenderState& s, const ZoCLogLineQueue::Line* lines, size_t count,
                      bool* wake) {
  *wake = false;
  if (!s.buffer || count == 0 || s.buffer->Data().Length() >= kZoLogAppenderRefuseLength) return 0;
  PutDropNoteLocked(s);
  ZoCLogBuffer::Text texts[ZoCLogLineQueue::kBatch];
  const size_t offered = count < ZoCLogLineQueue::kBatch ? count : ZoCLogLineQueue::kBatch;
  for (size_t i = 0; i < offered; ++i) texts[i] = {lines[i].text, lines[i].length};
  const size_t stored = s.buffer->WriteLines(texts, offered, kZoLogAppenderRefuseLength);
  bool fatal = false;
  for (size_t i = 0; i < stored; ++i) fatal = fatal || lines[i].fatal;
  if (fatal) {
    // A fatal line always sends its own wake-up.
    *wake = true;
  } else if (s.buffer->Data().Length() > kZoLogAppenderWakeLength) {
    *wake = tls_on_flush_thread || !s.wake_sent;
    if (!tls_on_flush_thread) s.wake_sent = true;
  }
  return stored;
}

void StoreQueued(const ZoCLogLineQueue::Line* lines, size_t count,
                 const ZoCLogLineQueue::Drops& drops) {
  AppenderState& s = State();
  bool wake = false;
  // The flush thread storing lines drains the buffer itself, as soon as a
  // store asks for it, so that a batch never fills the buffer.
  ZoCGrowBuffer output(kFlushUnit);
  {
    std::unique_lock<ZoCMutex> lock(s.buffer_lock);
    MergeQueueDropsLocked(s, drops);
    if (s.buffer) s.buffer->SetFastDeflate(s.queue.QueuedBytes() >= kZoLogAppenderBacklogBytes);
    size_t i = 0;
    while (i < count) {
      // Runs of lines share one deflate flush; a line the run cannot take
      // (too long, or the buffer near its refusal length) goes on its own.
      bool asks = false;
      size_t stored = StoreRunLocked(s, lines + i, count - i, &asks);
      if (stored == 0) {
        asks = StoreQueuedLocked(s, lock, lines[i]);
        stored = 1;
      }
      i += stored;
      if (asks && tls_on_flush_thread) {
        DrainLocked(s, output);
      } else {
        wake = asks || wake;
      }
    }
  }
  if (tls_on_flush_thread) {
    WriteOut(output);
  } else if (wake) {
    // Kept pending: a wake-up that arrives while the flush thread is writing
    // must not be lost, or a fatal line would wait for the five-minute pass.
    RequestDrain(s);
  }
}

void WakeRelay() { State().flush_condition.NotifyAll(true); }

void FlushThreadMain() {
  AppenderState& s = State();
  tls_on_flush_thread = true;
  s.flush_thread_running.store(true, std::memory_order_release);
  s.queue.SetRelayRunning(true);
  bool first_pass = true;
  // The first pass drains in any case.
  s.drain_wanted.store(false, std::memory_order_release);
  bool drain = true;
  auto last_drain = std::chrono::steady_clock::now();
  for (;;) {
    ZoCGrowBuffer output(kFlushUnit);
    bool have_buffer = false;
    {
      std::lock_guard<ZoCMutex> guard(s.buffer_lock);
      have_buffer = s.buffer != nullptr;
      if (drain || !have_buffer) DrainLocked(s, output);
    }
    if (have_buffer && drain) WriteOut(output);
    if (drain) last_drain = std::chrono::steady_clock::now();
    if (first_pass) {
      s.flush_started.NotifyAll(true);
      first_pass = false;
    }
    if (!have_buffer || s.closed.load(std::memory_order_acquire)) break;
    // The queued lines go into the buffer; the store drains it whenever it
    // fills past the wake length.
    // While lines keep coming the thread comes back for them on its own.
    const bool poll = s.queue.ServeAsRelay();
    s.flush_condition.WaitFor(poll ? ZoCLogLineQueue::kRelayPollMs : kZoLogAppenderFlushWaitMs);
    // A request, the periodic pass, or the end.
    drain = s.drain_wanted.exchange(false, std::memory_order_acq_rel) ||
            std::chrono::steady_clock::now() - last_drain >= std::chrono::milliseconds(kZoLogAppenderFlushWaitMs) ||
            s.closed.load(std::memory_order_acquire);
  }
  s.queue.SetRelayRunning(false);
  s.flush_thread_running.store(false, std::memory_order_release);
  // Callers waiting for a drain that will not come stop waiting now.
  std::lock_guard<ZoCMutex> guard(s.buffer_lock);
  s.drained.notify_all();
}

void StartFlushThreadLocked(AppenderState& s) {
  if (s.flush_thread && s.flush_thread->IsRunning()) return;
  if (s.flush_thread) {
    s.flush_thread->Join();
    s.flush_thread.reset();
  }
  s.flush_started.CancelPendingNotify();
  auto thread = std::make_unique<ZoCThread>(&FlushThreadMain, kZoLogAppenderThreadName);
  if (!thread->Start()) {
    zoclog_console_tip("appender flush thread could not start");
    return;
  }
  s.flush_thread = std::move(thread);
  s.flush_started.Wait();
}

void StopFlushThread(AppenderState& s) {
  std::lock_guard<ZoCMutex> guard(s.thread_lock);
  if (!s.flush_thread) return;
  RequestDrain(s);
  s.flush_thread->Join();
  s.flush_thread.reset();
  // A wake-up the thread did not live to consume must not cut the next
  // thread's first wait short.
  s.flush_condition.CancelPendingNotify();
}

void StoreSync(const ZoSLogRecord* record, const char* text) {
  char line[kZoLogAppenderLineSize];
  ZoCFixedBuffer window(line, 0, sizeof(line));
  zoclog_format_line(record, text, window);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kZoLogAppenderLineSize]());
  size_t block_size = kZoLogAppenderLineSize;
  if (block && ZoCLogBuffer::WriteSingleBlock(line, window.Length(), block.get(), &block_size)) {
    zoclog_write_to_file(block.get(), block_size);
  }
}

// A nested line is not stored: the entry may be nested inside its own
// buffer lock. It leaves one note per thread, shown on the console now and
// written to the file by the next line this thread logs.
void NoteRecursion(AppenderState& s, const ZoSLogRecord& record, const char* text,
                   intptr_t depth) {
  char* message = static_cast<char*>(calloc(kZoLogAppenderLineSize, 1));
  if (message == nullptr) return;
  if (!s.recursion_message.set(message)) {
    free(message);
    return;
  }
  ZoSLogRecord copy = record;
  copy.level = kZoLogFatal;
  char head[96];
  snprintf(head, sizeof(head), "ERROR!!! zoclogger_appender Recursive calls!!!, count:%d",
           static_cast<int>(depth));
  ZoCFixedBuffer window(message, 0, kZoLogAppenderLineSize);
  zoclog_format_line(&copy, head, window);
  size_t used = static_cast<size_t>(window.Length());
  if (text != nullptr && used < kRecursionNoteMax) {
    const size_t length = strnlen(text, kRecursionTextMax);
    const size_t room = kRecursionNoteMax - used;
    const size_t taken = length < room ? length : room;
    memcpy(message + used, text, taken);
    used += taken;
  }
  message[used < kRecursionNoteMax ? used : kRecursionNoteMax] = '\0';
  zoclog_console_print(&copy, message);
}

void WritePendingRecursionNote(AppenderState& s) {
  char* pending = static_cast<char*>(s.recursion_message.get());
  if (pending == nullptr) return;
  s.recursion_message.set(nullptr);
  zoclog_write_tip("%s", pending);
  free(pending);
}

void CloseAtExit() { zoclog_appender_close(); }

// Statics the exit-time close uses must be built before it is registered,
// so that they are destroyed only after it ran.
void TouchExitDependencies() {
  ZoCLogBlockCodec::Instance();
  zof_getutctick();
  zof_gettickcount();
}

}  // namespace

bool zoclog_appender_store_formatted(ZoCLogBuffer& buffer, const char* line, uint64_t length,
                                     bool fatal) {
  const uint64_t held = buffer.Data().Length();
  char refusal[96];
  if (held >= kZoLogAppenderRefuseLength) {
    const int n = snprintf(refusal, sizeof(refusal),
                           "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: %d\n",
                           static_cast<int>(held));
    line = refusal;
    length = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  if (length == 0 || !buffer.Write(line, static_cast<size_t>(length))) return false;
  return buffer.Data().Length() > kZoLogAppenderWakeLength || fatal;
}

bool zoclog_appender_store_line(ZoCLogBuffer& buffer, const ZoSLogRecord* record,
                                const char* text) {
  char line[kZoLogAppenderLineSize];
  ZoCFixedBuffer window(line, 0, sizeof(line));
  zoclog_format_line(record, text, window);
  return zoclog_appender_store_formatted(buffer, line, window.Length(),
                                         record != nullptr && record->level == kZoLogFatal);
}

void zoclogger_appender(const ZoSLogRecord* record, const char* text) {
  AppenderState& s = State();
  if (s.closed.load(std::memory_order_acquire)) return;
  ErrnoKeeper keep_errno;
  ZoCScopeRecursion recursion(s.depth);

  if (s.console.load(std::memory_order_relaxed)) zoclog_console_print(record, text);
  if (record == nullptr || record->level < kZoLogInfo) return;

  if (recursion.Get() >= 2) {
    if (s.recursion_message.get() == nullptr &&
        !recursion.CheckLimit(kZoLogAppenderRecursionLimit)) {
      NoteRecursion(s, *record, text, recursion.Get());
    }
    return;
  }
  WritePendingRecursionNote(s);

  if (s.mode.load(std::memory_order_relaxed) == kZoLogAppenderSync) {
    StoreSync(record, text);
    return;
  }
  // Formatted before any lock is taken; under the queue lock a call only
  // copies its line in.
  char line[kZoLogAppenderLineSize];
  ZoCFixedBuffer window(line, 0, sizeof(line));
  zoclog_format_line(record, text, window);
  s.queue.Accept(line, static_cast<uint32_t>(window.Length()), record->level == kZoLogFatal,
                 tls_on_flush_thread);
}

void zoclog_appender_open(int32_t mode, const char* log_dir, const char* name_prefix,
                          bool compress) {
  AppenderState& s = State();
  std::lock_guard<ZoCMutex> lifecycle(s.lifecycle_lock);
  const std::string dir = log_dir != nullptr ? log_dir : "";
  const std::string prefix = name_prefix != nullptr ? name_prefix : "";
  if (!s.closed.load(std::memory_order_acquire)) {
    zoclog_write_tip("appender has already been opened. dir:%s nameprefix:%s", dir.c_str(),
                     prefix.c_str());
    return;
  }
  // Without a directory the cache file would land at the file-system root.
  if (dir.empty()) {
    zoclog_console_tip("appender not opened: no log directory");
    return;
  }

  __zoclogger_SetAppender_impl(&zoclogger_appender);
  ZoLogAppenderOps ops;
  ops.open = &zoclog_appender_open;
  ops.close = &zoclog_appender_close;
  zoclog_set_appender_ops(ops);

  errno = 0;
  if (!zomirel::ZoCPath(dir).CreateDirectories()) {
    const int error = errno;
    char reason[128];
    zoclog_console_tip("create directory error:%d %s, path:%s", error,
                       strerror_r(error, reason, sizeof(reason)), dir.c_str());
  }
  zoclog_delete_timeout_files(dir.c_str(), prefix.c_str());

  char cache_dir[kCachePathSize];
  const char* cache_base = zoclog_appender_cache_dir(cache_dir, sizeof(cache_dir)) ? cache_dir
                                                                                  : dir.c_str();
  std::string cache_path =
      std::string(cache_base) + "/" + prefix + "_" + (compress ? "C" : "R") + ".mmap2";
  if (cache_path.size() > kCachePathSize - 1) cache_path.resize(kCachePathSize - 1);

  ZoCGrowBuffer recovered(kFlushUnit);
  {
    std::lock_guard<ZoCMutex> guard(s.buffer_lock);
    if (!AttachWindowLocked(s, cache_path, compress)) {
      zoclog_console_tip("appender not opened: no memory for the log buffer");
      return;
    }
    DrainLocked(s, recovered);
  }

  zoclog_file_attach(dir.c_str(), prefix.c_str(), compress, mode);
  // What the last run could not write goes first, before any line of this
  // one can reach the file.
  if (recovered.Length() > 0) {
    const std::string mark = OpenMark();
    zoclog_write_tip("~~~~~ begin of mmap ~~~~~\n");
    WriteOut(recovered);
    zoclog_write_tip("~~~~~ end of mmap ~~~~~%s\n", mark.c_str());
  }

  // The mode is in place before the first line of this open is taken.
  s.mode.store(mode, std::memory_order_relaxed);
  s.closed.store(false, std::memory_order_release);
  zoclog_appender_set_mode(mode);

  if (!s.exit_registered) {
    TouchExitDependencies();
    s.exit_registered = atexit(&CloseAtExit) == 0;
  }
}

void zoclog_appender_close() {
  AppenderState& s = State();
  std::lock_guard<ZoCMutex> lifecycle(s.lifecycle_lock);
  if (s.closed.exchange(true, std::memory_order_acq_rel)) return;

  StopFlushThread(s);
  // Lines accepted and still queued go into the buffer before its last drain.
  s.queue.StoreAll();

  // Lines that got into the buffer after the flush thread's last pass.
  ZoCGrowBuffer late(kFlushUnit);
  {
    std::lock_guard<ZoCMutex> guard(s.buffer_lock);
    DrainLocked(s, late);
    // A note on dropped lines that the drain has just put in.
    if (s.buffer && s.buffer->Data().Length() > 0) s.buffer->Flush(late);
    s.buffer.reset();
    if (zomirel::IsMmapFileOpenSucc(s.mapping)) {
      // A clean close leaves nothing for the next open to recover.
      memset(s.mapping.data(), 0, kZoLogAppenderWindow);
      zomirel::CloseMmapFile(s.mapping);
    }
    s.heap_window.reset();
  }
  WriteOut(late);
  zoclog_file_detach();
}

void zoclog_appender_flush() {
  AppenderState& s = State();
  if (s.mode.load(std::memory_order_relaxed) != kZoLogAppenderAsync) return;
  // Lines whose calls returned before this one are in what it writes.
  s.queue.StoreAccepted(tls_on_flush_thread);
  ZoCGrowBuffer output(kFlushUnit);
  {
    std::lock_guard<ZoCMutex> guard(s.buffer_lock);
    DrainLocked(s, output);
  }
  WriteOut(output);
}

void zoclog_appender_store_queued() {
  AppenderState& s = State();
  if (s.mode.load(std::memory_order_relaxed) != kZoLogAppenderAsync) return;
  s.queue.StoreAccepted(tls_on_flush_thread);
}

void zoclog_appender_set_mode(int32_t mode) {
  AppenderState& s = State();
  s.mode.store(mode, std::memory_order_relaxed);
  zoclog_file_set_mode(mode);
  s.drain_wanted.store(true, std::memory_order_release);
  s.flush_condition.NotifyAll(false);
  if (mode != kZoLogAppenderAsync) return;
  std::lock_guard<ZoCMutex> guard(s.thread_lock);
  // A thread started while closed would find no buffer and end at once.
  if (s.closed.load(std::memory_order_acquire)) return;
  StartFlushThreadLocked(s);
}

int32_t zoclog_appender_mode() { return State().mode.load(std::memory_order_relaxed); }

void zoclog_appender_set_console(bool enabled) {
  State().console.store(enabled, std::memory_order_relaxed);
}

void zoclog_appender_wake() { RequestDrain(State()); }

bool zoclog_appender_is_open() { return !State().closed.load(std::memory_order_acquire); }

zomirel::ZoCTss& zoclog_appender_depth_slot() { return State().depth; }
