/*
 * Checks the logging facade from outside, by the appender's state, the files on disk and the
 * notifications it posts. Each test passes its body to InChild, as the facade's state cannot be
 * reset within a process. In asynchronous mode a logged line stays in memory until a flush, so the
 * tests look for a line's absence to show that nothing was flushed, and flush, cut the file or
 * change settings before looking for its presence. The helpers read the decoded text of the log
 * files in a directory.
 */
#include "basic/log/ZoCLog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "basic/utils/ZoCPath.h"
#include "basic/utils/zog_log_appender.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFileReader.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_log_test {

using test::LogFileEntry;
using test::LogFileReader;

// Returns full paths in the order readdir gives, which is unspecified; a directory that cannot be
// opened gives an empty list, and a bare ".vurk" is not counted.
std::vector<std::string> LogFiles(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vurk") == 0) {
      found.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  return found;
}

std::string LogText(const std::string& dir) {
  std::string text;
  for (const std::string& f : LogFiles(dir)) text += LogFileReader::FromFile(f).Text();
  return text;
}

// Gives the permission bits alone: a directory with mode 040700 yields 0700. A path that cannot be
// read gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The receiver is a plain function pointer and cannot capture, so the levels it gets are kept in a
// static.
std::vector<int32_t>& PlayerLevels() {
  static std::vector<int32_t> levels;
  return levels;
}

void RecordPlayerLevel(int32_t level) { PlayerLevels().push_back(level); }

// The facade starts once per process and keeps its appender open, so every
// test runs in a child of its own; gtest failures there end the child with 1.
class ZoCLogTest : public test::TestWithHome {
 protected:
  // The child hands back just its exit state, so the checks on the facade have to run inside body;
  // a crash shows up as exited being false.
  void InChild(const std::function<void()>& body) {
    const test::ChildResult result = test::RunInChild([&body] {
      body();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_code, 0);
  }

  std::string DefaultDir() const { return home_.documents() + "/log"; }
};

TEST_F(ZoCLogTest, InitOpensTheDocumentsLogAsynchronouslyCompressed) {
  InChild([this] {
    ZoCLog::registerPlayerLogLevelReceiver(&RecordPlayerLevel);
    EXPECT_EQ(ZoCLog::getLogPath(), "");
    EXPECT_EQ(ZoCLog::getLevel(), 0);

    ZoCLog::init();
    ZoCLog::init();
    EXPECT_EQ(ZoCLog::getLogPath(), DefaultDir());
    EXPECT_TRUE(zoclog_appender_is_open());
    EXPECT_EQ(zoclog_appender_mode(), kZoLogAppenderAsync);
    EXPECT_EQ(__zoclogger_Level_impl(), kZoLogVerbose);
    // One entry after two init calls: the second did nothing.
    EXPECT_EQ(PlayerLevels(), std::vector<int32_t>{0});
    EXPECT_EQ(ModeOf(DefaultDir()), 0700u);
    EXPECT_EQ(ModeOf(DefaultDir() + "/Mirel_C.mmap2"), 0600u);

    ZOC_LOGI("facade line");
    EXPECT_EQ(LogText(DefaultDir()).find("facade line"), std::string::npos);
    // The application going to the background writes buffered lines out.
    platform::NotificationCenter::Default().Post(kZoAppWillResignActiveNotification);
    const std::vector<std::string> files = LogFiles(DefaultDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files.front().find("/Mirel_C_"), std::string::npos);
    EXPECT_EQ(ZoCLog::getLogFilePath(), files.front());
    const LogFileReader log = LogFileReader::FromFile(files.front());
    ASSERT_TRUE(log.ok()) << log.error();
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].kind, LogFileEntry::kDeflateBlock);
    EXPECT_NE(log.entries()[0].text.find("facade line"), std::string::npos);
  });
}

// Start-up passes 0 to the player and sets verbose; the warning level has to come after both to
// last.
TEST_F(ZoCLogTest, LevelCallBeforeInitStartsTheFacadeFirst) {
  InChild([this] {
    ZoCLog::registerPlayerLogLevelReceiver(&RecordPlayerLevel);
    ZoCLog::setLevel(kZoLogWarning);
    EXPECT_TRUE(zoclog_appender_is_open());
    EXPECT_EQ(ZoCLog::getLogPath(), DefaultDir());
    EXPECT_EQ(ZoCLog::getLevel(), kZoLogWarning);
    EXPECT_EQ(__zoclogger_Level_impl(), kZoLogWarning);
    EXPECT_EQ(PlayerLevels(), (std::vector<int32_t>{0, kZoLogWarning}));
  });
}

TEST_F(ZoCLogTest, LogPathMovesAndAnnouncesTheMove) {
  const std::string first = home_.root() + "/first";
  const std::string second = home_.root() + "/second";
  const std::string regular = home_.root() + "/plain-file";
  ASSERT_TRUE(test::WriteFile(regular, "not a folder"));

  InChild([&] {
    std::vector<std::map<std::string, std::string>> moves;
    platform::NotificationCenter::Default().AddObserver(
        kZoCLogPathChangedNotification,
        [&moves](const platform::Notification& n) { moves.push_back(n.user_info); });

    // Before the start the path only decides where the start opens.
    ZoCLog::setLogPath(first);
    EXPECT_TRUE(zoclog_appender_is_open());
    EXPECT_EQ(ZoCLog::getLogPath(), first);
    EXPECT_TRUE(moves.empty());

    {
      test::LogCapture capture;
      ZoCLog::setLogPath(regular);
      EXPECT_TRUE(capture.Has(kZoLogError, "setLogPath failed, desitnation is not path: " + regular));
    }
    // This also shows that the refused path left the old one in place, or the call would post a
    // move.
    ZoCLog::setLogPath(first);
    EXPECT_EQ(ZoCLog::getLogPath(), first);
    EXPECT_TRUE(moves.empty());

    ZOC_LOGI("written before the move");
    ZoCLog::setLogPath(second);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], (std::map<std::string, std::string>{{"Old", first}, {"New", second}}));
    // No flush is called here: the move itself writes the buffered line to the old directory.
    EXPECT_NE(LogText(first).find("written before the move"), std::string::npos);

    ZOC_LOGI("written after the move");
    zoclog_appender_flush();
    EXPECT_NE(LogText(second).find("written after the move"), std::string::npos);
    EXPECT_EQ(LogText(first).find("written after the move"), std::string::npos);

    // No path means the default directory, which is announced like any other move.
    ZoCLog::setLogPath(std::nullopt);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1], (std::map<std::string, std::string>{{"Old", second}, {"New", DefaultDir()}}));
    EXPECT_EQ(ZoCLog::getLogPath(), DefaultDir());
  });
}

TEST_F(ZoCLogTest, CompressSwitchReopensOnlyOnChange) {
  InChild([this] {
    ZoCLog::init();
    ZOC_LOGI("buffered line");
    // Compression is on from the start, so this call finds nothing to change.
    ZoCLog::setLogCompressEnable(true);
    // No reopen, so nothing was flushed.
    EXPECT_EQ(LogText(DefaultDir()).find("buffered line"), std::string::npos);

    ZoCLog::setLogCompressEnable(false);
    ZOC_LOGI("uncompressed line");
    zoclog_appender_flush();

    const LogFileReader compressed = LogFileReader::FromFile(ZoCLog::getLogFilePath());
    // Files without compression carry another name part, _R_ in place of _C_, so both kinds lie in
    // the directory side by side.
    EXPECT_NE(ZoCLog::getLogFilePath().find("/Mirel_R_"), std::string::npos);
    ASSERT_TRUE(compressed.ok()) << compressed.error();
    ASSERT_FALSE(compressed.entries().empty());
    EXPECT_EQ(compressed.entries().back().kind, LogFileEntry::kBareText);
    EXPECT_NE(compressed.Text().find("uncompressed line"), std::string::npos);
    EXPECT_NE(LogText(DefaultDir()).find("buffered line"), std::string::npos);
  });
}

TEST_F(ZoCLogTest, SliceAndCopyCutTheCurrentFile) {
  InChild([this] {
    ZoCLog::init();
    ZOC_LOGI("first part");
    // 99 is neither of the values a cut reports, so finding it again shows the empty name left
    // result untouched.
    int32_t result = 99;
    EXPECT_EQ(ZoCLog::sliceLogFile("", &result), "");
    EXPECT_EQ(result, 99);
    EXPECT_TRUE(LogFiles(DefaultDir()).empty());

    const std::string sliced = ZoCLog::sliceLogFile("_a", &result);
    EXPECT_EQ(result, 0);
    ASSERT_NE(sliced, "");
    // 7 is the length of "_a.vurk"; the assertion above keeps the subtraction from wrapping round
    // on an empty string.
    EXPECT_EQ(sliced.substr(sliced.size() - 7), "_a.vurk");
    EXPECT_NE(LogFileReader::FromFile(sliced).Text().find("first part"), std::string::npos);
    EXPECT_TRUE(zoclog_appender_is_open());

    ZOC_LOGI("second part");
    result = 0;
    const std::string copied = ZoCLog::copyLogFile("_b", &result);
    EXPECT_EQ(result, 0);
    ASSERT_NE(copied, "");
    EXPECT_EQ(copied.substr(copied.size() - 7), "_b.vurk");
    // Takes the added name out again: "x_b.vurk" becomes "x.vurk".
    const std::string original = copied.substr(0, copied.size() - 7) + ".vurk";
    EXPECT_NE(LogFileReader::FromFile(copied).Text().find("second part"), std::string::npos);
    EXPECT_NE(LogFileReader::FromFile(original).Text().find("second part"), std::string::npos);
    // The slice renamed the earlier file away, so this one began empty and holds just the second
    // part.
    EXPECT_EQ(LogFileReader::FromFile(original).Text().find("first part"), std::string::npos);
    EXPECT_TRUE(zoclog_appender_is_open());
  });
}

}  // namespace
}  // namespace zomirel
