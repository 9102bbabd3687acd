// The file side of the log appender: date-named log files, appending blocks
// to them, notes, retention, dumps, and slicing or copying the current file
// for the log uploader. Everything here runs under one file lock, and
// nothing here calls the log call (the appender may be waiting on that lock
// from the same thread); failures go to the console as notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Log files are kept this long, counted from their last change.
constexpr int64_t kZoLogRetentionSeconds = 864000;
// A wall-clock step larger than the monotonic one by this much is noted.
constexpr int64_t kZoLogClockJumpTolerance = 300;
constexpr size_t kZoLogFileNameSize = 1024;
constexpr char kZoLogFileExtension[] = "vurk";

enum : int32_t {
  kZoLogAppenderAsync = 0,
  kZoLogAppenderSync = 1,
};

// What the file side needs of the appender above it, installed by the
// appender once. Without it the appender counts as closed: slicing answers
// the empty text and opening with a cache only prepares the directories.
struct ZoLogAppenderOps {
  void (*open)(int32_t mode, const char* log_dir, const char* name_prefix, bool compress) = nullptr;
  void (*close)() = nullptr;
};
void zoclog_set_appender_ops(const ZoLogAppenderOps& ops);

// The appender's open: the log directory, the name prefix (stored as
// prefix + "_C" or "_R") and the mode from now on.
void zoclog_file_attach(const char* log_dir, const char* name_prefix, bool compress, int32_t mode);
// The appender's mode changes: asynchronous mode keeps the file closed
// between writes, synchronous mode keeps it open.
void zoclog_file_set_mode(int32_t mode);
// The appender's close: forgets the day suffix and closes the log file.
void zoclog_file_detach();

// Writes bytes (whole blocks, or flushed plain text) to the current log file.
void zoclog_write_to_file(const void* data, size_t length);
// Makes sure the log file of `directory` is open; true when it is.
bool zoclog_open_log_file(const char* directory);
// directory + "/" + prefix + day suffix + "." + extension, cut to the
// buffer. The day suffix is taken from `utc_seconds` and kept when none is
// kept yet; a kept one is used as it is.
void zoclog_make_file_name(int64_t utc_seconds, const char* directory, const char* prefix,
                           const char* extension, char* out, size_t size);
// Appends to an open file descriptor; a short write is cut back and noted.
bool zoclog_append_to_stream(const void* data, size_t length, int fd);

// A note written to the log file as a plain block.
void zoclog_write_tip(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A note on the console, shown only while the minimum level is verbose.
void zoclog_console_tip(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Removes this log's own files older than the retention period from
// `directory`: "<prefix>_*.vurk" files, and "*.dump" files inside day
// folders named YYYYMMDD. Anything else there belongs to the user and stays.
void zoclog_delete_timeout_files(const char* directory, const char* prefix);

// The last log file opened; empty before any.
std::string zoclogger_GetLogFilePath();

// Closes the appender and renames (slice) or copies the last log file to
// the same name with `name` inserted before the extension. Returns the new
// path, or the empty text when the appender is closed or `name` is not a
// plain file-name piece; `result` gets 0 or -1. The caller reopens.
std::string zoclog_appender_slice(const char* name, int32_t* result);
std::string zoclog_appender_copy(const char* name, int32_t* result);

// Stores the directories (creating the cache directory and clearing out its
// timed-out files), then opens the appender.
void zoclog_appender_open_with_cache(int32_t mode, const char* cache_dir, const char* log_dir,
                                     const char* name_prefix, bool compress);
// Copy the directory into the buffer (cut, zero-terminated); false when it
// is empty or there is no buffer.
bool zoclog_appender_log_dir(char* buffer, size_t size);
bool zoclog_appender_cache_dir(char* buffer, size_t size);
// Appends the log-file paths of the day `days_back` days ago for the log
// directory and the cache directory; while a day suffix is kept, that day.
void zoclog_appender_day_files(int32_t days_back, const char* prefix,
                               std::vector<std::string>* list);

// Writes the bytes to a new dump file in the log directory's day folder and
// returns a hex listing of them (per thread, overwritten by the next call);
// the empty text when there are no bytes or the file cannot be made.
const char* zoclog_dump(const void* bytes, size_t count);

// Forgets every directory, prefix, day suffix and last-file value, as a
// fresh process has them. Only for tests, with the appender closed.
void zoclog_file_reset_for_testing();
