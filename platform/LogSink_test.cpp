/*
 * Checks where log lines end up with and without an installed sink, and how long or missing text
 * is handled. The fixture clears the process's sink before a test and restores it afterwards.
 * Record, once installed, copies each line into the fixture's vector through a global pointer,
 * since a plain function pointer cannot carry the fixture with it.
 */
#include "platform/LogSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel::platform {
namespace log_sink_test {

struct Seen {
  int32_t level;
  std::string file;
  int32_t line;
  std::string function;
  std::string text;
};
std::vector<Seen>* g_seen = nullptr;

void Record(int32_t level, const char* file, int32_t line, const char* function,
            const char* text) {
  // Level and line are stored as they are; the strings are copied because the text points into
  // LogLine's stack buffer, which is gone once LogLine returns.
  g_seen->push_back({level, file, line, function, text});
}

// Puts back whatever sink the process had (the engine's, once a test has
// routed it) and runs the test without one.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetLogSink(nullptr);
    g_seen = &seen_;
  }
  void TearDown() override {
    // The sink goes back before g_seen is cleared, so Record is not left installed with a null
    // vector.
    SetLogSink(previous_);
    g_seen = nullptr;
  }

  LogSink previous_ = nullptr;
  std::vector<Seen> seen_;
};

TEST_F(LogSinkTest, WithoutASinkLinesGoToStandardError) {
  ::testing::internal::CaptureStderr();
  PLATFORM_LOGE("open of %s failed|error:%d", "service.json", 13);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("[E][platform][LogSink_test.cpp:"));
  EXPECT_NE(std::string::npos, out.find("open of service.json failed|error:13\n"));
}

TEST_F(LogSinkTest, AnInstalledSinkTakesEveryLineAndTheOldOneComesBack) {
  EXPECT_EQ(nullptr, SetLogSink(&Record));
  ::testing::internal::CaptureStderr();
  // The macro expands __LINE__ at its own call, one line below, so the two statements must stay
  // adjacent.
  const int line = __LINE__ + 1;
  PLATFORM_LOGW("%d%%", 50);
  PLATFORM_LOGI("%s", "");
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(2u, seen_.size());
  EXPECT_EQ(kLogWarning, seen_[0].level);
  EXPECT_EQ(line, seen_[0].line);
  EXPECT_NE(std::string::npos, seen_[0].file.find("LogSink_test.cpp"));
  EXPECT_EQ("TestBody", seen_[0].function);
  EXPECT_EQ("50%", seen_[0].text);
  EXPECT_EQ(kLogInfo, seen_[1].level);
  EXPECT_EQ("", seen_[1].text);
  // The exchange answers the sink it replaces, which is Record here.
  EXPECT_EQ(&Record, SetLogSink(nullptr));
}

TEST_F(LogSinkTest, LongLinesAreCutAndANullFormatIsAnEmptyLine) {
  SetLogSink(&Record);
  // 16483 characters go in and 16383 come out, the buffer's last byte being the terminator.
  const std::string long_text(kMaxLogLineBytes + 100, 'x');
  PLATFORM_LOGD("%s", long_text.c_str());
  LogLine(kLogError, __FILE__, __LINE__, __FUNCTION__, nullptr);
  ASSERT_EQ(2u, seen_.size());
  EXPECT_EQ(static_cast<size_t>(kMaxLogLineBytes), seen_[0].text.size());
  EXPECT_EQ("", seen_[1].text);
}

}  // namespace
}  // namespace zomirel::platform
