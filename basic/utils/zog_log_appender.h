// The one process-wide sink behind the logger: copies lines to the console
// when asked and stores every line of info level and above, in asynchronous
// mode through a log buffer kept in a memory-mapped cache file (so buffered
// lines survive a crash) that a flush thread empties into the log file, in
// synchronous mode straight to the file as one plain block per line. An
// asynchronous call formats its line on its own thread, queues it in a
// ZoCLogLineQueue and returns; the flush thread stores the queued lines in
// the order they were accepted (compressing them into the buffer, each batch
// of queued lines as one deflate chunk with one sync flush) and writes the
// buffer out. The queue holds up to ZoCLogLineQueue::kBytes
// (16 MiB) of lines; beyond that a line is dropped at once and counted, and
// the count is marked in the log. A fatal line is in the cache when its
// call returns.
//
// Four locks, never held together: the line queue's own lock, the buffer
// lock (log buffer and cache mapping), the thread lock (creating and joining
// the flush thread) and the file lock of zog_log_file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basic/utils/zog_log_file.h"
#include "basic/utils/zog_logger.h"

namespace zomirel {
class ZoCLogBuffer;
class ZoCTss;
}  // namespace zomirel

// Cache window: the log buffer's whole memory, mapped from the cache file.
constexpr uint64_t kZoLogAppenderWindow = 153600;
// From four fifths of the window on, the store of a queued line waits for the
// flush thread to drain the buffer (kZoLogAppenderOverloadWaitMs at most);
// when it has not, the line is replaced by a refusal note.
constexpr uint64_t kZoLogAppenderRefuseLength = kZoLogAppenderWindow * 4 / 5;
// A store off the flush thread (a fatal caller's, or any while no flush
// thread runs) that finds the buffer that full waits at most this long for
// the flush thread to empty it; after a wait that ran out, stores put the
// refusal note in at once until the next drain. A log call that finds the
// line queue full does not wait: its line is counted as dropped.
constexpr int64_t kZoLogAppenderOverloadWaitMs = 100;
// Lines of which not even the refusal note fitted, and lines dropped at a
// full queue, are counted, and reported by a line that starts with this and
// gives their number and time span.
constexpr char kZoLogAppenderDropNotePrefix[] = "[F][ log buffer full: ";
// The flush thread is woken once the buffer holds more than this.
constexpr uint64_t kZoLogAppenderWakeLength = 51199;
// Without a wake-up the flush thread still writes this often.
constexpr int64_t kZoLogAppenderFlushWaitMs = 300000;
// Deepest nesting of the entry on one thread that still reports itself.
constexpr intptr_t kZoLogAppenderRecursionLimit = 10;
// Every line is formatted into a window of this size.
constexpr size_t kZoLogAppenderLineSize = 16384;
// With this much still queued when a batch is stored, the log buffer's next
// block deflates at its fast level, so that the flush thread keeps up with a
// burst rather than let the queue fill and drop lines.
constexpr uint64_t kZoLogAppenderBacklogBytes = 1024 * 1024;
// The flush thread's name.
constexpr char kZoLogAppenderThreadName[] = "ZoCLogAppender";

// Opens the appender in `log_dir` (created 0700 with its parents), with the
// cache file "<dir>/<prefix>_C.mmap2" or "_R" (the cache directory instead of
// the log directory when one is set), and writes out what an earlier run
// left in that cache file. A second open while open only writes a note.
void zoclog_appender_open(int32_t mode, const char* log_dir, const char* name_prefix,
                          bool compress);
// Flushes, stops the flush thread, zeroes the cache file and closes the log
// file. Also runs at process exit.
void zoclog_appender_close();
// Asynchronous mode: writes what the buffer holds to the file now, on the
// calling thread. Does nothing in synchronous mode.
void zoclog_appender_flush();
// Asynchronous mode: returns once every line queued before the call is in
// the log buffer (the cache, which a crash does not lose), without writing
// the file. Lines still queued when the process dies are lost.
void zoclog_appender_store_queued();
// 0 asynchronous, 1 synchronous. Switching to asynchronous mode starts the
// flush thread when there is none; it has made its first pass over the
// buffer when this returns.
void zoclog_appender_set_mode(int32_t mode);
int32_t zoclog_appender_mode();
void zoclog_appender_set_console(bool enabled);
void zoclog_appender_wake();
bool zoclog_appender_is_open();

// The entry installed into the logger.
void zoclogger_appender(const ZoSLogRecord* record, const char* text);

// The asynchronous store of one line into `buffer`: formats it, or puts the
// refusal note in its place once the buffer holds four fifths of the window.
// True when the flush thread should be woken. The caller holds the buffer
// lock.
bool zoclog_appender_store_line(zomirel::ZoCLogBuffer& buffer, const ZoSLogRecord* record,
                                const char* text);
// The same for a line already formatted into `line`.
bool zoclog_appender_store_formatted(zomirel::ZoCLogBuffer& buffer, const char* line,
                                     uint64_t length, bool fatal);

// The per-thread depth of the entry. Code that can be reached from inside
// the entry (a console writer, a platform call) counts itself in through a
// ZoCScopeRecursion on this slot, so its lines stay out of the buffer.
zomirel::ZoCTss& zoclog_appender_depth_slot();
