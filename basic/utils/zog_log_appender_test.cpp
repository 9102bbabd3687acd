/*
 * Drives the logger's process-wide sink through its public calls and judges it by what it leaves
 * behind: log files read back block by block, the bytes of the cache file, captured stderr and the
 * kernel's list of threads. Most tests share a fixture that closes the sink and resets the log
 * file state before and after each test, since both outlive a single test. Recovery tests either
 * kill a child process or plant a handmade cache image, then open the sink and read the log. The
 * last tests also fill a log buffer directly, with no flush thread to drain it.
 */
#include "basic/utils/zog_log_appender.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "basic/thread/ZoCScopeRecursion.h"
#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBuffer.h"
#include "basic/utils/ZoCPath.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogFileReader.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zog_log_appender_test {

using test::LogFileEntry;
using test::LogFileReader;

// An open that recovers lines puts a plain block before and after them. The begin note is fixed
// text and is compared whole; the end note carries a process id and a time, so just its start is
// fixed here.
constexpr char kBeginNote[] = "~~~~~ begin of mmap ~~~~~\n";
constexpr char kEndNotePrefix[] = "~~~~~ end of mmap ~~~~~";

// Gives full paths in the order readdir returns them, which is unspecified. A directory that
// cannot be opened gives an empty list, the same as one without a match.
std::vector<std::string> FilesWithSuffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The size check has to come first: for a name shorter than the suffix, such as "." against
    // ".vurk", the unsigned subtraction would wrap and compare would throw.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  return found;
}

// Keeps the permission bits alone, without the file type. A path that cannot be examined gives 0,
// so a comparison with 0600 or 0700 also fails when the file is missing.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Names of this process's threads, as the kernel keeps them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    // The kernel ends the name with a newline, which is stripped below so that HasThread can
    // compare whole names. Linux keeps at most 15 characters of a thread name; "ZoCLogAppender"
    // has 14 and comes back uncut.
    std::string comm = test::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  closedir(d);
  return names;
}

bool HasThread(const std::string& name) {
  for (const std::string& n : ThreadNames()) {
    if (n == name) return true;
  }
  return false;
}

class AppenderTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // An appender left open would turn the test's own open into a mere note, so it is closed
    // first. The file state is reset after that, once the close has written what was pending.
    zoclog_appender_close();
    zoclog_file_reset_for_testing();
    // The level is global to the process and several tests change it; TearDown puts this value
    // back.
    saved_level_ = __zoclogger_Level_impl();
    dir_ = home_.root() + "/logs";
  }

  void TearDown() override {
    // Closing comes first because it flushes and joins the flush thread, which still needs the log
    // file state that is reset two steps later.
    zoclog_appender_close();
    zoclog_appender_set_console(false);
    zoclog_file_reset_for_testing();
    __zoclogger_SetLevel_impl(saved_level_);
  }

  void Open(int32_t mode, bool compress) {
    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // runs on.
    zoclog_appender_open(mode, dir_.c_str(), "Mirel", compress);
    ASSERT_TRUE(zoclog_appender_is_open());
  }

  // The suffix follows the compression setting, so a cache file left by one setting is not the one
  // an open with the other setting looks at.
  std::string CachePath(bool compress) const {
    return dir_ + (compress ? "/Mirel_C.mmap2" : "/Mirel_R.mmap2");
  }

  // The one log file of the directory, read back.
  LogFileReader ReadLog() const {
    // EXPECT is used because ASSERT does not compile in a function that returns a value. With no
    // file at all the reader therefore gets an empty path instead of the front of an empty vector.
    const std::vector<std::string> files = FilesWithSuffix(dir_, ".vurk");
    EXPECT_EQ(files.size(), 1u);
    return LogFileReader::FromFile(files.empty() ? std::string() : files.front());
  }

  // Unlike ReadLog, this accepts any number of files and checks no parse result, so it can be
  // polled while the flush thread is at work or before a log file exists.
  std::string LogText() const {
    const std::vector<std::string> files = FilesWithSuffix(dir_, ".vurk");
    std::string text;
    for (const std::string& f : files) text += LogFileReader::FromFile(f).Text();
    return text;
  }

  // Polls until the log holds `needle`; false after `limit`.
  bool WaitForLog(const std::string& needle, std::chrono::seconds limit) const {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (LogText().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Not created in SetUp: the appender makes it on open, with the mode that
  // FilesArePrivateToTheUser checks.
  std::string dir_;
  ZoLogLevel saved_level_ = kZoLogNone;
};

TEST_F(AppenderTest, StoresInfoAndAboveWhateverTheMinimumLevel) {
  __zoclogger_SetLevel_impl(kZoLogNone);
  Open(kZoLogAppenderAsync, true);
  ZOC_LOGV("verbose marker");
  ZOC_LOGD("debug marker");
  ZOC_LOGI("info marker");
  ZOC_LOGW("warning marker");
  ZOC_LOGE("error marker");
  zoclog_appender_close();

  const LogFileReader log = ReadLog();
  ASSERT_TRUE(log.ok()) << log.error();
  const std::string text = log.Text();
  EXPECT_EQ(text.find("verbose marker"), std::string::npos);
  EXPECT_EQ(text.find("debug marker"), std::string::npos);
  const size_t info = text.find("info marker");
  ASSERT_NE(info, std::string::npos);
  EXPECT_LT(info, text.find("warning marker"));
  EXPECT_LT(text.find("warning marker"), text.find("error marker"));
  // If the error line were missing, its find above would give npos, the largest size_t, and the
  // comparison would still hold. This check catches that case.
  EXPECT_NE(text.find("[E]["), std::string::npos);
  for (const LogFileEntry& e : log.entries()) EXPECT_EQ(e.kind, LogFileEntry::kDeflateBlock);
}

TEST_F(AppenderTest, SynchronousLinesArePlainBlocksEvenWithCompression) {
  Open(kZoLogAppenderSync, true);
  ZOC_LOGI("sync one");
  ZOC_LOGW("sync two");
  ZOC_LOGE("sync three");

  // Written as they come: nothing needs a flush or a close.
  const LogFileReader log = ReadLog();
  ASSERT_TRUE(log.ok()) << log.error();
  ASSERT_EQ(log.entries().size(), 3u);
  const char* expected[] = {"sync one\n", "sync two\n", "sync three\n"};
  for (size_t i = 0; i < 3; ++i) {
    const LogFileEntry& e = log.entries()[i];
    EXPECT_EQ(e.kind, LogFileEntry::kPlainBlock);
    EXPECT_EQ(e.sequence, 0);
    // Indexing the literal picks the level letter of each line: i = 1 gives "[W]".
    EXPECT_EQ(e.text.substr(0, 3), std::string("[") + "IWE"[i] + "]");
    // Without this guard a shorter text would make the subtraction below wrap and substr throw.
    ASSERT_GE(e.text.size(), strlen(expected[i]));
    EXPECT_EQ(e.text.substr(e.text.size() - strlen(expected[i])), expected[i]);
  }
  // The file name follows the compression asked for at open, even though the synchronous blocks in
  // it are plain.
  EXPECT_NE(zoclogger_GetLogFilePath().find("/Mirel_C_"), std::string::npos);
}

TEST_F(AppenderTest, FatalLineWakesTheFlushThread) {
  Open(kZoLogAppenderAsync, true);
  ZOC_LOGI("quiet line before");
  ZOC_LOGF("fatal line");
  // Unwoken, the flush thread would sleep for five minutes.
  ASSERT_TRUE(WaitForLog("fatal line", std::chrono::seconds(30)));
  const std::string text = LogText();
  // The position of the fatal line is known to be valid here, so a lost quiet line, found at npos,
  // fails the comparison too.
  EXPECT_LT(text.find("quiet line before"), text.find("fatal line"));
}

TEST_F(AppenderTest, FiftyKilobytesWakeTheFlushThread) {
  Open(kZoLogAppenderAsync, false);
  // Sixty lines of over 1000 bytes pass the wake length of 51199 at about the fiftieth line, and
  // stay well below the 122880 bytes at which lines are refused.
  const std::string filler(1000, 'x');
  // Plain blocks: the buffer grows by the formatted size of every line.
  for (int i = 0; i < 60; ++i) ZOC_LOGI("line%03d %s", i, filler.c_str());
  // Lines after the wake-up stay buffered; those before it are written.
  ASSERT_TRUE(WaitForLog("line000 xxx", std::chrono::seconds(30)));
}

TEST_F(AppenderTest, NothingLevelsBelowInfoOnTheConsoleUnlessAsked) {
  __zoclogger_SetLevel_impl(kZoLogVerbose);
  Open(kZoLogAppenderAsync, true);

  testing::internal::CaptureStderr();
  ZOC_LOGD("console off line");
  zoclog_appender_set_console(true);
  ZOC_LOGD("console on line");
  // Raises the minimum after the console was switched on, so the next line is held back by its
  // level and not by the switch.
  __zoclogger_SetLevel_impl(kZoLogWarning);
  ZOC_LOGI("below minimum line");
  const std::string console = testing::internal::GetCapturedStderr();

  EXPECT_EQ(console.find("console off line"), std::string::npos);
  EXPECT_NE(console.find("console on line"), std::string::npos);
  EXPECT_EQ(console.find("below minimum line"), std::string::npos);
  zoclog_appender_close();
  // The console's minimum level gates nothing on the file side.
  EXPECT_NE(LogText().find("below minimum line"), std::string::npos);
}

TEST_F(AppenderTest, CallerErrnoSurvivesTheEntry) {
  Open(kZoLogAppenderSync, true);
  // Synchronous mode does its file work on this thread, where a system call could change errno.
  // The two checks use different values, so the second cannot pass on what the first left behind.
  errno = EDOM;
  zof_logger_write(nullptr, "no record");
  EXPECT_EQ(errno, EDOM);
  ZoSLogRecord record;
  record.level = kZoLogInfo;
  errno = ERANGE;
  zof_logger_write(&record, "file write in between");
  EXPECT_EQ(errno, ERANGE);
}

// The kernel lists a joined thread a little longer: its id is released to
// the joiner before the thread has left the process's task list.
bool ThreadGoneWithin(const std::string& name, std::chrono::milliseconds limit) {
  // The thread list is read before the clock in each round, so even a limit of zero looks once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (HasThread(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(AppenderTest, FlushThreadIsNamedAndJoinedOnClose) {
  Open(kZoLogAppenderAsync, true);
  // Asked once, without polling: the thread has to be running under its name by the time the open
  // returns.
  EXPECT_TRUE(HasThread(kZoLogAppenderThreadName));
  zoclog_appender_close();
  EXPECT_TRUE(ThreadGoneWithin(kZoLogAppenderThreadName, std::chrono::milliseconds(2000)));

  // A new open starts a new one.
  Open(kZoLogAppenderAsync, true);
  EXPECT_TRUE(HasThread(kZoLogAppenderThreadName));
}

TEST_F(AppenderTest, SynchronousModeRunsNoFlushThread) {
  Open(kZoLogAppenderSync, true);
  EXPECT_FALSE(HasThread(kZoLogAppenderThreadName));
  zoclog_appender_set_mode(kZoLogAppenderAsync);
  EXPECT_TRUE(HasThread(kZoLogAppenderThreadName));
}

TEST_F(AppenderTest, SecondOpenOnlyNotesIt) {
  Open(kZoLogAppenderAsync, true);
  // Directory, prefix and compression all differ from the first open, so that any of them taking
  // effect would show. The note is looked for in the first directory, and the second must not even
  // be created.
  zoclog_appender_open(kZoLogAppenderAsync, (dir_ + "/elsewhere").c_str(), "Other", false);
  zoclog_appender_close();
  EXPECT_NE(LogText().find("appender has already been opened. dir:" + dir_ +
                           "/elsewhere nameprefix:Other"),
            std::string::npos);
  EXPECT_FALSE(ZoCPath(dir_ + "/elsewhere").Exists());
}

TEST_F(AppenderTest, OpenWithoutDirectoryIsRefused) {
  zoclog_appender_open(kZoLogAppenderAsync, "", "Mirel", true);
  EXPECT_FALSE(zoclog_appender_is_open());
  zoclog_appender_open(kZoLogAppenderAsync, nullptr, "Mirel", true);
  EXPECT_FALSE(zoclog_appender_is_open());
}

TEST_F(AppenderTest, FilesArePrivateToTheUser) {
  Open(kZoLogAppenderAsync, true);
  ZOC_LOGI("private line");
  zoclog_appender_flush();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(CachePath(true)), 0600u);
  const std::vector<std::string> logs = FilesWithSuffix(dir_, ".vurk");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ModeOf(logs.front()), 0600u);
}

TEST_F(AppenderTest, CleanCloseLeavesNothingToRecover) {
  Open(kZoLogAppenderAsync, true);
  ZOC_LOGI("first run line");
  zoclog_appender_close();

  const std::string cache = test::ReadFile(CachePath(true));
  // The close zeroes the cache file but keeps it at its full 153600 bytes. With no start mark in
  // it, the next open finds nothing to recover and writes neither note.
  ASSERT_EQ(cache.size(), kZoLogAppenderWindow);
  EXPECT_EQ(cache, std::string(kZoLogAppenderWindow, '\0'));

  Open(kZoLogAppenderAsync, true);
  ZOC_LOGI("second run line");
  zoclog_appender_close();
  const std::string text = LogText();
  EXPECT_EQ(text.find(kBeginNote), std::string::npos);
  EXPECT_EQ(text.find(kEndNotePrefix), std::string::npos);
  EXPECT_LT(text.find("first run line"), text.find("second run line"));
}

TEST_F(AppenderTest, LinesOfAKilledRunAreWrittenByTheNextOpen) {
  const std::string dir = dir_;
  const test::ChildResult child = test::RunInChild([dir] {
    zoclog_appender_open(kZoLogAppenderAsync, dir.c_str(), "Mirel", true);
    ZOC_LOGI("lost line one");
    ZOC_LOGW("lost line two");
    // In the cache, not yet in the file.
    zoclog_appender_store_queued();
    // SIGKILL cannot be caught and runs no exit handlers, so the close at process exit has no
    // chance to write the buffer. The return below is reached only if the signal could not be
    // raised.
    raise(SIGKILL);
    return 1;
  });
  ASSERT_EQ(child.signal, SIGKILL);
  // The killed run never wrote its buffer.
  EXPECT_EQ(LogText().find("lost line"), std::string::npos);

  Open(kZoLogAppenderAsync, true);
  ZOC_LOGI("line after restart");
  zoclog_appender_close();

  const LogFileReader log = ReadLog();
  ASSERT_TRUE(log.ok()) << log.error();
  const std::vector<LogFileEntry>& entries = log.entries();
  // The expected order is begin note, recovered block, end note, then what the new run logged,
  // which makes at least four.
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].kind, LogFileEntry::kPlainBlock);
  EXPECT_EQ(entries[0].text, kBeginNote);

  EXPECT_EQ(entries[1].kind, LogFileEntry::kDeflateBlock);
  const size_t one = entries[1].text.find("lost line one\n");
  ASSERT_NE(one, std::string::npos);
  EXPECT_LT(one, entries[1].text.find("lost line two\n"));

  EXPECT_EQ(entries[2].kind, LogFileEntry::kPlainBlock);
  // The process id is that of the run that recovers the lines, not of the killed child. The whole
  // text must match, including the final newline.
  const std::regex end_note(std::string(kEndNotePrefix) + "\\[" + std::to_string(getpid()) +
                            ",-?[0-9]+\\]\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [+-][0-9]{4} "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2}\\]\n");
  EXPECT_TRUE(std::regex_match(entries[2].text, end_note)) << entries[2].text;

  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].text.find("line after restart"), std::string::npos);
  }
  // The search starts at the end note, so the new line has to follow the recovered part. Were the
  // note missing, the search would start at npos and find nothing.
  EXPECT_NE(log.Text().find("line after restart", log.Text().find(kEndNotePrefix)),
            std::string::npos);
}

// A cache block as the appender would leave it: `lines` written through a
// log buffer, not flushed.
std::string LeftWindow(bool compress, const std::vector<std::string>& lines) {
  // The buffer works directly in the string's memory, so after the writes the string is the image
  // of a cache file. It is never flushed, which is why the start mark and the length are still in
  // place.
  std::string window(kZoLogAppenderWindow, '\0');
  ZoCLogBuffer buffer(window.data(), window.size(), compress);
  for (const std::string& line : lines) buffer.Write(line.data(), line.size());
  return window;
}

void SetLength(std::string& window, uint32_t length) {
  // The block length sits in bytes 5 to 8, lowest byte first: 0x0102 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) window[5 + i] = static_cast<char>(length >> (8 * i));
}

TEST_F(AppenderTest, UntrustworthyCacheRecoversNothing) {
  std::string random(kZoLogAppenderWindow, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the shift takes the higher bits, which vary more than the
  // low ones in this kind of generator.
  uint32_t seed = 12345;
  for (char& c : random) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  random[0] = 0x05;  // a start mark, with nonsense behind it

  std::string zero_chunk = LeftWindow(true, {"left line\n"});
  // Bytes 13 and 14 hold the length of the first deflate chunk; zeroing both makes that chunk
  // empty while the start mark and the block length stay plausible.
  zero_chunk[13] = 0;
  zero_chunk[14] = 0;

  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"no start mark", std::string(kZoLogAppenderWindow, 'A')},
      {"random bytes behind a mark", random},
      {"cut-short file", LeftWindow(false, {"left line\n"}).substr(0, 100)},
      {"empty first chunk", zero_chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image must be in place before the open, which is when the appender looks for leftovers.
    ASSERT_TRUE(test::WriteFile(CachePath(true), c.content));
    Open(kZoLogAppenderAsync, true);
    ZOC_LOGI("fresh line");
    zoclog_appender_close();

    const LogFileReader log = ReadLog();
    // The log must still parse, so none of the nonsense may have been copied into it as a block.
    EXPECT_TRUE(log.ok()) << log.error();
    const std::string text = log.Text();
    EXPECT_EQ(text.find(kBeginNote), std::string::npos);
    EXPECT_EQ(text.find("left line"), std::string::npos);
    EXPECT_NE(text.find("fresh line"), std::string::npos);
    // ReadLog expects exactly one log file, and the checks for missing text must not see an
    // earlier case's lines. The file goes after the close, and the reset then drops the state that
    // belonged to it.
    for (const std::string& f : FilesWithSuffix(dir_, ".vurk")) unlink(f.c_str());
    zoclog_file_reset_for_testing();
  }
}

TEST_F(AppenderTest, OversizedBlockLengthIsCutToWhatTheWindowHolds) {
  std::string plain = LeftWindow(false, {"plain left line\n"});
  // Claims 4294967295 bytes for a block in a window of 153600. Recovery has to cut that down, and
  // still return the real lines.
  SetLength(plain, 0xFFFFFFFFu);
  std::string deflated = LeftWindow(true, {"deflated left one\n", "deflated left two\n"});
  SetLength(deflated, 0xFFFFFFFFu);

  const struct {
    const char* name;
    std::string content;
    bool compress;
    LogFileEntry::Kind kind;
    std::string recovered;
  } cases[] = {
      {"plain", plain, false, LogFileEntry::kBareText, "plain left line\n"},
      {"deflate", deflated, true, LogFileEntry::kDeflateBlock,
       "deflated left one\ndeflated left two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path has to use the case's own setting: the plain image goes to "_R" and the deflated
    // one to "_C", where the open below looks.
    ASSERT_TRUE(test::WriteFile(CachePath(c.compress), c.content));
    Open(kZoLogAppenderAsync, c.compress);
    zoclog_appender_close();

    const LogFileReader log = ReadLog();
    ASSERT_TRUE(log.ok()) << log.error();
    // Nothing is logged in this run, so the two notes and the recovered block are the entire log.
    ASSERT_EQ(log.entries().size(), 3u);
    EXPECT_EQ(log.entries()[0].text, kBeginNote);
    EXPECT_EQ(log.entries()[1].kind, c.kind);
    // Compared whole, so the zeros that fill the rest of the window must not come back as text
    // behind the lines.
    EXPECT_EQ(log.entries()[1].text, c.recovered);
    EXPECT_LT(log.entries()[1].size, kZoLogAppenderWindow);
    for (const std::string& f : FilesWithSuffix(dir_, ".vurk")) unlink(f.c_str());
    zoclog_file_reset_for_testing();
  }
}

// A directory in the way stops the cache file from being opened even when the tests run as root,
// which missing permissions would not.
TEST_F(AppenderTest, WithoutCacheFileLinesStillReachTheLog) {
  // A folder where the cache file belongs: no mapping, heap memory instead.
  ASSERT_TRUE(ZoCPath(CachePath(true)).CreateDirectories());
  Open(kZoLogAppenderAsync, true);
  ZOC_LOGI("heap line");
  zoclog_appender_close();
  EXPECT_NE(LogText().find("heap line"), std::string::npos);
}

TEST_F(AppenderTest, NestedLineReachesOnlyTheConsoleAndLeavesANote) {
  __zoclogger_SetLevel_impl(kZoLogVerbose);
  Open(kZoLogAppenderAsync, true);
  zoclog_appender_set_console(true);

  testing::internal::CaptureStderr();
  {
    // As if the entry were already running on this thread.
    ZoCScopeRecursion outer(zoclog_appender_depth_slot());
    // The outer guard counts as the first level and this call as the second, hence "count:2" in
    // the note. The second nested line has the same depth but must not produce another note.
    ZOC_LOGI("nested line");
    ZOC_LOGI("second nested line");
  }
  const std::string console = testing::internal::GetCapturedStderr();
  const std::string note = "ERROR!!! zoclogger_appender Recursive calls!!!, count:2";
  const size_t first = console.find(note);
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find(note, first + 1), std::string::npos);
  EXPECT_NE(console.find("nested line"), std::string::npos);
  EXPECT_NE(console.find("second nested line"), std::string::npos);

  ZOC_LOGI("next line");
  zoclog_appender_close();
  const LogFileReader log = ReadLog();
  ASSERT_TRUE(log.ok()) << log.error();
  // The file gets one plain block with the note, which quotes the first nested line, and then the
  // ordinary line. The second nested line is on the console alone.
  ASSERT_EQ(log.entries().size(), 2u);
  const LogFileEntry& noted = log.entries()[0];
  EXPECT_EQ(noted.kind, LogFileEntry::kPlainBlock);
  EXPECT_EQ(noted.text.compare(0, 4, "[F]["), 0) << noted.text;
  EXPECT_NE(noted.text.find(note + "\nnested line"), std::string::npos) << noted.text;
  EXPECT_EQ(log.entries()[1].kind, LogFileEntry::kDeflateBlock);
  EXPECT_NE(log.entries()[1].text.find("next line"), std::string::npos);
  EXPECT_EQ(log.Text().find("second nested line"), std::string::npos);
}

TEST_F(AppenderTest, NestingPastTheLimitLeavesNoNote) {
  __zoclogger_SetLevel_impl(kZoLogVerbose);
  Open(kZoLogAppenderAsync, true);
  zoclog_appender_set_console(true);
  testing::internal::CaptureStderr();
  {
    // The guards count on construction and destruction, so they are held by pointer: the vector
    // can grow without moving them. Leaving the block destroys them and brings the depth back, and
    // the line "after" is an ordinary one.
    std::vector<std::unique_ptr<ZoCScopeRecursion>> depth;
    // Ten guards put the log call on the eleventh level, one past the limit. Its line still
    // reaches the console, but no note is made.
    for (intptr_t i = 0; i < kZoLogAppenderRecursionLimit; ++i) {
      depth.push_back(std::make_unique<ZoCScopeRecursion>(zoclog_appender_depth_slot()));
    }
    ZOC_LOGI("too deep");
  }
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("too deep"), std::string::npos);
  EXPECT_EQ(console.find("Recursive calls"), std::string::npos);
  ZOC_LOGI("after");
  zoclog_appender_close();
  EXPECT_EQ(LogText().find("Recursive calls"), std::string::npos);
}

TEST_F(AppenderTest, ConcurrentWritersKeepEveryLineInTheirOrder) {
  Open(kZoLogAppenderAsync, true);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ZOC_LOGI("writer %d line %03d", t, i);
    });
  }
  // Flushes from this thread while the writers run, so the lines are spread over blocks written by
  // two different threads and the order has to hold across them.
  for (int i = 0; i < 20; ++i) zoclog_appender_flush();
  for (std::thread& w : writers) w.join();
  zoclog_appender_close();

  const LogFileReader log = ReadLog();
  ASSERT_TRUE(log.ok()) << log.error();
  const std::string text = log.Text();
  for (int t = 0; t < kThreads; ++t) {
    // Order is checked within each writer only, since the lines of different writers may
    // interleave freely. Each position must not lie before the previous one.
    size_t last = 0;
    for (int i = 0; i < kLines; ++i) {
      char needle[40];
      snprintf(needle, sizeof(needle), "writer %d line %03d\n", t, i);
      const size_t at = text.find(needle);
      ASSERT_NE(at, std::string::npos) << needle;
      EXPECT_GE(at, last) << needle;
      last = at;
    }
  }
}

// Lines from four threads, far more than the buffer holds and hard to
// compress: callers wait for the flush thread, and any line that is still
// refused is accounted for by a note. None goes missing unannounced.
TEST_F(AppenderTest, UnderOverloadEveryLineIsStoredOrAccountedFor) {
  Open(kZoLogAppenderAsync, false);
  constexpr int kThreads = 4;
  // Four threads with 1500 lines of over 600 bytes make more than 3.6 MB, over 23 times the
  // buffer's window.
  constexpr int kLines = 1500;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([t] {
      std::string filler(600, 'a');
      uint32_t x = 2654435761u * static_cast<uint32_t>(t + 1);
      for (int i = 0; i < kLines; ++i) {
        for (char& c : filler) {
          x = x * 1664525u + 1013904223u;
          // The top five bits give 0 to 31, so the characters run from 97 to 128. None is a space,
          // a newline or a zero, so the filler can neither end a line nor imitate the text
          // searched for below.
          c = static_cast<char>('a' + (x >> 27));
        }
        ZOC_LOGI("overload line %d.%d %s", t, i, filler.c_str());
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  zoclog_appender_close();

  const std::string text = LogText();
  uint64_t seen = 0, refused = 0, dropped = 0;
  std::vector<int> per_thread(kThreads, 0);
  for (size_t at = text.find("overload line "); at != std::string::npos;
       at = text.find("overload line ", at + 1)) {
    ++seen;
    ++per_thread[text[at + 14] - '0'];
  }
  // A refusal note stands in for exactly one line, so each counts as one. A drop note covers
  // several lines, and its number is added up further down.
  for (size_t at = text.find("sg_buffer_async.Length() >= "); at != std::string::npos;
       at = text.find("sg_buffer_async.Length() >= ", at + 1)) {
    ++refused;
  }
  const std::regex note(std::string(R"(\[F\]\[ log buffer full: (\d+) log lines dropped from )") +
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} to \d{4}-\d\d-\d\d )" +
                        R"(\d\d:\d\d:\d\d\.\d{3}\n)");
  for (size_t at = text.find(kZoLogAppenderDropNotePrefix); at != std::string::npos;
       at = text.find(kZoLogAppenderDropNotePrefix, at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, note)) << line;
    dropped += std::stoull(match[1].str());
  }
  EXPECT_EQ(seen + refused + dropped, static_cast<uint64_t>(kThreads * kLines))
      << seen << " stored, " << refused << " refused, " << dropped << " dropped";
  // More lines than a thread wrote would mean that some were stored twice.
  for (int count : per_thread) EXPECT_LE(count, kLines);
}

// The file, function and line given here are the ones the pattern in
// AnOverloadedPlainBufferKeepsOnlyWholeLines expects.
ZoSLogRecord RecordAt(int32_t level) {
  ZoSLogRecord record;
  record.level = level;
  record.file = "store.cpp";
  record.function = "Store";
  record.line = 7;
  return record;
}

TEST(AppenderStoreLineTest, WakeAndRefusalFollowTheBufferLength) {
  // make_unique zeroes the array, so the buffer starts on memory without a start mark. The array
  // is declared first and so outlives the buffer that points into it.
  auto window = std::make_unique<uint8_t[]>(kZoLogAppenderWindow);
  ZoCLogBuffer buffer(window.get(), kZoLogAppenderWindow, false);
  const ZoSLogRecord info = RecordAt(kZoLogInfo);
  const ZoSLogRecord fatal = RecordAt(kZoLogFatal);

  EXPECT_FALSE(zoclog_appender_store_line(buffer, &info, "small info"));
  // A fatal line asks for a wake-up at any length; the info line before it does not.
  EXPECT_TRUE(zoclog_appender_store_line(buffer, &fatal, "small fatal"));

  const std::string filler(1000, 'f');
  bool woke = false;
  while (buffer.Data().Length() < kZoLogAppenderRefuseLength) {
    const uint64_t before = buffer.Data().Length();
    const bool wake = zoclog_appender_store_line(buffer, &info, filler.c_str());
    // Also ends the test if a store adds nothing, as the loop would then never reach its limit of
    // 122880 bytes.
    ASSERT_GT(buffer.Data().Length(), before);
    // The wake-up is judged by the length after the store: 51199 does not wake the flush thread,
    // 51200 does.
    EXPECT_EQ(wake, buffer.Data().Length() > kZoLogAppenderWakeLength);
    woke = woke || wake;
  }
  EXPECT_TRUE(woke);

  // The refusal note reports the length before the note itself is added, so it has to be taken
  // here.
  const uint64_t held = buffer.Data().Length();
  EXPECT_TRUE(zoclog_appender_store_line(buffer, &info, "refused line"));
  ZoCGrowBuffer out;
  buffer.Flush(out);
  const std::string text(static_cast<const char*>(out.Ptr()), out.Length());
  EXPECT_EQ(text.find("refused line"), std::string::npos);
  const std::string refusal = "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: " +
                              std::to_string(held) + "\n";
  // Keeps the subtraction below from wrapping. The note is then cut out from just before the
  // single byte of the end mark.
  ASSERT_GT(text.size(), refusal.size());
  // The plain flush ends in the block's end mark.
  EXPECT_EQ(text.substr(text.size() - 1 - refusal.size(), refusal.size()), refusal);
}

TEST_F(AppenderTest, AnOverloadedPlainBufferKeepsOnlyWholeLines) {
  // Compression off and nobody draining: lines, then refusal notes, until
  // the window is full. What reaches the file is read back apart from the
  // engine's own code: every line whole, ended by its newline.
  auto window = std::make_unique<uint8_t[]>(kZoLogAppenderWindow);
  ZoCLogBuffer buffer(window.get(), kZoLogAppenderWindow, false);
  const ZoSLogRecord info = RecordAt(kZoLogInfo);
  const std::string filler(997, 'p');
  int stored = 0;
  for (int i = 0; i < 2000; ++i) {
    // Counts by the same limit as the store, and before the call: a line is kept when the length
    // is still below 122880, even if it ends beyond that.
    if (buffer.Data().Length() < kZoLogAppenderRefuseLength) ++stored;
    zoclog_appender_store_line(buffer, &info, filler.c_str());
  }
  // Full to within less than one refusal note.
  EXPECT_GT(buffer.Data().Length() + 80, kZoLogAppenderWindow - ZoCFixedBuffer::kMargin);
  ZoCGrowBuffer out;
  buffer.Flush(out);
  // The buffer was filled without the appender; it is opened only now to give the flushed bytes a
  // log file to go into.
  Open(kZoLogAppenderAsync, false);
  zoclog_write_to_file(out.Ptr(), out.Length());
  zoclog_appender_close();

  const LogFileReader log = ReadLog();
  ASSERT_TRUE(log.ok()) << log.error();
  const std::string text = log.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The count in p{997} equals the filler's length and the whole line must match, so a line cut
  // short or run into its neighbour fits neither alternative.
  const std::regex whole(R"(\[I\]\[\]\[-?\d+, -?\d+\*?\]\[\]\[store\.cpp, Store, 7\]\[p{997}|)"
                         R"(\[F\]\[ sg_buffer_async\.Length\(\) >= BUFFER_BLOCK_LENTH\*4/5, len: \d+)");
  int lines = 0, notes = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its end at " << start;
    const std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, whole)) << "cut line: " << line.substr(0, 80);
    // The second character is the level letter: 'I' marks a stored line, 'F' a refusal note.
    ++(line[1] == 'I' ? lines : notes);
    start = end + 1;
  }
  EXPECT_EQ(lines, stored);
  // Stored lines leave about 30000 bytes below the end of the window, less the margin. At 69 bytes
  // each that is room for some 400 notes, so 100 is a loose lower bound.
  EXPECT_GT(notes, 100);
}

}  // namespace
}  // namespace zomirel
