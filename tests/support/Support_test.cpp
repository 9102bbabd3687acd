/*
 * Tests the test helpers themselves: the temporary home, child processes and log capture. The
 * cases lean on real effects, such as environment variables, signals, forks and threads, so each
 * one puts back what it changed or joins what it started before it ends.
 */
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest-spi.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {
namespace support_test {

TEST(ScopedTestHomeTest, PointsTheVariablesAtAFreshFolderAndRestoresThem) {
  const char* before = getenv("HOME");
  // Copied at once, because the pointer from getenv may go stale when the variable is set.
  const std::string saved = before ? before : "";
  // Kept outside the scope so the folder's removal can be checked after the home is gone.
  std::string root;
  {
    ScopedTestHome home;
    root = home.root();
    EXPECT_EQ(home.home(), getenv("HOME"));
    EXPECT_EQ(home.config(), getenv("XDG_CONFIG_HOME"));
    EXPECT_EQ(home.cache(), getenv("XDG_CACHE_HOME"));
    EXPECT_EQ(home.data(), getenv("XDG_DATA_HOME"));
    EXPECT_EQ(home.documents(), getenv("XDG_DOCUMENTS_DIR"));
    EXPECT_TRUE(std::filesystem::is_directory(home.config()));
    // Folder a does not exist yet, so this also covers WriteFile making parent folders.
    EXPECT_TRUE(WriteFile(home.config() + "/a/b.txt", "x\0y"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(saved, getenv("HOME") ? getenv("HOME") : "");
}

TEST(ChildProcessTest, ReportsExitCodeSignalAndTimeOut) {
  ChildResult ok = RunInChild([] { return 7; });
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(7, ok.exit_code);

  ChildResult crashed = RunInChild([] {
    // Ends the child by signal, so there is no exit code to report; the return only gives the
    // lambda its int type.
    abort();
    return 0;
  });
  EXPECT_FALSE(crashed.exited);
  EXPECT_EQ(SIGABRT, crashed.signal);

  ChildResult hung = RunInChild(
      [] {
        // Never finishes by itself, so only the 50 ms limit can end this child.
        for (;;) pause();
        return 0;
      },
      std::chrono::milliseconds(50));
  EXPECT_TRUE(hung.timed_out);
}

}  // namespace
}  // namespace zomirel::test

#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"

namespace zomirel::test {
namespace support_test {

TEST(LogCaptureTest, KeepsLinesFromEveryThreadOnlyWhileItLives) {
  ZOC_LOGI("before %d", 1);
  {
    LogCapture capture;
    ZOC_LOGW("seen %d", 2);
    std::thread other([] { ZOC_LOGE("from another thread"); });
    // Joined before the lines are read, so both are certain to have been logged.
    other.join();
    ASSERT_EQ(2u, capture.Lines().size());
    EXPECT_EQ(kZoLogWarning, capture.Lines()[0].level);
    EXPECT_EQ("seen 2", capture.Lines()[0].text);
    EXPECT_TRUE(capture.Contains("another thread"));
    EXPECT_TRUE(capture.Has(kZoLogError, "from another thread"));
    EXPECT_FALSE(capture.Has(kZoLogInfo, "from another thread"));
    EXPECT_EQ(1, capture.CountPrefix(kZoLogWarning, "seen"));
    EXPECT_FALSE(capture.Contains("before"));
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
  }
  ZOC_LOGI("after");  // no hook left behind
}

}  // namespace
}  // namespace zomirel::test

namespace zomirel::test {
namespace support_test {

TEST(ChildProcessTest, ChildrenRunTogetherAndReportInOrder) {
  // Each child waits for the other's mark, so they can only both finish when
  // they run at the same time.
  ScopedTestHome home;
  const std::string a = home.root() + "/a";
  const std::string b = home.root() + "/b";
  auto meet = [](std::string mine, std::string theirs, int code) {
    // Captures by copy, because the returned lambda outlives meet's parameters.
    return [=] {
      WriteFile(mine, "x");
      // Up to 5000 waits of 1 ms, so at least five seconds before giving up; 99 sets that apart
      // from the expected 3 and 4.
      for (int i = 0; i < 5000; ++i) {
        if (std::filesystem::exists(theirs)) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return 99;
    };
  };
  auto results = RunInChildren({meet(a, b, 3), meet(b, a, 4)});
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(3, results[0].exit_code);
  EXPECT_EQ(4, results[1].exit_code);
}

TEST(ChildProcessTest, RefusesToForkWhileOtherThreadsRun) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Carries the outcome out of the block, so that the final expectation is reported normally once
  // the interceptor is gone.
  bool refused = false;
  {
    ::testing::TestPartResultArray failures;
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // The refusal must show as exactly one test failure, which the interceptor collects so that it
    // does not fail this test.
    ChildResult result = RunInChild([] { return 0; });
    refused = !result.exited && failures.size() == 1;
  }
  stop = true;
  busy.join();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace zomirel::test
