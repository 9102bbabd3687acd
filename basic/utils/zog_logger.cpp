/*
 * Turns a log call into a record and a message text and hands both to one installed appender; it
 * also holds the formatters for the stored line and the console copy. zof_logger_print formats on
 * its stack, shows the text to the hook, stamps the time and goes on to __zof_logger_write_impl,
 * which fills in missing identities and calls the appender. The assertion entries meet in
 * AssertWrite, which uses the same write function but passes the hook by and can abort. The
 * minimum level does not filter this path; zoclog_console_print checks it, as can a caller. Shared
 * state is the atomics below and a per-thread copy of the last time text.
 */
#include "basic/utils/zog_logger.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "basic/utils/ZoCFixedBuffer.h"
#include "basic/utils/zog_log_message.h"
#include "platform/Clock.h"
#include "platform/ThreadIdentity.h"

using zomirel::ZoCFixedBuffer;

namespace {

// Stack buffers of the log path; nothing on it touches the heap.
constexpr size_t kPrintBufferSize = 16384;  // the log call
constexpr size_t kVPrintBufferSize = 4096;  // va_list and assertion forms
constexpr size_t kHeaderBufferSize = 1024;
constexpr size_t kConsoleBufferSize = 16384;

// Formatter limits.
constexpr uint64_t kRoomGuard = 5 * 1024;    // less room than this refuses the line
// Also the size of the note buffer, so whatever snprintf leaves in that buffer fits the room just
// tested.
constexpr uint64_t kFailureNoteRoom = 128;   // room needed to report refusals
// Leaves space for the newline behind a cut message. With 5121 bytes free and no header, the
// message gets 4991 and the line ends at 4992.
constexpr uint64_t kMessageReserve = 130;    // kept free behind the message
constexpr uint64_t kMaxMessage = 65535;
constexpr size_t kRefusedLengthCap = 1024 * 1024;

// Relaxed atomics: unlocked, as the log path must be, yet free of data races.
std::atomic<ZoLogLevel> g_min_level{kZoLogNone};
// Exchanged with acquire-release order and loaded with acquire, so an appender running on another
// thread sees what the installing thread wrote before it installed it.
std::atomic<ZoLogAppender> g_appender{nullptr};
// Stored with release and loaded with acquire, like the appender. A call that has already loaded
// the old hook can still run it after a replacement.
std::atomic<ZoLogHook> g_hook{nullptr};
std::atomic<bool> g_assert_abort{false};
// Refusals since the last note, counted over all threads and windows.
std::atomic<int> g_format_failures{0};
// Length of the text refused last, at most 1 MiB, and 0 for a null text.
std::atomic<int> g_refused_length{0};

// kZoLogNone equals the number of letters, so it serves as the table's bound. Levels such as -1 or
// 6 give an empty text and the line starts with "[]".
const char* LevelLetter(int32_t level) {
  static constexpr const char* kLetters[] = {"V", "D", "I", "W", "E", "F"};
  return level >= 0 && level < kZoLogNone ? kLetters[level] : "";
}

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

// snprintf returns the length the whole text would have had, or a negative number on failure. This
// gives the characters really stored: 20000 for a buffer of 16384 becomes 16383. The size must be
// at least 1, or size - 1 wraps round.
size_t Clamp(int printed, size_t size) {
  if (printed < 0) return 0;
  return std::min(static_cast<size_t>(printed), size - 1);
}

void StampNow(ZoSLogRecord* record) {
  const int64_t micros = zomirel::platform::UtcMicros();
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  // Division cuts towards zero, so a time before 1970 leaves a negative rest. For -1 microsecond,
  // 0 seconds and -1 become -1 second and 999999.
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  record->seconds = seconds;
  record->microseconds = static_cast<uint32_t>(rest);
}

void FillIdentities(ZoSLogRecord* record) {
  record->pid = zof_getpid();
  record->tid = zof_gettid();
  record->maintid = zof_maintid();
}

// "2021-03-29 +8.0 22:05:06.123". The zone goes through to_chars so a
// decimal-comma locale cannot change the stored line. The zone is the local
// time's own offset (localtime_r style), so one conversion serves both. The
// text up to the seconds is kept per thread with the second and the clock's
// zone generation it was made for: a line in the same second and zone costs
// no conversion at all. Daylight saving moves the offset only on a second
// boundary, so a kept second is never out of date for it.
void FormatRecordTime(const ZoSLogRecord& record, char* out, size_t size) {
  // The caller prints this buffer even when LocalTime fails, so it has to be an empty text from
  // the start. This needs a size of at least 1.
  out[0] = '\0';
  struct SecondText {
    int64_t seconds = 0;
    uint64_t zone_generation = 0;
    char text[64] = "";
    size_t length = 0;
  };
  thread_local SecondText kept;
  const uint64_t generation = zomirel::platform::TimeZoneGeneration();
  if (kept.zone_generation != generation || kept.seconds != record.seconds) {
    // Marks the kept text as void until the new one is complete. If LocalTime fails, the mark
    // stays and the old text does not pass for current under a later nonzero generation.
    kept.zone_generation = 0;
    struct tm local;
    memset(&local, 0, sizeof(local));
    if (!zomirel::platform::LocalTime(record.seconds, &local)) return;
    const double hours = static_cast<double>(local.tm_gmtoff) / 3600.0;
    char zone[32];
    // The digits start one place in, so that a '+' can go in front without moving them: 28800
    // seconds give "8.0" and then "+8.0", while -12600 give "-3.5" with its own sign.
    char* first = zone + 1;
    const auto result =
        std::to_chars(first, zone + sizeof(zone) - 1, hours, std::chars_format::fixed, 1);
    *result.ptr = '\0';
    const char* zone_text = first;
    if (*first != '-') {
      zone[0] = '+';
      zone_text = zone;
    }
    kept.length = Clamp(snprintf(kept.text, sizeof(kept.text), "%d-%02d-%02d %s %02d:%02d:%02d",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, zone_text,
                                 local.tm_hour, local.tm_min, local.tm_sec),
                        sizeof(kept.text));
    kept.seconds = record.seconds;
    kept.zone_generation = generation;
  }
  // Milliseconds as "%.3d" gives them: at least three digits.
  const uint32_t ms = record.microseconds / 1000;
  // The number is written over the zeros it does not need: 5 starts at the third digit and gives
  // ".005", 42 at the second and gives ".042". A value past 999 is written in full, as in ".1234".
  char millis[16] = {'.', '0', '0'};
  const size_t digits = ms >= 100 ? 0 : ms >= 10 ? 1 : 2;
  const auto result = std::to_chars(millis + 1 + digits, millis + sizeof(millis), ms);
  const size_t millis_length = static_cast<size_t>(result.ptr - millis);
  const size_t text = std::min(kept.length, size - 1);
  memcpy(out, kept.text, text);
  // The milliseconds get what the first part left over, with one byte held back for the zero.
  const size_t tail = std::min(millis_length, size - 1 - text);
  memcpy(out + text, millis, tail);
  out[text + tail] = '\0';
}

// Appends texts and numbers to a fixed buffer, cutting at its end as snprintf
// does (the buffer always ends with a zero).
class HeaderText {
 public:
  HeaderText(char* out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
  void Put(const char* s) { Put(s, strlen(s)); }
  void Put(const char* s, size_t n) {
    // length_ stays at or below size_ - 1, so this cannot wrap. In a full buffer the room is 0 and
    // later calls add nothing.
    const size_t room = size_ - 1 - length_;
    if (n > room) n = room;
    memcpy(out_ + length_, s, n);
    length_ += n;
    out_[length_] = '\0';
  }
  void Put(int64_t v) {
    // The longest int64_t text has 20 characters with its sign, so to_chars has room for every
    // value.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), v);
    Put(digits, static_cast<size_t>(result.ptr - digits));
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t size_;
  size_t length_ = 0;
};

// The writer behind zof_format_message: keeps at most size-1 bytes.
class MessageText {
 public:
  // end_ is the buffer's last byte and is kept for the zero. A size of 0 would put it before the
  // buffer; zof_format_message turns that size away first.
  MessageText(char* out, size_t size) : at_(out), end_(out + size - 1) {}
  void Put(char c) {
    if (at_ < end_) *at_++ = c;
  }
  void Put(const char* s, size_t n) {
    const size_t room = static_cast<size_t>(end_ - at_);
    if (n > room) n = room;
    memcpy(at_, s, n);
    at_ += n;
  }
  void Fill(char c, size_t n) {
    const size_t room = static_cast<size_t>(end_ - at_);
    if (n > room) n = room;
    memset(at_, c, n);
    at_ += n;
  }
  // Put and Fill write no zero, unlike HeaderText, so the text is unfinished until this call.
  void End() { *at_ = '\0'; }

 private:
  char* at_;
  char* const end_;
};

// The length read from the format. It picks the type taken from the va_list, since va_arg with a
// type that does not match the argument is undefined.
enum class Length { kNone, kLong, kLongLong, kSize, kMax, kPtrDiff };

// One field: `text` padded to `width` as the flags ask; for a number with
// the '0' flag the zeros go behind its sign.
void PutField(MessageText& out, const char* text, size_t length, size_t width, bool left,
              bool zeros) {
  // A text longer than its width gets no padding and is not cut; the test keeps the unsigned
  // difference from wrapping.
  const size_t pad = width > length ? width - length : 0;
  // '-' is tested first because it overrides '0', as in printf.
  if (left) {
    out.Put(text, length);
    out.Fill(' ', pad);
  } else if (zeros) {
    // The padding was counted with the sign included. For -42 in a width of 5 it is 2, so '-',
    // "00" and "42" make "-0042".
    if (length > 0 && text[0] == '-') {
      out.Put('-');
      ++text;
      --length;
    }
    out.Fill('0', pad);
    out.Put(text, length);
  } else {
    out.Fill(' ', pad);
    out.Put(text, length);
  }
}

// False, with `args` partly used, at the first conversion it does not write.
bool FormatCommon(char* out, size_t size, const char* format, va_list args) {
  // Each round copies the plain text up to the next '%', then reads flags, width, length and
  // conversion in that order. A return of false leaves `out` partly written and without its zero;
  // the caller then has vsnprintf write the text again from the start.
  MessageText text(out, size);
  const char* p = format;
  for (;;) {
    const char* percent = strchr(p, '%');
    if (percent == nullptr) {
      text.Put(p, strlen(p));
      break;
    }
    text.Put(p, static_cast<size_t>(percent - p));
    p = percent + 1;
    if (*p == '%') {
      text.Put('%');
      ++p;
      continue;
    }
    bool left = false;
    bool zeros = false;
    // Leading zeros are used up here as flags, so the width starts at a digit from 1 to 9: "%05d"
    // is the zero flag and width 5, "%0d" the flag alone.
    for (;; ++p) {
      if (*p == '-') {
        left = true;
      } else if (*p == '0') {
        zeros = true;
      } else {
        break;
      }
    }
    size_t width = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p, ++digits) {
      // Widths up to 9999 are handled here. The fifth digit passes the format to vsnprintf, which
      // also keeps the sum below from overflowing.
      if (digits == 4) return false;
      width = width * 10 + static_cast<size_t>(*p - '0');
    }
    Length length = Length::kNone;
    if (*p == 'l') {
      ++p;
      length = Length::kLong;
      if (*p == 'l') {
        ++p;
        length = Length::kLongLong;
      }
    } else if (*p == 'z') {
      ++p;
      length = Length::kSize;
    } else if (*p == 'j') {
      ++p;
      length = Length::kMax;
    } else if (*p == 't') {
      ++p;
      length = Length::kPtrDiff;
    }
    // A precision, a '*', another flag or an 'h' has not been consumed and lands here as the
    // conversion, so it ends in the default case. A format that stops after '%' gives the zero
    // byte and ends there too, before p, now past the end, is read again.
    const char conversion = *p++;
    char digits[32];
    std::to_chars_result result{digits, std::errc()};
    switch (conversion) {
      case 'd':
      case 'i': {
        long long v = 0;
        switch (length) {
          case Length::kNone: v = va_arg(args, int); break;
          case Length::kLong: v = va_arg(args, long); break;
          case Length::kLongLong: v = va_arg(args, long long); break;
          case Length::kSize: v = va_arg(args, ssize_t); break;
          case Length::kMax: v = va_arg(args, intmax_t); break;
          case Length::kPtrDiff: v = va_arg(args, ptrdiff_t); break;
        }
        result = std::to_chars(digits, digits + sizeof(digits), v);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = 0;
        switch (length) {
          case Length::kNone: v = va_arg(args, unsigned); break;
          case Length::kLong: v = va_arg(args, unsigned long); break;
          case Length::kLongLong: v = va_arg(args, unsigned long long); break;
          case Length::kSize: v = va_arg(args, size_t); break;
          case Length::kMax: v = va_arg(args, uintmax_t); break;
          // Read as the signed type and then converted, so -1 prints as the largest unsigned
          // value.
          case Length::kPtrDiff: v = static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(args, ptrdiff_t)); break;
        }
        result = std::to_chars(digits, digits + sizeof(digits), v, conversion == 'u' ? 10 : 16);
        // to_chars writes small letters for base 16; the digits 0 to 9 stay as they are.
        if (conversion == 'X') {
          for (char* c = digits; c < result.ptr; ++c) {
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
          }
        }
        break;
      }
      case 'c': {
        // 'l' would ask for wide characters, and '0' has no defined meaning for c and s, so the C
        // library decides what comes out.
        if (length != Length::kNone || zeros) return false;
        // A char passes through "..." as an int. The length is set to 1 by hand, so a zero
        // character is written as a byte like any other.
        digits[0] = static_cast<char>(va_arg(args, int));
        result.ptr = digits + 1;
        break;
      }
      case 's': {
        if (length != Length::kNone || zeros) return false;
        const char* s = va_arg(args, const char*);
        // What a null string prints as is left to the C library.
        if (s == nullptr) return false;
        PutField(text, s, strlen(s), width, left, false);
        // The text may be longer than `digits` and is already written, so the PutField behind the
        // switch must be skipped.
        continue;
      }
      default:
        return false;
    }
    PutField(text, digits, static_cast<size_t>(result.ptr - digits), width, left, zeros);
  }
  text.End();
  return true;
}

void AssertWrite(const char* file, int32_t line, const char* function, const char* expression,
                 const char* format, va_list* args) {
  char message[kVPrintBufferSize];
  memset(message, 0, sizeof(message));
  const size_t used =
      Clamp(snprintf(message, sizeof(message), "[ASSERT(%s)]", OrEmpty(expression)),
            sizeof(message));
  // A long expression can fill the buffer by itself: `used` is then 4095 and the message is left
  // out. Otherwise the message follows the prefix and is cut at the same end.
  if (format != nullptr && args != nullptr && used + 1 < sizeof(message)) {
    vsnprintf(message + used, sizeof(message) - used, format, *args);
  }

  // The record is built anew: a caller's tag, time and identities are not carried over, and the
  // line shows the moment and thread of the failure.
  ZoSLogRecord record;
  record.level = kZoLogFatal;
  record.tag = "";
  record.file = file;
  record.function = function;
  record.line = line;
  StampNow(&record);
  FillIdentities(&record);
  __zof_logger_write_impl(&record, message);

  // The abort comes after the appender has returned, so the line has been handed over before the
  // process ends.
  if (g_assert_abort.load(std::memory_order_relaxed)) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", OrEmpty(file), line,
            OrEmpty(function), OrEmpty(expression));
    abort();
  }
}

}  // namespace

void __zoclogger_SetLevel_impl(ZoLogLevel level) {
  g_min_level.store(level, std::memory_order_relaxed);
}

ZoLogLevel __zoclogger_Level_impl() { return g_min_level.load(std::memory_order_relaxed); }

// The minimum itself passes: 3 lets 3, 4 and 5 through, and kZoLogNone (6) stops all six named
// levels.
bool __zoclogger_IsEnabledFor_impl(ZoLogLevel level) {
  return g_min_level.load(std::memory_order_relaxed) <= level;
}

// Swapping in one step returns exactly the appender that was replaced, so a caller can put it back
// later.
ZoLogAppender __zoclogger_SetAppender_impl(ZoLogAppender appender) {
  return g_appender.exchange(appender, std::memory_order_acq_rel);
}

void zof_set_log_hook(ZoLogHook hook) { g_hook.store(hook, std::memory_order_release); }

int64_t zof_getpid() { return zomirel::platform::CurrentProcessId(); }
int64_t zof_gettid() { return zomirel::platform::CurrentThreadId(); }
int64_t zof_maintid() { return zomirel::platform::MainThreadId(); }

void __zof_logger_write_impl(ZoSLogRecord* record, const char* text) {
  const ZoLogAppender appender = g_appender.load(std::memory_order_acquire);
  // Without an appender the record stays untouched, its identities included.
  if (appender == nullptr) return;
  // One value other than -1 counts as filled by the caller: a record with pid 4321 and tid -1 goes
  // out as it is.
  if (record != nullptr && record->pid == -1 && record->tid == -1 && record->maintid == -1) {
    FillIdentities(record);
  }
  if (text == nullptr) {
    // This changes the caller's own record, not a copy.
    if (record != nullptr) record->level = kZoLogFatal;
    text = "NULL == _log";
  }
  appender(record, text);
}

void __zof_logger_vprint_impl(ZoSLogRecord* record, const char* format, va_list args) {
  if (format == nullptr) {
    if (record != nullptr) record->level = kZoLogFatal;
    __zof_logger_write_impl(record, "NULL == _format");
    return;
  }
  char message[kVPrintBufferSize];
  memset(message, 0, sizeof(message));
  zof_format_message(message, sizeof(message), format, args);
  __zof_logger_write_impl(record, message);
}

void zof_logger_print_record(ZoSLogRecord* record, const char* format, ...) {
  va_list args;
  va_start(args, format);
  __zof_logger_vprint_impl(record, format, args);
  va_end(args);
}

void zof_format_message(char* out, size_t size, const char* format, va_list args) {
  if (out == nullptr || size == 0) return;
  // FormatCommon may have taken arguments before it gives up. With "%d %.2f" it reads the int and
  // stops at the '.', and vsnprintf must still find the int first in `args`.
  va_list copy;
  va_copy(copy, args);
  const bool written = format != nullptr && FormatCommon(out, size, format, copy);
  va_end(copy);
  if (!written) vsnprintf(out, size, format, args);
}

void zof_logger_print(int32_t level, const char* file, int32_t line, const char* function,
                      const char* format, ...) {
  // Both branches end the text with its zero; clearing 16 KB first would
  // cost more than formatting a typical line.
  char message[kPrintBufferSize];
  message[0] = '\0';
  if (format == nullptr) {
    // Formatting a null format would crash; say what happened instead.
    level = kZoLogFatal;
    snprintf(message, sizeof(message), "%s", "NULL == _format");
  } else {
    va_list args;
    va_start(args, format);
    // One byte less than the buffer, and one more goes to the zero, which gives the limit of 16382
    // characters.
    zof_format_message(message, sizeof(message) - 1, format, args);
    va_end(args);
  }

  // Runs before the appender is looked at, so it gets messages even when none is installed. For a
  // null format it is given the raised level.
  if (const ZoLogHook hook = g_hook.load(std::memory_order_acquire)) hook(level, file, message);

  ZoSLogRecord record;
  record.level = level;
  record.tag = "";
  record.file = file;
  record.function = function;
  record.line = line;
  // Time is taken after formatting and after the hook. The identities stay -1 here and are filled
  // by the write function on this same thread.
  StampNow(&record);
  __zof_logger_write_impl(&record, message);
}

void zoclogger_SetLevel(ZoLogLevel level) { __zoclogger_SetLevel_impl(level); }
ZoLogLevel zoclogger_Level() { return __zoclogger_Level_impl(); }
bool zoclogger_IsEnabledFor(ZoLogLevel level) { return __zoclogger_IsEnabledFor_impl(level); }
ZoLogAppender zoclogger_SetAppender(ZoLogAppender appender) {
  return __zoclogger_SetAppender_impl(appender);
}
void zof_logger_write(ZoSLogRecord* record, const char* text) {
  __zof_logger_write_impl(record, text);
}
void zof_logger_vprint(ZoSLogRecord* record, const char* format, va_list args) {
  __zof_logger_vprint_impl(record, format, args);
}

void zof_logger_assert_v(const char* file, int32_t line, const char* function,
                         const char* expression, const char* format, va_list args) {
  // AssertWrite wants a va_list*. Where va_list is an array type, the parameter `args` has become
  // a pointer and its address has another type; the local copy gives the right one.
  va_list copy;
  va_copy(copy, args);
  AssertWrite(file, line, function, expression, format, &copy);
  va_end(copy);
}

void __zof_logger_assert_p_impl(const ZoSLogRecord* record, const char* expression,
                                const char* format, va_list args) {
  const ZoSLogRecord empty;
  const ZoSLogRecord& from = record != nullptr ? *record : empty;
  zof_logger_assert_v(from.file, from.line, from.function, expression, format, args);
}

void __zof_logger_assert_impl(const ZoSLogRecord* record, const char* expression,
                              const char* format, ...) {
  va_list args;
  va_start(args, format);
  __zof_logger_assert_p_impl(record, expression, format, args);
  va_end(args);
}

void zof_logger_assert_p(const ZoSLogRecord* record, const char* expression, const char* format,
                         va_list args) {
  __zof_logger_assert_p_impl(record, expression, format, args);
}

void zof_logger_assert_print(const ZoSLogRecord* record, const char* expression,
                             const char* format, ...) {
  va_list args;
  va_start(args, format);
  __zof_logger_assert_p_impl(record, expression, format, args);
  va_end(args);
}

void zof_logger_assert(const char* file, int32_t line, const char* function,
                       const char* expression) {
  AssertWrite(file, line, function, expression, nullptr, nullptr);
}

void zof_logger_assert_enable() { g_assert_abort.store(true, std::memory_order_relaxed); }
void zof_logger_assert_disable() { g_assert_abort.store(false, std::memory_order_relaxed); }
bool zof_logger_assert_is_enabled() { return g_assert_abort.load(std::memory_order_relaxed); }

void zoclog_format_line(const ZoSLogRecord* record, const char* text, ZoCFixedBuffer& window) {
  // Lines are appended, whatever the caller left the position at.
  window.Seek(0, ZoCFixedBuffer::kSeekEnd);
  const uint64_t max_length = window.MaxLength();
  const uint64_t room = max_length > window.Length() ? max_length - window.Length() : 0;

  // 5120 bytes free are refused, 5121 accepted. After a header of at most 1023 bytes and the
  // reserve of 130, an accepted line still has at least 3968 bytes for its message.
  if (room <= kRoomGuard) {
    // fetch_add returns the count before this refusal, hence the 1.
    const int failures = g_format_failures.fetch_add(1, std::memory_order_relaxed) + 1;
    const int refused =
        text != nullptr ? static_cast<int>(strnlen(text, kRefusedLengthCap)) : 0;
    g_refused_length.store(refused, std::memory_order_relaxed);
    // The note takes the place of the refused line. In a smaller room nothing is written and the
    // counters stand, so refusals add up until a window has space for a note.
    if (room >= kFailureNoteRoom) {
      char note[kFailureNoteRoom];
      const size_t n = Clamp(snprintf(note, sizeof(note), "[F]log_size <= 5*1024, err(%d, %d)\n",
                                      failures, refused),
                             sizeof(note));
      window.Write(note, n);
      g_format_failures.store(0, std::memory_order_relaxed);
      g_refused_length.store(0, std::memory_order_relaxed);
    }
    return;
  }

  if (record != nullptr) {
    char time_text[64] = "";
    // A second count of 0 stands for no time, and the header shows "[]" in its place.
    if (record->seconds != 0) FormatRecordTime(*record, time_text, sizeof(time_text));
    char function_name[kZoFunctionNameSize];
    zof_extract_function_name(record->function, function_name, sizeof(function_name));
    // "[%s][%s][%jd, %jd%s][%s][%s, %s, %d][" put together by hand: the same
    // text (cut as snprintf would cut it), without the format parser.
    char header[kHeaderBufferSize];
    HeaderText h(header, sizeof(header));
    h.Put("[");
    // A null text is marked as fatal whatever the record's level, which is const here and stays as
    // it is.
    h.Put(text != nullptr ? LevelLetter(record->level) : "F");
    h.Put("][");
    h.Put(time_text);
    h.Put("][");
    h.Put(static_cast<int64_t>(record->pid));
    h.Put(", ");
    h.Put(static_cast<int64_t>(record->tid));
    if (record->tid == record->maintid) h.Put("*");
    h.Put("][");
    h.Put(OrEmpty(record->tag));
    h.Put("][");
    h.Put(zof_extract_file_name(record->file));
    h.Put(", ");
    h.Put(function_name);
    h.Put(", ");
    h.Put(static_cast<int64_t>(record->line));
    h.Put("][");
    window.Write(header, h.length());
  }

  // Measured again because the header has used part of the room.
  const uint64_t left = max_length > window.Length() ? max_length - window.Length() : 0;
  // With 5121 bytes free and a header of 100, 5021 are left and the message may take 4891.
  const uint64_t limit = left > kMessageReserve ? std::min(left - kMessageReserve, kMaxMessage) : 0;
  const char* message = text != nullptr ? text : "error!! NULL==logbody";
  const size_t length = strnlen(message, static_cast<size_t>(limit));
  window.Write(message, length);
  // The empty text must be tested first, or the index would be length - 1 of 0. A message cut
  // before its own newline gets one here.
  if (length == 0 || message[length - 1] != '\n') window.Write("\n", 1);
}

void zoclog_console_print(const ZoSLogRecord* record, const char* text) {
  // The minimum starts as kZoLogNone, so the console stays silent until a lower level is set.
  if (record == nullptr || text == nullptr || !__zoclogger_IsEnabledFor_impl(record->level)) return;
  char function_name[kZoFunctionNameSize];
  zof_extract_function_name(record->function, function_name, sizeof(function_name));
  char line[kConsoleBufferSize];
  size_t n = Clamp(snprintf(line, sizeof(line), "[%s][%s, %s, %d]:%s", LevelLetter(record->level),
                            zof_extract_file_name(record->file), function_name, record->line,
                            text),
                   sizeof(line));
  // One write per line keeps lines from different threads apart.
  if (n == 0 || line[n - 1] != '\n') {
    // A cut line gives up its last character for the newline: n goes from 16383 to 16382 and back
    // to 16383.
    if (n == sizeof(line) - 1) --n;
    line[n++] = '\n';
  }
  fwrite(line, 1, n, stderr);
}

// The result points into `path` (or to a constant empty text) and lasts no longer than it. A path
// that ends in its deciding separator comes back whole.
const char* zof_extract_file_name(const char* path) {
  if (path == nullptr) return "";
  // A backslash anywhere decides, before any slash is looked at.
  if (const char* backslash = strrchr(path, '\\')) {
    return backslash[1] != '\0' ? backslash + 1 : path;
  }
  if (const char* slash = strrchr(path, '/')) {
    return slash[1] != '\0' ? slash + 1 : path;
  }
  return path;
}

const char* zof_extract_function_name(const char* name, char* out, size_t size) {
  if (out == nullptr || size == 0) return out;
  if (name == nullptr) {
    out[0] = '\0';
    return out;
  }
  // `start` follows the last space or "::", `end` stops at a parenthesis, a single colon or a
  // bracket. In "+[ZoCLog setLogPath:]" the space sets start to 9 and the colon sets end to 19,
  // which gives "setLogPath".
  size_t start = 0;
  size_t end = 0;
  bool has_end = false;
  for (size_t i = 0; name[i] != '\0'; ++i) {
    const char c = name[i];
    if (c == ' ') {
      // Spaces behind a parenthesis belong to the parameters; "Foo::Bar(a b)" must still give
      // "Bar".
      if (!has_end) start = i + 1;
    } else if (c == ':' && name[i + 1] == ':') {
      // This moves the start even behind an end. A "::" among the parameters puts start past end,
      // and the whole name is then kept.
      start = i + 2;
      ++i;
    } else if (c == '(') {
      // The scan goes on, so the last parenthesis counts: "a(b)c(d)" gives "a(b)c".
      end = i;
      has_end = true;
    } else if (c == ':' || c == ']') {
      end = i;
      has_end = true;
      break;
    }
  }
  const char* from = name;
  size_t count = strlen(name);
  // Fewer than two characters are not taken as a name: "f(" has start 0 and end 1 and is copied
  // whole, as is a name without an end mark.
  if (has_end && end > start + 1) {
    from = name + start;
    count = end - start;
  }
  count = std::min(count, size - 1);
  memcpy(out, from, count);
  out[count] = '\0';
  return out;
}
