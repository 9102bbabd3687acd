#include "basic/utils/BitrateCounter.h"

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {
// Bytes per millisecond to bits per second.
constexpr float kBitsPerSecondScale = 8000.0f;

int64_t NowMs() { return static_cast<int64_t>(zof_gettickcount()); }
}  // namespace

BitrateCounter::BitrateCounter(int64_t window_ms)
    : statistics_(window_ms, kBitsPerSecondScale), window_ms_(window_ms) {}

BitrateCounter::~BitrateCounter() = default;

bool BitrateCounter::CanSend(uint64_t size, float* ratio) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (max_rate_bps_ == 0) return false;
  const int64_t now = NowMs();
  uint64_t rate = statistics_.Rate(now);
  if (rate == 0 && statistics_.Count(now) == 0) return true;
  if (window_ms_ <= 0) {
    // No increment can be projected over an empty window; refuse rather than divide by it.
    ZOC_LOGE("BitrateCounter: window %lld ms, cannot project a rate",
             static_cast<long long>(window_ms_));
    return false;
  }
  const auto window = static_cast<uint64_t>(window_ms_);
  // A window less than half seen measures no rate yet. What it holds is
  // spread over the whole window instead, so that a burst in a budget's
  // first half second is still held to its maximum.
  if (rate == 0) rate = statistics_.Count(now) * 8000 / window;
  const uint64_t projected = rate + size * 8000 / window;
  const float value = static_cast<float>(projected) / static_cast<float>(max_rate_bps_);
  if (ratio != nullptr) *ratio = value;
  return value < 1.0f;
}

int BitrateCounter::Update(int64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  statistics_.Update(static_cast<uint64_t>(bytes), NowMs());
  return 0;
}

void BitrateCounter::SetMaxRate(uint32_t max_rate_bps) {
  std::lock_guard<std::mutex> guard(mutex_);
  max_rate_bps_ = max_rate_bps;
}

bool BitrateCounter::SetWindowSize(int64_t window_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  window_ms_ = window_ms;
  return statistics_.SetWindowSize(window_ms, NowMs());
}

}  // namespace zomirel
