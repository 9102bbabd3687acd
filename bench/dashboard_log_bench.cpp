// What an event line costs the dashboard once its log is full (512000
// characters): the append of the kept lines, beside the same append done on
// one string that is rebuilt each time (old text, line feed, new line, then
// the first line cut off). Each line is a typical dashboard line. The aim:
// an append far below the rebuild, whose cost grows with the log's length
// while ours does not. The join of the full log, paid once per refresh of a
// shown panel instead of once per line, is printed beside them.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/qumo/QumoDashBoardLog.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::api::QumoDashBoardLog;

const std::string kLine = "[04:12:33.517] [1234]video Available[1] onNotify streamType:2 errCode:0";

void AppendWhole(std::string& whole, const std::string& line) {
  whole = whole.empty() ? line : whole + "\n" + line;
  if (whole.size() > QumoDashBoardLog::kMaxLength) {
    const size_t feed = whole.find('\n');
    if (feed != std::string::npos) whole.erase(0, feed + 1);
  }
}

// The same text as AppendWhole gives, grown in place: filling by rebuilds
// would copy the growing log once per line, minutes in a sanitizer build.
void FillToCap(QumoDashBoardLog& log, std::string& whole) {
  const size_t lines = QumoDashBoardLog::kMaxLength / (kLine.size() + 1) + 10;
  for (size_t i = 0; i < lines; ++i) {
    log.append(kLine);
    if (!whole.empty()) whole += '\n';
    whole += kLine;
    if (whole.size() > QumoDashBoardLog::kMaxLength) {
      const size_t feed = whole.find('\n');
      if (feed != std::string::npos) whole.erase(0, feed + 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  const int64_t appends = zomirel::bench::SmokeOr<int64_t>(4000, 4);
  QumoDashBoardLog log;
  std::string whole;
  FillToCap(log, whole);

  const auto append = zomirel::bench::Compare(
      "dashboard append at the cap (ours / rebuild)", rounds, appends,
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) log.append(kLine);
      },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) AppendWhole(whole, kLine);
      });
  std::printf("  rounds' ratios min %.4f, median %.4f, max %.4f\n", append.paired_min, append.ratio(),
              append.paired_max);
  if (log.text() != whole) {
    std::fprintf(stderr, "the two logs differ\n");
    return 1;
  }

  size_t sink = 0;
  const auto join = zomirel::bench::Compare(
      "dashboard join of a full log (ours / copy)", rounds, zomirel::bench::SmokeOr<int64_t>(200, 1),
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) sink += log.text().size();
      },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) sink += std::string(whole).size();
      });
  std::printf("  rounds' ratios min %.3f, median %.3f, max %.3f (checksum %zu)\n", join.paired_min, join.ratio(),
              join.paired_max, sink % 7);
  return 0;
}
