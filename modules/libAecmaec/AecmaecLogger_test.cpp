/*
 * Checks the logger through its free functions: header layout, file name extraction, level
 * filtering, truncation, and the choice between callback and standard output. The logger is one
 * process-wide object, so settings made in one test would leak into the next without the fixture's
 * TearDown. Collected lines reach the running fixture through a global pointer, and a global
 * atomic counts calls where only their number matters. The last test clears the callback while
 * four threads are logging and accounts for every line.
 */
#include "modules/libAecmaec/AecmaecLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zomirel {
namespace aecmaec_logger_test {

// The callback type is a plain function pointer with no context argument, so the current fixture's
// vector has to be reached through a global.
std::vector<std::string>* g_lines = nullptr;
void Collect(const char* line) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

std::atomic<int> g_calls{0};
void Count(const char*) { g_calls.fetch_add(1); }

// Restores the logger's defaults after each test: no callback, minimum INFO.
class AecmaecLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines = &lines_; }
  void TearDown() override {
    // The callback is removed before g_lines is cleared and lines_ is destroyed, so no late line
    // can land in a dead vector.
    Aecmaec_Log_SetCallback(nullptr);
    Aecmaec_Log_SetLevel(kAecmaecLogInfo);
    g_lines = nullptr;
  }
  std::vector<std::string> lines_;
};

TEST_F(AecmaecLoggerTest, HeaderCarriesTagLevelFileAndLine) {
  Aecmaec_Log_SetCallback(Collect);
  Aecmaec_Log_Print(kAecmaecLogInfo, "/src/modules/F", 1530, "value %d\n", 7);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[Ulvo] [INFO] [F:1530] $ value 7\n");
}

TEST_F(AecmaecLoggerTest, FileNameTakesTheLastComponent) {
  struct Case {
    const char* path;
    const char* expected_start;
  } cases[] = {
      {"a/b/Ns.cpp", "[Ulvo] [ERROR] [Ns.cpp:1] $ "},
      {"a//b///Agc.cpp", "[Ulvo] [ERROR] [Agc.cpp:1] $ "},
      {"dir/", "[Ulvo] [ERROR] [dir:1] $ "},
      {"plain.c", "[Ulvo] [ERROR] [plain.c:1] $ "},
  };
  Aecmaec_Log_SetCallback(Collect);
  for (const Case& c : cases) {
    // Each case starts from an empty vector, so the size check below proves that one call delivers
    // exactly one line.
    lines_.clear();
    Aecmaec_Log_Print(kAecmaecLogError, c.path, 1, "x");
    ASSERT_EQ(lines_.size(), 1u) << c.path;
    EXPECT_EQ(lines_[0], std::string(c.expected_start) + "x") << c.path;
  }
}

TEST_F(AecmaecLoggerTest, LevelsBelowTheMinimumAreDropped) {
  Aecmaec_Log_SetCallback(Collect);
  Aecmaec_Log_Print(kAecmaecLogDebug, "f", 1, "debug\n");
  EXPECT_TRUE(lines_.empty());
  Aecmaec_Log_SetLevel(kAecmaecLogDebug);
  Aecmaec_Log_Print(kAecmaecLogDebug, "f", 1, "debug\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[Ulvo] [DEBUG] [f:1] $ debug\n");
  Aecmaec_Log_SetLevel(kAecmaecLogWarning);
  Aecmaec_Log_Print(kAecmaecLogInfo, "f", 1, "info\n");
  // Still 1: the INFO line (1) was dropped under the WARNING minimum (2), and the earlier DEBUG
  // line is the one counted.
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(AecmaecLoggerTest, OverLongMessageIsCutTo2047Characters) {
  Aecmaec_Log_SetCallback(Collect);
  const std::string big(5000, 'a');
  Aecmaec_Log_Print(kAecmaecLogWarning, "f", 2, "%s", big.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].size(), 2047u);
  // The header takes 25 characters, so 2,022 of the 5,000 letters fit before the 2,047-character
  // end.
  EXPECT_EQ(lines_[0].substr(0, 26), "[Ulvo] [WARNING] [f:2] $ a");
}

TEST_F(AecmaecLoggerTest, WithoutCallbackTheLineGoesToStdoutUnchanged) {
  ::testing::internal::CaptureStdout();
  Aecmaec_Log_Print(kAecmaecLogInfo, "x/Y.cpp", 3, "hello %s", "there");
  Aecmaec_Log_PrintStdout("raw");
  // Pushes stdio's buffered text out before the captured output is read.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Ulvo] [INFO] [Y.cpp:3] $ hello thereraw");
}

TEST_F(AecmaecLoggerTest, WithCallbackNothingReachesStdout) {
  Aecmaec_Log_SetCallback(Collect);
  ::testing::internal::CaptureStdout();
  Aecmaec_Log_Print(kAecmaecLogInfo, "f", 1, "to callback\n");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(AecmaecLoggerTest, ClearedCallbackIsNeverCalledAgain) {
  // The counter is shared between tests, so each test that uses it starts it from zero.
  g_calls = 0;
  Aecmaec_Log_SetCallback(Count);
  Aecmaec_Log_Print(kAecmaecLogInfo, "f", 1, "one");
  EXPECT_EQ(g_calls.load(), 1);
  Aecmaec_Log_SetCallback(nullptr);
  ::testing::internal::CaptureStdout();
  Aecmaec_Log_Print(kAecmaecLogInfo, "f", 1, "two");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Ulvo] [INFO] [f:1] $ two");
  EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(AecmaecLoggerTest, SecondCallbackIsStoredButNeverCalled) {
  g_calls = 0;
  Aecmaec_Log_SetSecondCallback(Count);
  Aecmaec_Log_SetCallback(Collect);
  Aecmaec_Log_Print(kAecmaecLogInfo, "f", 1, "x");
  // TearDown resets only the first callback, so this test removes the second one itself.
  Aecmaec_Log_SetSecondCallback(nullptr);
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_EQ(lines_.size(), 1u);
}

// Writers hold the read lock while they call the callback, so once the
// callback is cleared no call can still be running or start later, even
// with other threads logging all the while.
TEST_F(AecmaecLoggerTest, ClearingTheCallbackWhileOthersLogStopsItAtOnce) {
  g_calls = 0;
  Aecmaec_Log_SetCallback(Count);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) Aecmaec_Log_Print(kAecmaecLogInfo, "f", i, "x");
    });
  }
  // Waits for 200 calls so that the clear normally falls in the middle of the logging. The spin
  // limit keeps a slow run from hanging, and the checks below hold wherever the clear falls.
  for (int spin = 0; spin < 1000000 && g_calls.load() < 200; ++spin) std::this_thread::yield();
  Aecmaec_Log_SetCallback(nullptr);
  // Read after the clear has returned, when no callback can still be adding to the count.
  const int calls_at_clear = g_calls.load();
  for (std::thread& t : threads) t.join();
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_calls.load(), calls_at_clear);
  // Every line went to exactly one place.
  size_t stdout_lines = 0;
  for (size_t pos = printed.find("[Ulvo]"); pos != std::string::npos; pos = printed.find("[Ulvo]", pos + 1))
    ++stdout_lines;
  // Four threads with 3,000 lines each make 12,000; a lost or doubly delivered line would break
  // the sum.
  EXPECT_EQ(stdout_lines + static_cast<size_t>(calls_at_clear), 12000u);
}

}  // namespace
}  // namespace zomirel
