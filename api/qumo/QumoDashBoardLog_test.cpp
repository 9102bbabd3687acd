#include "api/qumo/QumoDashBoardLog.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zomirel::api {
namespace qumo_dash_board_log_test {

// The log as one plain string, rebuilt on every append: what the lines must
// behave like.
struct WholeStringLog {
  std::string text;
  int cuts = 0;
  void append(const std::string& line) {
    text = text.empty() ? line : text + "\n" + line;
    if (text.size() > QumoDashBoardLog::kMaxLength) {
      const size_t feed = text.find('\n');
      if (feed != std::string::npos) {
        text.erase(0, feed + 1);
        ++cuts;
      }
    }
  }
};

TEST(QumoDashBoardLogTest, BehavesAsTheWholeStringThroughTheCap) {
  std::mt19937 random(74);
  std::uniform_int_distribution<int> length(0, 20000);
  std::uniform_int_distribution<int> shape(0, 9);
  QumoDashBoardLog log;
  WholeStringLog reference;
  for (int i = 0; i < 120; ++i) {
    std::string line(static_cast<size_t>(length(random)), static_cast<char>('a' + i % 26));
    const int kind = shape(random);
    if (kind == 0) line.clear();
    if (kind == 1 && !line.empty()) line[line.size() / 2] = '\n';  // a text of two lines
    if (kind == 2) line += "\n";
    log.append(line);
    reference.append(line);
    ASSERT_EQ(log.length(), reference.text.size()) << "append " << i;
  }
  EXPECT_GT(reference.cuts, 20) << "the run went past the cap";
  EXPECT_EQ(log.text(), reference.text);
}

TEST(QumoDashBoardLogTest, DropsOneOldestLinePerAppendPastTheCap) {
  QumoDashBoardLog log;
  const std::string line(999, 'x');
  for (int i = 0; i < 511; ++i) log.append(std::to_string(i % 10) + line);  // 1000 + 1 per line
  ASSERT_EQ(log.length(), 511 * 1001 - 1);
  log.append(std::string(5000, 'y'));
  // One line went although the log is still over the cap.
  EXPECT_EQ(log.length(), 511 * 1001 - 1 + 5001 - 1001);
  EXPECT_EQ(log.text().substr(0, 2), "1x");
}

TEST(QumoDashBoardLogTest, ALogWithoutALineFeedIsNeverCut) {
  QumoDashBoardLog log(std::string(QumoDashBoardLog::kMaxLength + 100, 'z'));
  EXPECT_EQ(log.length(), QumoDashBoardLog::kMaxLength + 100);
  // The next append brings the first line feed, and the long line goes.
  log.append("tail");
  EXPECT_EQ(log.text(), "tail");
}

TEST(QumoDashBoardLogTest, AnEmptyLogTakesTheTextAlone) {
  QumoDashBoardLog log;
  log.append("");
  log.append("first");
  log.append("second");
  EXPECT_EQ(log.text(), "first\nsecond");
  const uint64_t version = log.version();
  log.append("third");
  EXPECT_NE(log.version(), version);
}

}  // namespace qumo_dash_board_log_test
}  // namespace zomirel::api
