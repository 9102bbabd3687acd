/*
 * Exercises the file side of the log against real files in a temporary home, with a fake clock
 * deciding the day names and ages. Most tests attach a directory and prefix, write flushed blocks
 * or notes, and read the result back through LogFileReader as typed entries. The directories, the
 * kept day suffix and the last file path live outside the fixture and survive from call to call,
 * so the fixture resets them around each test, and tests that loop over cases must undo their own
 * traces. Detaching forgets the day suffix but not the last file, and several tests depend on that
 * difference.
 */
#include "basic/utils/zog_log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBuffer.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogFileReader.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zog_log_file_test {

using test::LogFileEntry;
using test::LogFileReader;

// Builds the time in UTC through timegm, so the machine's time zone can't shift the expected day
// names. Years count from 1900 and months from 0: 2021, 3, 29, 12, 0 becomes tm_year 121 and
// tm_mon 2, and gives 1617019200000.
int64_t UtcMs(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// The mask drops the file-type bits and keeps the permission bits. A missing file gives 0, which
// fails a comparison with 0600 or 0700.
unsigned Mode(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Sets the modification time `age_seconds` before the fake clock's now.
void SetAge(const std::string& path, const test::FakeClock& clock, int64_t age_seconds) {
  struct timespec times[2];
  times[0].tv_sec = clock.UtcMs() / 1000 - age_seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // The first time is the access time, the second the modification time. AT_SYMLINK_NOFOLLOW ages
  // a link itself rather than its target, which the retention test needs for its linked folder. A
  // failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A flushed block, as the appender hands it to the file side.
std::string FlushedBlock(const std::string& line, bool compress) {
  // The buffer works on this memory through a raw pointer, so the vector is declared first and
  // destroyed last.
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), compress);
  // EXPECT, because ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(buffer.Write(line.data(), line.size()));
  ZoCGrowBuffer out;
  buffer.Flush(out);
  // The explicit length keeps zero bytes inside the block.
  return std::string(static_cast<const char*>(out.Ptr()), out.Length());
}

void Write(const std::string& bytes) { zoclog_write_to_file(bytes.data(), bytes.size()); }

class ZogLogFileTest : public test::TestWithHome {
 protected:
  // The reset comes first so that nothing kept by an earlier test picks the file name. Noon on 29
  // March makes 20210329 the default day, and writing .keep makes sure the log folder is there
  // before the test body runs.
  void SetUp() override {
    zoclog_file_reset_for_testing();
    clock_.SetUtcMs(UtcMs(2021, 3, 29, 12, 0));
    dir_ = home_.documents() + "/log";
    ASSERT_TRUE(test::WriteFile(dir_ + "/.keep", ""));
  }
  void TearDown() override { zoclog_file_reset_for_testing(); }

  // The kind follows the compress flag given to the attach: "C" when compressed, "R" when not.
  // LogPath("20210329", "R") ends in /Mirel_R_20210329.vurk.
  std::string LogPath(const std::string& day, const char* kind = "C") const {
    return dir_ + "/Mirel_" + kind + "_" + day + ".vurk";
  }

  test::FakeClock clock_;
  std::string dir_;
};

// The two passes need no reset between them: the flag changes the file name, so each pass starts
// its own file and finds exactly two entries.
TEST_F(ZogLogFileTest, BlocksGoToTheDateNamedPrivateFile) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    zoclog_file_attach(dir_.c_str(), "Mirel", compress, kZoLogAppenderAsync);
    Write(FlushedBlock("first\n", compress));
    Write(FlushedBlock("second\n", compress));
    zoclog_file_detach();

    const std::string path = LogPath("20210329", compress ? "C" : "R");
    // Asked after the detach: the last path outlives the close.
    EXPECT_EQ(zoclogger_GetLogFilePath(), path);
    EXPECT_EQ(Mode(path), 0600u);
    LogFileReader reader = LogFileReader::FromFile(path);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.Text(), "first\nsecond\n");
    ASSERT_EQ(reader.entries().size(), 2u);
    EXPECT_EQ(reader.entries()[0].kind,
              compress ? LogFileEntry::kDeflateBlock : LogFileEntry::kBareText);
  }
}

TEST_F(ZogLogFileTest, TheDayOfTheFirstLineNamesTheFileUntilTheAppenderCloses) {
  clock_.SetUtcMs(UtcMs(2021, 3, 29, 23, 59));
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("before midnight\n", true));
  // Two minutes past 23:59 is 00:01 on the 30th. The file is closed between writes in this mode,
  // yet the kept suffix still leads the second write back to the 29th's file.
  clock_.AdvanceMs(2 * 60 * 1000);
  Write(FlushedBlock("after midnight\n", true));
  EXPECT_FALSE(Exists(LogPath("20210330")));
  EXPECT_EQ(LogFileReader::FromFile(LogPath("20210329")).Text(),
            "before midnight\nafter midnight\n");

  // The next open period starts the new day's file.
  zoclog_file_detach();
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("next day\n", true));
  EXPECT_EQ(LogFileReader::FromFile(LogPath("20210330")).Text(), "next day\n");
  EXPECT_EQ(zoclogger_GetLogFilePath(), LogPath("20210330"));
}

// The detach drops the day suffix, so the return to the 30th's file comes from what is remembered
// about the last file. A reset in place of the detach would forget that too.
TEST_F(ZogLogFileTest, AClockSetBackReopensThePreviousFile) {
  clock_.SetUtcMs(UtcMs(2021, 3, 30, 10, 0));
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("on the 30th\n", true));
  zoclog_file_detach();

  clock_.SetUtcMs(UtcMs(2021, 3, 29, 10, 0));
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("clock went back\n", true));
  EXPECT_FALSE(Exists(LogPath("20210329")));
  EXPECT_EQ(LogFileReader::FromFile(LogPath("20210330")).Text(), "on the 30th\nclock went back\n");
}

TEST_F(ZogLogFileTest, AWallClockJumpPastTheTicksIsNotedInTheNewFile) {
  struct Case {
    const char* name;
    bool machine_slept;  // wall clock moves, monotonic ticks stand still
    bool noted;
  } cases[] = {{"slept an hour", true, true}, {"ran an hour", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second case, starting at 10:00 again, would be measured against the first
    // case's last opening at 11:00.
    zoclog_file_reset_for_testing();
    const int64_t start = UtcMs(2021, 3, 29, 10, 0);
    clock_.SetUtcMs(start);
    zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
    Write(FlushedBlock("before\n", true));
    if (c.machine_slept) {
      // Only the wall clock moves: a step of 3600 against 0 ticks exceeds the tolerance of 300
      // seconds, so a note is due. In the other branch both clocks move by 3600, the difference is
      // 0 and no note appears.
      clock_.SetUtcMs(start + 3600 * 1000);
    } else {
      clock_.AdvanceMs(3600 * 1000);
    }
    Write(FlushedBlock("after\n", true));
    zoclog_file_detach();

    const std::string path = LogPath("20210329");
    LogFileReader reader = LogFileReader::FromFile(path);
    ASSERT_TRUE(reader.ok()) << reader.error();
    const std::string note = "[F][ last log file:" + path +
                             " from 2021-03-29 +0000 10:00:00 to 2021-03-29 +0000 11:00:00, "
                             "time_diff:3600, tick_diff:0\n";
    if (c.noted) {
      ASSERT_EQ(reader.entries().size(), 3u);
      EXPECT_EQ(reader.entries()[1].kind, LogFileEntry::kPlainBlock);
      EXPECT_EQ(reader.entries()[1].text, note);
      EXPECT_EQ(reader.Text(), "before\n" + note + "after\n");
    } else {
      EXPECT_EQ(reader.Text(), "before\nafter\n");
    }
    // Both cases write to the same path, so a leftover file would add the first case's lines to
    // the second's.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// The retention of 864000 seconds is ten days, so eleven days (950400) is past it and nine
// (777600) is not.
TEST_F(ZogLogFileTest, RetentionRemovesOnlyTheLogsOwnOldFiles) {
  const int64_t eleven_days = 11 * 86400;
  const int64_t nine_days = 9 * 86400;
  struct Entry {
    std::string path;
    int64_t age;
    bool removed;
  } entries[] = {
      {dir_ + "/Mirel_C_20210318.vurk", eleven_days, true},
      {dir_ + "/Mirel_R_20210318.vurk", eleven_days, true},
      {dir_ + "/Mirel_C_20210320.vurk", nine_days, false},
      {dir_ + "/Mirel_C_20210318_cut.vurk", eleven_days, true},
      {dir_ + "/notes.txt", eleven_days, false},     // another extension
      {dir_ + "/holiday.vurk", eleven_days, false},  // not this log's name
      {dir_ + "/Other_C_20210318.vurk", eleven_days, false},
      {dir_ + "/20210318/20210318101010_20.dump", 0, true},  // inside an old day folder
      {dir_ + "/20210318/keep.txt", 0, false},
      {dir_ + "/20210318/deeper/x.dump", 0, false},
      {dir_ + "/20210325/20210325101010_20.dump", 0, false},  // day folder too young
      {dir_ + "/photos/x.dump", 0, false},                    // not a day folder
  };
  for (const Entry& e : entries) ASSERT_TRUE(test::WriteFile(e.path, "x")) << e.path;
  for (const Entry& e : entries) SetAge(e.path, clock_, e.age);
  // Folder ages last: writing into them moved their times.
  SetAge(dir_ + "/20210318/deeper", clock_, eleven_days);
  // The dump inside has age 0 and is still expected to go, because the day folder's age decides
  // for its dumps, not the dump's own.
  SetAge(dir_ + "/20210318", clock_, eleven_days);
  SetAge(dir_ + "/20210325", clock_, 5 * 86400);
  SetAge(dir_ + "/photos", clock_, eleven_days);
  // A link to a folder elsewhere is never followed.
  const std::string outside = home_.root() + "/outside";
  ASSERT_TRUE(test::WriteFile(outside + "/y.dump", "y"));
  // The link has a day folder's name and an old age, and its target holds a matching dump, so only
  // the refusal to follow links keeps y.dump.
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/20210317").c_str()), 0);
  SetAge(dir_ + "/20210317", clock_, eleven_days);

  zoclog_delete_timeout_files(dir_.c_str(), "Mirel");

  for (const Entry& e : entries) EXPECT_EQ(Exists(e.path), !e.removed) << e.path;
  // Removing the dump leaves the folder, which still holds keep.txt and the deeper folder.
  EXPECT_TRUE(Exists(dir_ + "/20210318"));
  EXPECT_TRUE(Exists(outside + "/y.dump"));
}

TEST_F(ZogLogFileTest, AShortWriteIsCutBackAndNoted) {
  const std::string path = dir_ + "/short.vurk";
  // The explicit length of 5 stores the closing zero byte as part of the file.
  ASSERT_TRUE(test::WriteFile(path, std::string("kept\0", 5)));
  // The file-size limit makes the kernel stop the write part way.
  const test::ChildResult child = test::RunInChild([&] {
    // By default this signal ends the process; ignored, it lets the write fail with EFBIG instead.
    // Both this setting and the limit last for the life of the process, hence the child.
    signal(SIGXFSZ, SIG_IGN);
    // With 5 bytes in the file, only 100 of the 1000 fit. The limit still holds when the note is
    // written, so the partial bytes must be cut off first to make room for it.
    struct rlimit limit = {5 + 100, 5 + 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return 11;
    const std::string big(1000, 'z');
    const bool ok = zoclog_append_to_stream(big.data(), big.size(), fd);
    close(fd);
    // The append must report failure, so true becomes exit code 12. Codes 10 and 11 mean the setup
    // failed before the append was tried.
    return ok ? 12 : 0;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0);

  LogFileReader reader = LogFileReader::FromFile(path);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[0].text, "kept");
  EXPECT_EQ(reader.entries()[1].kind, LogFileEntry::kPlainBlock);
  EXPECT_EQ(reader.entries()[1].text, "\nwrite file error:" + std::to_string(EFBIG) + "\n");
}

TEST_F(ZogLogFileTest, SynchronousModeKeepsTheFileOpenAsynchronousReopensIt) {
  // Renaming the file between two writes shows whether the second one went
  // through the old descriptor or opened the name again.
  for (int32_t mode : {kZoLogAppenderSync, kZoLogAppenderAsync}) {
    SCOPED_TRACE(mode);
    zoclog_file_reset_for_testing();
    zoclog_file_attach(dir_.c_str(), "Mirel", false, mode);
    zoclog_write_tip("one");
    const std::string moved = dir_ + "/moved.vurk";
    ASSERT_EQ(rename(LogPath("20210329", "R").c_str(), moved.c_str()), 0);
    zoclog_write_tip("two");
    zoclog_file_detach();
    if (mode == kZoLogAppenderSync) {
      // A rename leaves an open descriptor on the same file, so the second note follows it to the
      // new name.
      EXPECT_EQ(LogFileReader::FromFile(moved).Text(), "onetwo");
      EXPECT_FALSE(Exists(LogPath("20210329", "R")));
    } else {
      EXPECT_EQ(LogFileReader::FromFile(moved).Text(), "one");
      EXPECT_EQ(LogFileReader::FromFile(LogPath("20210329", "R")).Text(), "two");
    }
    // Clears both names for the next mode. In synchronous mode the second one doesn't exist, so
    // the results are not checked.
    unlink(moved.c_str());
    unlink(LogPath("20210329", "R").c_str());
  }
}

TEST_F(ZogLogFileTest, NotesAreHeadedPlainBlocksEvenInACompressedLog) {
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("line\n", true));
  zoclog_write_tip("appender has already been opened. dir:%s nameprefix:%s", "d", "Mirel");
  // Read while still attached: asynchronous mode has closed the file again by the time the write
  // returns.
  LogFileReader reader = LogFileReader::FromFile(LogPath("20210329"));
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[1].kind, LogFileEntry::kPlainBlock);
  EXPECT_EQ(reader.entries()[1].text, "appender has already been opened. dir:d nameprefix:Mirel");
}

TEST_F(ZogLogFileTest, ConsoleNotesShowOnlyAtVerboseLevel) {
  // The level outlives the test, so it is put back at the end. The checks in between are EXPECTs,
  // which can't return before that happens.
  const ZoLogLevel saved = zoclogger_Level();
  for (ZoLogLevel level : {kZoLogVerbose, kZoLogDebug}) {
    zoclogger_SetLevel(level);
    testing::internal::CaptureStderr();
    zoclog_console_tip("open file error:%d %s, path:%s", 13, "Permission denied", "/x");
    const std::string printed = testing::internal::GetCapturedStderr();
    if (level == kZoLogVerbose) {
      EXPECT_NE(printed.find("[V][, , 0]:open file error:13 Permission denied, path:/x"),
                std::string::npos)
          << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  zoclogger_SetLevel(saved);
}

// Stands in for the appender above the file side. The functions are static because the ops hold
// plain function pointers. Close counts its calls and detaches, so a slice or copy acts on a
// closed file; Open passes the mode on as the last argument, where the attach takes it.
class FakeAppender {
 public:
  static int closes;
  static void Close() {
    ++closes;
    zoclog_file_detach();
  }
  static void Open(int32_t mode, const char* log_dir, const char* prefix, bool compress) {
    zoclog_file_attach(log_dir, prefix, compress, mode);
  }
};
int FakeAppender::closes = 0;

TEST_F(ZogLogFileTest, SliceAndCopyPutTheNameBeforeTheExtension) {
  // Neither outcome code is 5, so the value shows whether the call wrote a result at all.
  int32_t result = 5;
  EXPECT_EQ(zoclog_appender_slice("_x", &result), "");  // closed: nothing touched
  EXPECT_EQ(result, 5);

  ZoLogAppenderOps ops;
  ops.open = &FakeAppender::Open;
  ops.close = &FakeAppender::Close;
  zoclog_set_appender_ops(ops);
  FakeAppender::closes = 0;

  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("to copy\n", true));
  result = 5;
  const std::string copied = zoclog_appender_copy("_c", &result);
  EXPECT_EQ(copied, dir_ + "/Mirel_C_20210329_c.vurk");
  EXPECT_EQ(result, 0);  // success is reported, not left to the caller's start value
  EXPECT_EQ(FakeAppender::closes, 1);
  EXPECT_EQ(test::ReadFile(copied), test::ReadFile(LogPath("20210329")));
  EXPECT_EQ(Mode(copied), 0600u);

  // The copy left the appender closed, so it is attached again. Nothing is written before the
  // slice, which therefore works on the last file path kept from the earlier write.
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  const std::string before = test::ReadFile(LogPath("20210329"));
  const std::string sliced = zoclog_appender_slice("_101010_1400_room_user", &result);
  EXPECT_EQ(sliced, dir_ + "/Mirel_C_20210329_101010_1400_room_user.vurk");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(FakeAppender::closes, 2);
  EXPECT_FALSE(Exists(LogPath("20210329")));
  EXPECT_EQ(test::ReadFile(sliced), before);

  // Names that would lead out of the log folder are refused.
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  Write(FlushedBlock("stays\n", true));
  // An empty name is refused too: inserting nothing before the extension would make the target the
  // source itself.
  for (const char* name : {"/../../evil", "..", "a/b", ""}) {
    result = 5;
    EXPECT_EQ(zoclog_appender_slice(name, &result), "") << name;
    EXPECT_EQ(result, -1) << name;
  }
  EXPECT_TRUE(Exists(LogPath("20210329")));
  // Still 2, so a refused name is turned down before the appender is closed.
  EXPECT_EQ(FakeAppender::closes, 2);

  // The appender opened through the cache entry point is the one installed.
  zoclog_file_detach();
  // The earlier attaches were compressed. Finding the next line in the "R" file shows that this
  // call reached the installed open function with its own arguments.
  zoclog_appender_open_with_cache(kZoLogAppenderAsync, "", dir_.c_str(), "Mirel", false);
  Write(FlushedBlock("reopened\n", false));
  EXPECT_EQ(LogFileReader::FromFile(LogPath("20210329", "R")).Text(), "reopened\n");
}

TEST_F(ZogLogFileTest, ACacheDirectoryTakesTheLinesWhileTheLogFolderFails) {
  const std::string cache = home_.cache() + "/qumo/logcache";
  // A plain file at the folder's path makes opening a log there fail whatever the user's
  // permissions are.
  const std::string blocked = home_.root() + "/blocked";
  ASSERT_TRUE(test::WriteFile(blocked, "a file where the folder should be"));
  zoclog_appender_open_with_cache(kZoLogAppenderAsync, cache.c_str(), blocked.c_str(), "Mirel",
                                  true);
  EXPECT_EQ(Mode(cache), 0700u);
  // Without installed ops the call above only stores and prepares the directories, so the test
  // attaches the file side itself.
  zoclog_file_attach(blocked.c_str(), "Mirel", true, kZoLogAppenderAsync);

  Write(FlushedBlock("while blocked\n", true));
  const std::string cached = cache + "/Mirel_C_20210329.vurk";
  EXPECT_EQ(LogFileReader::FromFile(cached).Text(), "while blocked\n");

  // Once the folder can be written, the cached file moves over with the new line.
  ASSERT_EQ(unlink(blocked.c_str()), 0);
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  // This write finds the folder usable and has to bring the cached file over before adding its own
  // line, or the two lines would end up out of order or in separate files.
  Write(FlushedBlock("unblocked\n", true));
  EXPECT_FALSE(Exists(cached));
  LogFileReader reader = LogFileReader::FromFile(blocked + "/Mirel_C_20210329.vurk");
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(reader.Text(), "while blocked\nunblocked\n");

  char buffer[8];
  ASSERT_TRUE(zoclog_appender_cache_dir(buffer, sizeof(buffer)));
  // The 8-byte buffer holds 7 characters and the closing zero; a cut path still counts as success.
  EXPECT_EQ(std::string(buffer), cache.substr(0, 7));
  ASSERT_TRUE(zoclog_appender_log_dir(buffer, sizeof(buffer)));
  EXPECT_FALSE(zoclog_appender_log_dir(nullptr, 8));
}

TEST_F(ZogLogFileTest, DayFilesUseTheKeptDayWhileOneIsKept) {
  const std::string cache = home_.cache() + "/c";
  // Opening stores both directories but writes nothing, so no day is kept yet and the first query
  // counts back from the clock: 29 minus 2 is 27.
  zoclog_appender_open_with_cache(kZoLogAppenderAsync, cache.c_str(), dir_.c_str(), "Mirel", true);
  std::vector<std::string> files;
  zoclog_appender_day_files(2, "Mirel_C", &files);
  EXPECT_EQ(files, (std::vector<std::string>{dir_ + "/Mirel_C_20210327.vurk",
                                             cache + "/Mirel_C_20210327.vurk"}));
  char name[kZoLogFileNameSize];
  // Called for its side effect as well: building a name with no day kept stores 20210329. After
  // that the same query for two days back answers with the 29th.
  zoclog_make_file_name(clock_.UtcMs() / 1000, dir_.c_str(), "Mirel_C", "vurk", name, sizeof(name));
  EXPECT_EQ(std::string(name), LogPath("20210329"));
  // The call appends to the list, so old entries would otherwise stay in front.
  files.clear();
  zoclog_appender_day_files(2, "Mirel_C", &files);
  EXPECT_EQ(files[0], LogPath("20210329"));

  char empty[16];
  zoclog_file_reset_for_testing();
  EXPECT_FALSE(zoclog_appender_cache_dir(empty, sizeof(empty)));
}

TEST_F(ZogLogFileTest, DumpWritesAPrivateFileAndAHexListing) {
  EXPECT_STREQ(zoclog_dump(nullptr, 4), "");
  zoclog_file_attach(dir_.c_str(), "Mirel", true, kZoLogAppenderAsync);
  clock_.SetUtcMs(UtcMs(2021, 3, 29, 8, 9, 10));
  const std::string bytes = std::string("AB\x01 z", 5);
  // Copied into a string at once, since the next dump on this thread overwrites the returned text.
  const std::string text = zoclog_dump(bytes.data(), bytes.size());
  // The folder is the day; the file name is day, time 080910 and the byte count 5.
  const std::string path = dir_ + "/20210329/20210329080910_5.dump";
  EXPECT_EQ(test::ReadFile(path), bytes);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_ + "/20210329"), 0700u);
  // Each byte takes three columns in both lines, which keeps characters under their hex. Byte 01
  // is not printable and shows as a space, just like the real space 20 after it.
  EXPECT_EQ(text, "\n dump file to " + path + " :\n41 42 01 20 7a \nA  B        z  \n");

  // At most 32 rows of 16 bytes are listed, in 4,096 bytes.
  const std::string many(1000, 'q');
  // 1000 bytes would need 63 rows, so the limit of 32 cuts the listing after 512 bytes.
  const std::string listing = zoclog_dump(many.data(), many.size());
  EXPECT_LT(listing.size(), 4096u);
  size_t rows = 0;
  // The hex part of a row is 16 times 3, or 48 characters. Skipping 48 from a match lands on that
  // row's line end, so each row is counted once; the character line below holds only q and spaces
  // and can't match.
  for (size_t at = listing.find("71 71"); at != std::string::npos;
       at = listing.find("71 71", at + 48)) {
    ++rows;
  }
  EXPECT_EQ(rows, 32u);
}

}  // namespace
}  // namespace zomirel
