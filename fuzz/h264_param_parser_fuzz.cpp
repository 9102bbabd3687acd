// A remote sender's access units reach the slice-QP parser of every video
// quality estimator. The input is cut into several units (at each 0xFF 0xFE
// pair) fed to one parser in turn, so parameter sets of one unit meet the
// slices of the next. Whatever comes, the parser reads only the bytes given,
// and answers either the QP it had or one that some slice can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basic/jitterbuffer/H264ParamParser.h"
#include "basic/jitterbuffer/ZoCVideoQualityEstimator.h"
#include "basic/utils/zog_logger.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// 51 plus 6 per bit above 8, at the 12 bits the SPS allows.
constexpr int32_t kHighestQp = 75;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zomirel::H264ParamParser parser;
  int32_t qp = 0;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool cut = i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE;
    if (!cut && i != size) continue;
    // Each unit in a buffer of its own size, so any overread is caught.
    std::vector<uint8_t> unit(data + start, data + i);
    const int32_t got = parser.ParseFrameQp(unit.empty() ? nullptr : unit.data(), unit.size());
    if (unit.empty()) {
      Check(got == -1);
    } else {
      Check(got == qp || got <= kHighestQp);
      qp = got;
      Check(zomirel::ZoCVideoQualityEstimator::VideoQualityScore(1, unit.size(), 1280, 720, 0, got) <= 50);
    }
    start = i + 2;
    ++i;
  }
  return 0;
}
