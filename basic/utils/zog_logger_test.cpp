/*
 * Checks the logger from the call to the finished line: how records are filled, the layout of the
 * header, cuts and refusals, the hook, the console copy, name shortening and assertions.
 * LoggerTest installs an appender that copies what it receives into a shared list guarded by a
 * mutex, and some tests add a hook that writes to the same list; the test then takes the list and
 * compares the entries in order of arrival. Other tests call FormatLine or the formatter directly.
 * The logger's switches belong to the whole process, so the fixture puts them back after each
 * test.
 */
#include "basic/utils/zog_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/ZoCFixedBuffer.h"
#include "basic/utils/zog_log_message.h"
#include "platform/Clock.h"
#include "platform/ThreadIdentity.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"

namespace zomirel {
namespace zog_logger_test {

// 2021-03-29 14:05:06 UTC, which is 22:05:06 eight hours east.
constexpr int64_t kRecordSeconds = 1617026706;
constexpr int32_t kEightHoursEast = 8 * 3600;

// The window starts empty with 16384 bytes, well above the 5120 at which lines are refused, so a
// line is formatted and no refusal note can take its place.
std::string FormatLine(const ZoSLogRecord* record, const char* text) {
  char memory[16384];
  ZoCFixedBuffer window(memory, 0, sizeof(memory));
  zoclog_format_line(record, text, window);
  return std::string(memory, window.Length());
}

// What the capturing appender and hook saw, in order of arrival.
struct Seen {
  std::string what;  // "hook" or "appender"
  bool has_record = false;
  ZoSLogRecord record;
  // Copied as strings, since the pointers inside `record` last no longer than the texts they point
  // to.
  std::string file;
  std::string function;
  // The logger formats into a buffer on the caller's stack, so the text must be copied before the
  // call returns.
  std::string text;
  std::string line;
};

// Log calls also come from worker threads, and each one appends on its own thread.
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void CapturingAppender(const ZoSLogRecord* record, const char* text) {
  Seen seen;
  seen.what = "appender";
  if (record != nullptr) {
    seen.has_record = true;
    seen.record = *record;
    seen.file = record->file != nullptr ? record->file : "";
    seen.function = record->function != nullptr ? record->function : "";
  }
  seen.text = text != nullptr ? text : "(null)";
  // Formatted on the logging thread, whose kept time text it uses, and before the lock is taken.
  seen.line = FormatLine(record, text);
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back(seen);
}

// A hook gets no record, so has_record stays false and only the level is filled in.
void CapturingHook(int32_t level, const char* file, const char* text) {
  Seen seen;
  seen.what = "hook";
  seen.record.level = level;
  seen.file = file != nullptr ? file : "";
  seen.text = text;
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back(seen);
}

// Swapping empties the list, so each call returns what has arrived since the one before.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  std::vector<Seen> out;
  out.swap(g_seen);
  return out;
}

// The log path's switches are process-wide: every test puts them back.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_.SetUtcOffsetSeconds(kEightHoursEast);
    previous_appender_ = __zoclogger_SetAppender_impl(&CapturingAppender);
    previous_level_ = __zoclogger_Level_impl();
    // Drops entries left from earlier, so a test's counts start at zero.
    TakeSeen();
  }
  void TearDown() override {
    __zoclogger_SetAppender_impl(previous_appender_);
    __zoclogger_SetLevel_impl(previous_level_);
    zof_set_log_hook(nullptr);
    zof_logger_assert_disable();
    // Comes after the appender and the hook have been taken out, so no further entries of this
    // fixture follow it.
    TakeSeen();
  }

  // The record of the documented example line, on the main thread.
  static ZoSLogRecord FixedRecord() {
    ZoSLogRecord record;
    record.level = kZoLogInfo;
    record.tag = "";
    record.file = "/home/dev/qumo/basic/log/ZoCLog.mm";
    record.function = "_cleanup";
    record.line = 511;
    record.seconds = kRecordSeconds;
    record.microseconds = 123456;
    record.pid = 4321;
    // Taking both values from the main thread's id puts the '*' in the line whichever thread
    // formats it.
    record.tid = zof_maintid();
    record.maintid = zof_maintid();
    return record;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the fake time and zone
  // hold for the whole test.
  test::FakeClock clock_;
  ZoLogAppender previous_appender_ = nullptr;
  ZoLogLevel previous_level_ = kZoLogNone;
};

TEST_F(LoggerTest, StoredLineMatchesTheLayoutByteForByte) {
  const std::string main_id = std::to_string(zof_maintid());
  const std::string header =
      "[I][2021-03-29 +8.0 22:05:06.123][4321, " + main_id + "*][][ZoCLog.mm, _cleanup, 511][";

  // The pid of 4321 survives the write call because identities are filled in only when all three
  // are -1.
  ZoSLogRecord record = FixedRecord();
  __zof_logger_write_impl(&record, "hello world");
  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].line, header + "hello world\n");
}

TEST_F(LoggerTest, LayoutVariants) {
  const std::string main_id = std::to_string(zof_maintid());
  const std::string head = "[2021-03-29 +8.0 22:05:06.123][4321, " + main_id + "*]";
  const std::string tail = "[ZoCLog.mm, _cleanup, 511][";
  struct Case {
    const char* name;
    // Applied to a fresh fixed record; null leaves the record as it is.
    void (*change)(ZoSLogRecord*);
    const char* text;
    std::string expected;
  };
  // The null text expects "F" although the record says Info. 5999 microseconds give ".005" because
  // the milliseconds are cut, not rounded.
  const Case cases[] = {
      {"message ending in a newline", nullptr, "ends\n", "[I]" + head + "[]" + tail + "ends\n"},
      {"empty message", nullptr, "", "[I]" + head + "[]" + tail + "\n"},
      {"null text", nullptr, nullptr, "[F]" + head + "[]" + tail + "error!! NULL==logbody\n"},
      {"no time", [](ZoSLogRecord* r) { r->seconds = 0; }, "x",
       "[I][][4321, " + main_id + "*][]" + tail + "x\n"},
      {"other thread", [](ZoSLogRecord* r) { r->tid = r->maintid + 1; }, "x",
       "[I][2021-03-29 +8.0 22:05:06.123][4321, " + std::to_string(zof_maintid() + 1) + "][]" +
           tail + "x\n"},
      {"tag", [](ZoSLogRecord* r) { r->tag = "net"; }, "x", "[I]" + head + "[net]" + tail + "x\n"},
      {"error level", [](ZoSLogRecord* r) { r->level = kZoLogError; }, "x",
       "[E]" + head + "[]" + tail + "x\n"},
      {"milliseconds padded", [](ZoSLogRecord* r) { r->microseconds = 5999; }, "x",
       "[I][2021-03-29 +8.0 22:05:06.005][4321, " + main_id + "*][]" + tail + "x\n"},
      {"decorated function",
       [](ZoSLogRecord* r) { r->function = "+[ZoCLog setLogPath:]"; }, "x",
       "[I]" + head + "[][ZoCLog.mm, setLogPath, 511][x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoSLogRecord record = FixedRecord();
    if (c.change != nullptr) c.change(&record);
    EXPECT_EQ(FormatLine(&record, c.text), c.expected);
  }
  // Without a record there is no header, and a newline is added only where the text lacks one.
  EXPECT_EQ(FormatLine(nullptr, "bare"), "bare\n");
  EXPECT_EQ(FormatLine(nullptr, "bare\n"), "bare\n");
}

// The header is put together by hand; it must stay the text the documented
// format gives, cut where a 1024-byte buffer cuts it.
TEST_F(LoggerTest, HeaderEqualsTheFormatTextAndIsCutAtItsBuffer) {
  // Longer than the 1023 characters a header can hold, so the cut falls inside the tag and nothing
  // behind it appears.
  const std::string long_tag(1500, 't');
  // With the 13-digit pid below, the text before the tag has 52 characters plus the digits of the
  // thread id. 960 more and the "][" bring the cut at 1023 into the file name for an id of one to
  // eight digits.
  const std::string almost(960, 'a');
  struct Case {
    const char* name;
    const char* tag;
    int64_t pid;
    int32_t line;
  };
  const Case cases[] = {
      {"plain", "net", 4321, 511},
      {"negative numbers", "", -7, -2147483647 - 1},
      {"tag past the buffer", long_tag.c_str(), 4321, 511},
      {"cut near the file name", almost.c_str(), 1234567890123, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoSLogRecord record = FixedRecord();
    record.tag = c.tag;
    record.pid = c.pid;
    record.line = c.line;
    // The expected header goes through snprintf with a buffer of the same size, so both texts are
    // cut at the same character.
    char header[1024];
    snprintf(header, sizeof(header), "[%s][%s][%jd, %jd%s][%s][%s, %s, %d][", "I",
             "2021-03-29 +8.0 22:05:06.123", static_cast<intmax_t>(record.pid),
             static_cast<intmax_t>(record.tid), "*", record.tag, "ZoCLog.mm", "_cleanup",
             record.line);
    // Even behind a cut header the message is whole: the header's own buffer was full, not the
    // window.
    EXPECT_EQ(FormatLine(&record, "x"), std::string(header) + "x\n");
  }
}

TEST_F(LoggerTest, ZoneOffsetIsShownInHoursWithOneDecimal) {
  struct Case {
    int32_t offset;
    const char* time;
  };
  // Offsets are in seconds east of UTC: -12600 is -3.5 hours, and 50400 is 14 hours, which carries
  // 14:05 over to 04:05 of the next day.
  const Case cases[] = {
      {0, "[2021-03-29 +0.0 14:05:06.123]"},
      {-12600, "[2021-03-29 -3.5 10:35:06.123]"},
      {20700, "[2021-03-29 +5.8 19:50:06.123]"},  // 5.75 rounds to even
      {-36000, "[2021-03-29 -10.0 04:05:06.123]"},
      {50400, "[2021-03-30 +14.0 04:05:06.123]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    clock_.SetUtcOffsetSeconds(c.offset);
    ZoSLogRecord record = FixedRecord();
    // Position 3 skips "[I]", and comparing just the length of the expected time leaves the rest
    // of the line out.
    EXPECT_EQ(FormatLine(&record, "x").substr(3, strlen(c.time)), c.time);
  }
}

TEST_F(LoggerTest, TimeTextFollowsEachSecondMillisecondAndZoneOfTheSameThread) {
  struct Case {
    int64_t seconds;
    uint32_t microseconds;
    int32_t offset;
    const char* time;
  };
  // The order of the rows matters, since each meets the time text its thread kept from the row
  // before. The second row changes only the microseconds, the fourth only the zone, and the fifth
  // goes back by more than a day.
  const Case cases[] = {
      {kRecordSeconds, 999999, 8 * 3600, "[2021-03-29 +8.0 22:05:06.999]"},
      {kRecordSeconds, 0, 8 * 3600, "[2021-03-29 +8.0 22:05:06.000]"},
      {kRecordSeconds + 1, 5000, 8 * 3600, "[2021-03-29 +8.0 22:05:07.005]"},
      {kRecordSeconds + 1, 5000, 0, "[2021-03-29 +0.0 14:05:07.005]"},
      {kRecordSeconds - 86400, 42000, 0, "[2021-03-28 +0.0 14:05:06.042]"},
      {kRecordSeconds, 1234000, 0, "[2021-03-29 +0.0 14:05:06.1234]"},  // not normalised: as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    clock_.SetUtcOffsetSeconds(c.offset);
    ZoSLogRecord record = FixedRecord();
    record.seconds = c.seconds;
    record.microseconds = c.microseconds;
    EXPECT_EQ(FormatLine(&record, "x").substr(3, strlen(c.time)), c.time);
  }
}

// The time text is kept per thread for the second it was made for; each way
// the zone can change within that second must show in the next line.
TEST(LoggerTimeCacheTest, ZoneChangedWithinTheSameSecondShowsInTheNextLine) {
  // An optional keeps an unset TZ apart from an empty one, so the end of the test can restore
  // either.
  std::optional<std::string> saved;
  if (const char* old = getenv("TZ")) saved = old;
  // tzset makes the C library read the new TZ. NoteTimeZoneChanged reports the change to the
  // platform layer, whose zone generation decides whether the kept time text still holds.
  const auto set_zone = [](const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    platform::NoteTimeZoneChanged();
  };
  ZoSLogRecord record;
  record.level = kZoLogInfo;
  record.seconds = kRecordSeconds;
  record.microseconds = 123456;
  // Skips "[I]" and takes 30 characters: the 28 of the time and its two brackets.
  const auto time_text = [&record] { return FormatLine(&record, "x").substr(3, 30); };

  // The record's second is the same for every line of this thread, so nothing but the zone can
  // account for a new time text.
  set_zone("UTC0");
  EXPECT_EQ(time_text(), "[2021-03-29 +0.0 14:05:06.123]");
  // POSIX zone texts count hours west as positive, so "-5:30" lies east of UTC: 14:05 becomes
  // 19:35 and shows as "+5.5".
  set_zone("<+0530>-5:30");
  EXPECT_EQ(time_text(), "[2021-03-29 +5.5 19:35:06.123]");
  {
    test::FakeClock clock;  // installing a clock source replaces the zone too
    clock.SetUtcOffsetSeconds(kEightHoursEast);
    EXPECT_EQ(time_text(), "[2021-03-29 +8.0 22:05:06.123]");
    clock.SetUtcOffsetSeconds(-3 * 3600);
    EXPECT_EQ(time_text(), "[2021-03-29 -3.0 11:05:06.123]");
  }
  EXPECT_EQ(time_text(), "[2021-03-29 +5.5 19:35:06.123]") << "the fake clock's zone outlived it";

  // Another thread's kept text is its own: it converts for its own second.
  std::string other;
  // The thread is joined in the same statement, so `other` is complete before it is read and needs
  // no lock.
  std::thread([&] {
    ZoSLogRecord later = record;
    later.seconds = kRecordSeconds + 1;
    other = FormatLine(&later, "x").substr(3, 30);
  }).join();
  EXPECT_EQ(other, "[2021-03-29 +5.5 19:35:07.123]");
  // The other thread has formatted a later second meanwhile; this thread must still show its own.
  EXPECT_EQ(time_text(), "[2021-03-29 +5.5 19:35:06.123]");

  // The checks above are all EXPECT, which do not leave the function, so a failed one still
  // reaches this restore.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  platform::NoteTimeZoneChanged();
}

TEST_F(LoggerTest, DecimalCommaLocaleDoesNotChangeTheLine) {
  // Copied at once, because a later setlocale call may overwrite the text the pointer refers to.
  const std::string saved = setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale unchanged, so skipping here has nothing to put back.
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  ZoSLogRecord record = FixedRecord();
  // In this locale printf's "%.1f" would write "+8,0"; the line must keep the point.
  const std::string line = FormatLine(&record, "x");
  setlocale(LC_ALL, saved.c_str());
  const std::string expected = "[I][2021-03-29 +8.0 22:05:06.123]";
  EXPECT_EQ(line.substr(0, expected.size()), expected);
}

TEST_F(LoggerTest, LogCallFillsTheRecordAndMarksOnlyTheMainThread) {
  // The extra 250 ms should turn up as 250000 microseconds in the record and as ".250" in the
  // line.
  clock_.SetUtcMs(kRecordSeconds * 1000 + 250);
  const std::string pid = std::to_string(platform::CurrentProcessId());

  ZOC_LOGW("on main %d", 1);
  int64_t worker_tid = 0;
  // Started after the first call has returned and joined before the list is taken, so the main
  // thread's entry is the first of the two.
  std::thread worker([&worker_tid] {
    worker_tid = platform::CurrentThreadId();
    ZOC_LOGE("on worker");
  });
  worker.join();

  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  const Seen& main_line = seen[0];
  ASSERT_TRUE(main_line.has_record);
  EXPECT_EQ(main_line.record.level, kZoLogWarning);
  EXPECT_STREQ(main_line.record.tag, "");
  EXPECT_EQ(main_line.file, __FILE__);
  // __FUNCTION__ gives the name of the method that holds a gtest body.
  EXPECT_EQ(main_line.function, "TestBody");
  EXPECT_EQ(main_line.record.seconds, kRecordSeconds);
  EXPECT_EQ(main_line.record.microseconds, 250000u);
  EXPECT_EQ(main_line.text, "on main 1");
  // rfind from position 0 tests for a prefix, so the source line number that follows is left open.
  // The pid is expected twice because the main thread's id equals the process id here.
  EXPECT_EQ(main_line.line.rfind("[W][2021-03-29 +8.0 22:05:06.250][" + pid + ", " + pid + "*][][" +
                                     "zog_logger_test.cpp, TestBody, ",
                                 0),
            0u)
      << main_line.line;

  const Seen& worker_line = seen[1];
  EXPECT_EQ(worker_line.record.tid, worker_tid);
  EXPECT_NE(worker_line.line.find("[" + pid + ", " + std::to_string(worker_tid) + "][]"),
            std::string::npos)
      << worker_line.line;
  // The '*' marks the main thread, and nothing else in this line contains one.
  EXPECT_EQ(worker_line.line.find('*'), std::string::npos) << worker_line.line;
}

TEST_F(LoggerTest, WriteFillsIdentitiesOnlyWhenAllAreUnset) {
  ZoSLogRecord unset = FixedRecord();
  unset.pid = unset.tid = unset.maintid = -1;
  __zof_logger_write_impl(&unset, "a");
  ZoSLogRecord partial = FixedRecord();
  // The pid of 4321 stays set, and that one value is enough for the logger to leave the two -1
  // values alone.
  partial.tid = partial.maintid = -1;
  __zof_logger_write_impl(&partial, "b");

  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].record.pid, platform::CurrentProcessId());
  EXPECT_EQ(seen[0].record.tid, platform::CurrentThreadId());
  EXPECT_EQ(seen[0].record.maintid, platform::MainThreadId());
  EXPECT_EQ(seen[1].record.pid, 4321);
  EXPECT_EQ(seen[1].record.tid, -1);
}

TEST_F(LoggerTest, NullTextAndNullFormatBecomeFatalNotes) {
  const char* no_format = nullptr;
  ZoSLogRecord record = FixedRecord();
  __zof_logger_write_impl(&record, nullptr);
  ZoSLogRecord record2 = FixedRecord();
#if defined(__clang__)
#pragma clang diagnostic push
// A null format is exactly what this test hands the logger.
#pragma clang diagnostic ignored "-Wformat-security"
#endif
  zof_logger_print_record(&record2, no_format);
  // Debug is asked for, yet the entry must arrive as Fatal, the level a null format forces.
  zof_logger_print(kZoLogDebug, "f.cpp", 3, "fn", no_format);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  // With neither record nor text there is no level to raise, but the note must still reach the
  // appender.
  __zof_logger_write_impl(nullptr, nullptr);

  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "NULL == _log");
  EXPECT_EQ(seen[0].record.level, kZoLogFatal);
  EXPECT_EQ(seen[0].line.substr(0, 3), "[F]");
  EXPECT_EQ(seen[1].text, "NULL == _format");
  EXPECT_EQ(seen[1].record.level, kZoLogFatal);
  EXPECT_EQ(seen[2].text, "NULL == _format");
  EXPECT_EQ(seen[2].record.level, kZoLogFatal);
  EXPECT_FALSE(seen[3].has_record);
  EXPECT_EQ(seen[3].text, "NULL == _log");
}

TEST_F(LoggerTest, MessagesAreCutToTheirBuffers) {
  zof_set_log_hook(&CapturingHook);
  // Longer than the 16384-byte and the 4096-byte message buffers, so each call below has to cut.
  const std::string big(20000, 'x');
  ZOC_LOGI("%s", big.c_str());
  ZoSLogRecord record = FixedRecord();
  zof_logger_print_record(&record, "%s", big.c_str());
  zof_logger_assert_print(&record, "e", "%s", big.c_str());

  const std::vector<Seen> seen = TakeSeen();
  // The ZOC_LOGI call gives a hook entry and an appender entry; the record and assertion calls do
  // not use the hook and give one each.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].what, "hook");
  // The 16384-byte buffer less one byte held back and one for the zero.
  EXPECT_EQ(seen[0].text, std::string(16382, 'x'));
  EXPECT_EQ(seen[1].text, std::string(16382, 'x'));
  EXPECT_EQ(seen[2].text, std::string(4095, 'x'));
  // "[ASSERT(e)]" takes 11 of the 4095 characters, and the message gets the rest.
  EXPECT_EQ(seen[3].text, "[ASSERT(e)]" + std::string(4095 - 11, 'x'));
}

TEST_F(LoggerTest, FormatterCutsTheMessageToTheRoomAndTo65535) {
  const std::string huge(70000, 'm');
  ZoSLogRecord record = FixedRecord();
  const std::string header = FormatLine(&record, "");  // header plus "\n"

  // Large enough for the limit of 65535 to take effect before the room runs out.
  std::vector<char> memory(100000);
  ZoCFixedBuffer wide(memory.data(), 0, memory.size());
  zoclog_format_line(&record, huge.c_str(), wide);
  // The 1 taken off is the newline counted in `header`, the 1 added is the newline of this line.
  EXPECT_EQ(wide.Length(), header.size() - 1 + 65535 + 1);
  EXPECT_EQ(memory[wide.Length() - 1], '\n');
  EXPECT_EQ(memory[wide.Length() - 2], 'm');

  // Room minus 130 for the message, whatever the header took.
  for (uint64_t max : {5121u, 6000u, 9000u}) {
    SCOPED_TRACE(max);
    ZoCFixedBuffer window(memory.data(), 0, max);
    zoclog_format_line(&record, huge.c_str(), window);
    // The header's length cancels out: h for the header, max - h - 130 for the message and 1 for
    // the newline. For 5121 that makes 4992, the same as without a header below.
    EXPECT_EQ(window.Length(), max - 130 + 1);
    ZoCFixedBuffer bare(memory.data(), 0, max);
    zoclog_format_line(nullptr, huge.c_str(), bare);
    EXPECT_EQ(bare.Length(), max - 130 + 1);
  }

  // Appends behind what the window already holds.
  ZoCFixedBuffer partly(memory.data(), 0, 8000);
  partly.Write("12345", 5);
  // Moves the position back on purpose; a formatter that wrote at the position would overwrite
  // "12345".
  partly.Seek(0, ZoCFixedBuffer::kSeekStart);
  zoclog_format_line(nullptr, "next", partly);
  EXPECT_EQ(std::string(memory.data(), partly.Length()), "12345next\n");
}

TEST_F(LoggerTest, RoomGuardRefusesAndReportsLater) {
  std::vector<char> memory(8000, '\0');
  ZoSLogRecord record = FixedRecord();
  // Formats into a window that already holds `used` bytes, so the room is max - used, and returns
  // only what was added.
  auto format_into = [&](uint64_t used, uint64_t max, const char* text) {
    ZoCFixedBuffer window(memory.data(), 0, max);
    window.Length(used, used);
    zoclog_format_line(&record, text, window);
    return std::string(memory.data() + used, window.Length() - used);
  };
  // Refusals left over from elsewhere are reported and reset here.
  format_into(0, 5120, "");

  // 5120 bytes of room equal the guard and are still refused. The note gives one refusal and the 5
  // characters of "first".
  EXPECT_EQ(format_into(0, 5120, "first"), "[F]log_size <= 5*1024, err(1, 5)\n");
  // One byte short of the 128 a note needs, so this refusal is counted and nothing is written.
  EXPECT_EQ(format_into(0, 127, "tiny room"), "");
  EXPECT_EQ(format_into(1000, 1100, "no room either"), "");
  // Room is 7120 - 2000 = 5120. The count of 3 takes in the two silent refusals before it, and the
  // null text gives length 0.
  EXPECT_EQ(format_into(2000, 7120, nullptr), "[F]log_size <= 5*1024, err(3, 0)\n");
  // One byte more than the guard, which is the smallest room that takes a line.
  const std::string accepted = format_into(2000, 7121, "fits");
  EXPECT_EQ(accepted.substr(accepted.size() - 5), "fits\n");

  const std::string two_mib(2 * 1024 * 1024, 'z');
  // The count starts at 1 again because the last note reset it, and the length stops at the cap of
  // 1048576 although the text is twice as long.
  EXPECT_EQ(format_into(0, 200, two_mib.c_str()), "[F]log_size <= 5*1024, err(1, 1048576)\n");
}

TEST_F(LoggerTest, HookSeesEveryMessageFirstEvenWithoutAppender) {
  zof_set_log_hook(&CapturingHook);
  zof_logger_print(kZoLogVerbose, "/a/b/Source.cpp", 9, "Fn", "first %s", "one");
  // From here on a message can be seen only by the hook.
  __zoclogger_SetAppender_impl(nullptr);
  zof_logger_print(kZoLogError, "C:\\x\\Other.cpp", 10, "Fn", "second");
  zof_set_log_hook(nullptr);
  zof_logger_print(kZoLogError, "f", 11, "Fn", "unseen");

  const std::vector<Seen> seen = TakeSeen();
  // Two entries from the first call, one from the second, and none from the third, which finds
  // neither hook nor appender.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].what, "hook");
  EXPECT_EQ(seen[0].record.level, kZoLogVerbose);
  EXPECT_EQ(seen[0].file, "/a/b/Source.cpp");
  EXPECT_EQ(seen[0].text, "first one");
  EXPECT_EQ(seen[1].what, "appender");
  EXPECT_EQ(seen[1].text, "first one");
  EXPECT_EQ(seen[2].what, "hook");
  EXPECT_EQ(seen[2].file, "C:\\x\\Other.cpp");
  EXPECT_EQ(seen[2].text, "second");
}

TEST_F(LoggerTest, LevelSwitchesAndAppenderSlot) {
  __zoclogger_SetLevel_impl(kZoLogWarning);
  EXPECT_EQ(__zoclogger_Level_impl(), kZoLogWarning);
  // Both forms of each call work on one stored value, so a level set through one is read through
  // the other.
  EXPECT_EQ(zoclogger_Level(), kZoLogWarning);
  EXPECT_FALSE(__zoclogger_IsEnabledFor_impl(kZoLogInfo));
  EXPECT_TRUE(zoclogger_IsEnabledFor(kZoLogWarning));
  zoclogger_SetLevel(kZoLogNone);
  EXPECT_FALSE(__zoclogger_IsEnabledFor_impl(kZoLogFatal));
  // Each call returns what it replaced: first the fixture's appender, then the null just put in.
  EXPECT_EQ(zoclogger_SetAppender(nullptr), &CapturingAppender);
  EXPECT_EQ(__zoclogger_SetAppender_impl(&CapturingAppender), nullptr);
}

// Sends standard error to a temporary file for its lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    // Text already buffered has to reach the real standard error before the descriptor is
    // switched.
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    // Puts standard error back even when a test ends without calling Stop itself.
    Stop();
    fclose(file_);
  }
  // Restores standard error and returns everything written so far. It can be called again: the
  // restore happens once, and the file is read from its start each time.
  std::string Stop() {
    if (saved_ >= 0) {
      // Must come before the switch back, or text still buffered would go to the real standard
      // error and be missing from the file.
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    std::string out;
    // After dup2 the descriptor of the file and standard error share one position, which the
    // writes have moved to the end.
    rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  FILE* file_ = nullptr;
  // The real standard error while it is being replaced, and -1 once it has been put back.
  int saved_ = -1;
};

TEST_F(LoggerTest, ConsoleCopyFollowsTheMinimumLevel) {
  struct Case {
    ZoLogLevel minimum;
    ZoLogLevel level;
    bool printed;
  };
  // The minimum level itself is printed, and with kZoLogNone not even a fatal line is.
  const Case cases[] = {{kZoLogNone, kZoLogFatal, false}, {kZoLogNone, kZoLogVerbose, false},
                        {kZoLogWarning, kZoLogInfo, false}, {kZoLogWarning, kZoLogWarning, true},
                        {kZoLogVerbose, kZoLogVerbose, true}, {kZoLogVerbose, kZoLogDebug, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "minimum " << c.minimum << " level " << c.level);
    __zoclogger_SetLevel_impl(c.minimum);
    ZoSLogRecord record = FixedRecord();
    record.level = c.level;
    StderrCapture capture;
    zoclog_console_print(&record, "hello");
    // Picks the expected letter by level, 0 for 'V' up to 5 for 'F'.
    const char letter = "VDIWEF"[c.level];
    EXPECT_EQ(capture.Stop(), c.printed ? std::string("[") + letter +
                                              "][ZoCLog.mm, _cleanup, 511]:hello\n"
                                        : "");
  }
}

TEST_F(LoggerTest, ConsoleCopyEdges) {
  __zoclogger_SetLevel_impl(kZoLogVerbose);
  ZoSLogRecord record = FixedRecord();
  StderrCapture capture;
  zoclog_console_print(&record, "ends\n");
  // A missing record and a missing text must each print nothing, so the output holds just the
  // first and the last line.
  zoclog_console_print(nullptr, "no record");
  zoclog_console_print(&record, nullptr);
  const std::string big(20000, 'c');
  zoclog_console_print(&record, big.c_str());
  const std::string out = capture.Stop();
  const std::string first = "[I][ZoCLog.mm, _cleanup, 511]:ends\n";
  // Stops the test here if the long line is missing, since back() on an empty string is undefined.
  ASSERT_GT(out.size(), first.size());
  EXPECT_EQ(out.substr(0, first.size()), first);
  const std::string second = out.substr(first.size());
  // The 16384-byte line buffer less its last byte; the final character of the cut text has made
  // way for the newline.
  EXPECT_EQ(second.size(), 16383u);
  EXPECT_EQ(second.back(), '\n');
}

TEST_F(LoggerTest, NothingReachesTheConsoleBeforeTheFacadeStarts) {
  // These are the values the logger's own variables start with, set here because the fixture has
  // changed them.
  __zoclogger_SetLevel_impl(kZoLogNone);
  __zoclogger_SetAppender_impl(nullptr);
  zof_set_log_hook(&CapturingHook);
  StderrCapture capture;
  ZOC_LOGF("early");
  EXPECT_EQ(capture.Stop(), "");
  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].what, "hook");
}

// The text ours (or the C library's vsnprintf) writes into a buffer of
// `size` bytes; a size of 0 must leave the buffer untouched.
std::string Formatted(bool ours, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
std::string Formatted(bool ours, size_t size, const char* format, ...) {
  // The spare byte gives a buffer even for size 0, and the '#' filling shows whether anything was
  // written into it.
  std::string out(size + 1, '#');
  va_list args;
  va_start(args, format);
  if (ours) {
    zof_format_message(out.data(), size, format, args);
  } else {
    vsnprintf(out.data(), size, format, args);
  }
  va_end(args);
  // For size 0 the whole buffer is compared, filling included; otherwise the text up to its zero.
  return size == 0 ? out : std::string(out.c_str());
}

// Each case is formatted in full and cut at a few sizes; ours must give the
// C library's text, whether it writes the conversions itself or hands the
// format over (precision, '+', '*', floats, pointers, null strings, 'hh').
#define EXPECT_FORMATTED_AS_LIBC(...)                                               \
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{512}}) { \
    EXPECT_EQ(Formatted(true, size, __VA_ARGS__), Formatted(false, size, __VA_ARGS__))  \
        << #__VA_ARGS__ << " cut at " << size;                                     \
  }

TEST(LoggerMessageTest, MessageTextIsTheCLibrarysText) {
  EXPECT_FORMATTED_AS_LIBC("plain text without conversions");
  EXPECT_FORMATTED_AS_LIBC("benchmark line %d.%d with some typical payload|uid:%d|ssrc:%u", 3, 1999,
                           4711, 0xABCDu);
  EXPECT_FORMATTED_AS_LIBC("%d|%i|%d", INT_MIN, 0, INT_MAX);
  // "%05d" of -42 must put the zeros behind the sign, and "%0d" is a flag without a width.
  EXPECT_FORMATTED_AS_LIBC("[%5d][%-5d][%05d][%05d][%3d][%0d]", -42, 42, -42, 0, 123456, 5);
  EXPECT_FORMATTED_AS_LIBC("%u %x %X %08x %-8X|", UINT_MAX, 0xABCDu, 0xabcdu, 0x1fu, 0x2eu);
  EXPECT_FORMATTED_AS_LIBC("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xdeadbeefUL);
  EXPECT_FORMATTED_AS_LIBC("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xfeedULL);
  EXPECT_FORMATTED_AS_LIBC("%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-1), size_t{255});
  EXPECT_FORMATTED_AS_LIBC("%jd %ju %td %tu", INTMAX_MIN, UINTMAX_MAX, static_cast<ptrdiff_t>(-9),
                           static_cast<ptrdiff_t>(9));
  EXPECT_FORMATTED_AS_LIBC("[%c][%3c][%-3c]", 'A', 'b', 'c');
  // "%2s" with six characters checks that a width pads but does not cut.
  EXPECT_FORMATTED_AS_LIBC("[%s][%6s][%-6s][%2s][%s]", "abc", "abc", "abc", "abcdef", "");
  EXPECT_FORMATTED_AS_LIBC("100%% done, %d%%", 99);
  // The first int has been read by the time ".3" is met, so the text is right only if vsnprintf
  // starts again from the first argument.
  EXPECT_FORMATTED_AS_LIBC("%d then %.3s then %d", 1, "abcdef", 2);
  EXPECT_FORMATTED_AS_LIBC("%d %s %.2f %d", 1, "x", 2.5, 3);
  EXPECT_FORMATTED_AS_LIBC("%+d % d %#x %*d %hhd", 5, 6, 255u, 4, 7, static_cast<signed char>(-5));
  EXPECT_FORMATTED_AS_LIBC("%p %s", static_cast<void*>(nullptr), static_cast<const char*>(nullptr));
  // After the '0' flag the width has five digits, one more than the logger reads itself, so
  // vsnprintf writes this one.
  EXPECT_FORMATTED_AS_LIBC("[%012345d]", 1);
}

TEST(LoggerNamesTest, FileNameRules) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // A path that ends in its separator has no last component and comes back whole.
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"Plain.cpp", "Plain.cpp"},
      {"/a/b/c.cpp", "c.cpp"},
      {"a/b/", "a/b/"},
      {"C:\\src\\x.cpp", "x.cpp"},
      {"a\\b/c.cpp", "b/c.cpp"},  // the backslash decides
      {"a/b\\", "a/b\\"},
      {"\\", "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    EXPECT_STREQ(zof_extract_file_name(c.path), c.expected);
  }
}

TEST(LoggerNamesTest, FunctionNameRules) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const std::string long_name(300, 'n');
  // In the "std::string const&" case the "::" among the parameters moves the start behind the end,
  // so the whole name is kept.
  const Case cases[] = {
      {"+[ZoCLog setLogPath:]", "setLogPath"},
      {"-[ZoCLog flush]", "flush"},
      {"_cleanup", "_cleanup"},
      {"", ""},
      {nullptr, ""},
      {"void zomirel::ZoCThread::Start(int)", "Start"},
      {"Foo::Bar(a b)", "Bar"},                                // spaces after the end stay
      {"int ns::Cls::method(std::string const&)", "int ns::Cls::method(std::string const&)"},
      {"f(", "f("},                                            // too short a name
      {"+[A b:c:]", "+[A b:c:]"},
      {"a(b)c(d)", "a(b)c"},                                   // the last parenthesis counts
      {long_name.c_str(), std::string(127, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    char out[kZoFunctionNameSize];
    // Filled with letters, so that a missing zero would show up in the comparison.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(zof_extract_function_name(c.name, out, sizeof(out)), out);
    EXPECT_EQ(std::string(out), c.expected);
  }
  char small[4];
  // The name found is "method"; four bytes hold three of its characters and the zero.
  EXPECT_STREQ(zof_extract_function_name("-[A method]", small, sizeof(small)), "met");
}

TEST_F(LoggerTest, AssertionsLogAFatalLineWithoutTheHook) {
  zof_set_log_hook(&CapturingHook);
  clock_.SetUtcMs(kRecordSeconds * 1000 + 7);
  EXPECT_FALSE(zof_logger_assert_is_enabled());

  zof_logger_assert("/src/a/Foo.cpp", 12, "Run", "x > 0");
  // This record carries pid 4321, but the entries below must show the real process and thread,
  // because an assertion takes only file, line and function from it.
  ZoSLogRecord from = FixedRecord();
  from.file = "Bar.cpp";
  from.line = 40;
  from.function = "-[Bar go:]";
  zof_logger_assert_print(&from, "ok", "v=%d", 3);
  __zof_logger_assert_impl(&from, "ok2", "%s", "w");
  ZOC_ASSERT(1 + 1 == 3);
  ZOC_ASSERT(1 + 1 == 2);

  const std::vector<Seen> seen = TakeSeen();
  // Five calls give four entries, since the last expression holds and logs nothing. The hook is
  // installed but must add none.
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.what, "appender");
    EXPECT_EQ(s.record.level, kZoLogFatal);
    EXPECT_EQ(s.record.pid, platform::CurrentProcessId());
    EXPECT_EQ(s.record.tid, platform::CurrentThreadId());
    EXPECT_EQ(s.record.seconds, kRecordSeconds);
    EXPECT_EQ(s.record.microseconds, 7000u);
  }
  EXPECT_EQ(seen[0].text, "[ASSERT(x > 0)]");
  EXPECT_EQ(seen[0].file, "/src/a/Foo.cpp");
  EXPECT_EQ(seen[0].function, "Run");
  EXPECT_EQ(seen[0].record.line, 12);
  EXPECT_EQ(seen[1].text, "[ASSERT(ok)]v=3");
  EXPECT_EQ(seen[1].file, "Bar.cpp");
  EXPECT_EQ(seen[1].record.line, 40);
  // "-[Bar go:]" is shortened to "go" in the stored line.
  EXPECT_NE(seen[1].line.find("[Bar.cpp, go, 40][[ASSERT(ok)]v=3\n"), std::string::npos);
  EXPECT_EQ(seen[2].text, "[ASSERT(ok2)]w");
  EXPECT_EQ(seen[3].text, "[ASSERT(1 + 1 == 3)]");
}

TEST_F(LoggerTest, AssertionEndsTheProcessOnlyWhenEnabled) {
  zof_logger_assert_enable();
  EXPECT_TRUE(zof_logger_assert_is_enabled());
  zof_logger_assert_disable();
  EXPECT_FALSE(zof_logger_assert_is_enabled());

  // Runs in a child process, so an unexpected abort would not end the test run. The 7 arrives as
  // exit code only if the assertion call returned.
  const test::ChildResult survives = test::RunInChild([] {
    zof_logger_assert("f.cpp", 1, "fn", "false");
    return 7;
  });
  EXPECT_TRUE(survives.exited);
  EXPECT_EQ(survives.exit_code, 7);

  const test::ChildResult aborted = test::RunInChild([] {
    // Switched on inside the child, so that the abort falls on that process and not on the one
    // running the tests.
    zof_logger_assert_enable();
    zof_logger_assert("f.cpp", 1, "fn", "false");
    return 0;
  });
  EXPECT_FALSE(aborted.exited);
  EXPECT_EQ(aborted.signal, SIGABRT);
}

}  // namespace
}  // namespace zomirel
