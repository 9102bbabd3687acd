/*
 * Turns the QP of each encoded frame, the picture size and the stream kind into a score, and
 * averages those scores per reporting period. InputFrame fills the score list; Report empties it,
 * writes the average to the status store and, for a remote stream, passes on the running mean of
 * all averages. SetUserInfo has to come first, because the size lookup and both outputs use the id
 * and stream type it stores.
 */
#include "basic/jitterbuffer/ZoCVideoQualityEstimator.h"

#include <algorithm>
#include <cmath>

#include "basic/module/ZoCKeyPointReportModule.h"

namespace zomirel {
namespace {

// Frame type 6 carries a QP on another scale; this maps it back.
constexpr uint8_t kQpMapOfType6[52] = {
    0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18, 19,
    19, 20, 21, 22, 22, 24, 24, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 35,
    36, 37, 38, 38, 39, 40, 41, 41, 42, 43, 44, 45, 47, 48, 49, 49};

constexpr uint32_t kMinScore = 5;
constexpr uint32_t kMaxScore = 50;
constexpr uint64_t kMinScoredBytes = 10;
constexpr size_t kMinScoresPerPeriod = 8;
constexpr size_t kMinScoresPerPeriodSub = 4;

}  // namespace

ZoCVideoQualityEstimator::ZoCVideoQualityEstimator() = default;
ZoCVideoQualityEstimator::~ZoCVideoQualityEstimator() = default;

void ZoCVideoQualityEstimator::SetUserInfo(const std::string& user_id, int32_t stream_type,
                                           bool is_local) {
  user_id_ = user_id;
  stream_type_ = stream_type;
  is_local_ = is_local;
  if (stream_type == static_cast<int32_t>(kSubStreamKind)) stream_kind_ = kSubStreamKind;
  status_.SetID(user_id);
}

void ZoCVideoQualityEstimator::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  key_points_ = module;
}

ZoCKeyPointReportModule* ZoCVideoQualityEstimator::key_points() {
  return key_points_ != nullptr ? key_points_ : ZoCKeyPointReportModule::getInstance();
}

// Width sits in bits 16 to 31 and height in the low 16, so 83886800 unpacks to 1280 by 720. A
// stored 0 leaves width_ at 0, which makes InputFrame look again on its next call.
void ZoCVideoQualityEstimator::RefreshSize() {
  const int64_t size = status_.GetIntValue(is_local_ ? kLocalSizeKey : kRemoteSizeKey, stream_type_);
  width_ = static_cast<uint32_t>((static_cast<uint64_t>(size) >> 16) & 0xFFFF);
  height_ = static_cast<uint32_t>(size & 0xFFFF);
}

uint32_t ZoCVideoQualityEstimator::InputFrame(uint64_t time_ms, uint32_t frame_type,
                                              const uint8_t* data, uint64_t length) {
  if (width_ == 0) RefreshSize();
  if (width_ == 0) return 0;
  // The previous frame's score enters here, so the newest one is still outside scores_ when Report
  // runs and counts in the following period.
  if (has_frame_) scores_.push_back(last_score_);
  last_qp_ = parser_.ParseFrameQp(data, length);
  last_score_ = VideoQualityScore(frame_type, length, width_, height_, stream_kind_, last_qp_);
  last_frame_time_ = time_ms;
  has_frame_ = true;
  return last_score_;
}

bool ZoCVideoQualityEstimator::Report(uint64_t now_ms) {
  // The first call only starts the period; the separate flag lets 0 be a valid start time.
  if (!has_report_time_) {
    has_report_time_ = true;
    last_report_time_ = now_ms;
    return false;
  }
  if (now_ms <= last_report_time_ + kReportPeriodMs) return false;
  RefreshSize();
  if (!scores_.empty()) {
    const uint32_t average = VideoQualityAverage(scores_, stream_kind_);
    status_.SetStatusValue(is_local_ ? kLocalScoreKey : kRemoteScoreKey, stream_type_,
                           static_cast<int64_t>(average));
    scores_.clear();
    // An average of 0 from too few scores counts here as well and lowers the mean.
    score_sum_ += average;
    ++report_count_;
    if (!is_local_) {
      key_points()->setRemoteQuality(user_id_, kRemoteQualityKeyPoint, score_sum_ / report_count_,
                                     static_cast<uint32_t>(stream_type_));
    }
  }
  last_report_time_ = now_ms;
  return true;
}

uint32_t ZoCVideoQualityEstimator::VideoQualityScore(uint32_t frame_type, uint64_t length,
                                                     uint32_t width, uint32_t height,
                                                     uint32_t stream_kind, int32_t qp) {
  // The upper bound also keeps the table index below within its 52 entries.
  if (qp > 51 || qp <= 0 || length < kMinScoredBytes) return 0;
  double q = qp;
  if (frame_type == 6) q = kQpMapOfType6[static_cast<size_t>(std::floor(q + 0.5))];
  // The QP terms of the formula peak at 7.5, so without the floor of 10 a very low QP would lose
  // points again.
  q = std::clamp(q, 10.0, 50.0);
  const uint32_t area = width * height;  // as 32 bits, as the published scale has it
  double r = static_cast<double>(std::sqrt(static_cast<float>(area))) * 0.01 - 6.0;
  if (stream_kind == kSubStreamKind && r > 0) r = 0;
  // For 1280x720 at QP 30, r is 960 * 0.01 - 6 = 3.6, and 3.6 + 22.5 + 49 - 45 = 30.1 gives 30.
  const double x = r + 0.75 * q + 49.0 - 0.05 * q * q;
  if (x <= 0) return kMinScore;
  return std::clamp(static_cast<uint32_t>(std::floor(std::min(x, 1000.0))), kMinScore, kMaxScore);
}

uint32_t ZoCVideoQualityEstimator::VideoQualityAverage(const std::vector<uint32_t>& scores,
                                                       uint32_t stream_kind) {
  const size_t needed = stream_kind == kSubStreamKind ? kMinScoresPerPeriodSub : kMinScoresPerPeriod;
  uint64_t sum = 0;
  for (uint32_t s : scores) sum += s;
  if (scores.empty() || sum == 0 || scores.size() < needed) return 0;
  const uint64_t mean = std::min<uint64_t>(sum / scores.size(), kMaxScore);
  // A mean of 1 to 4 becomes 5, but one that truncates to 0 stays 0.
  return mean >= 1 && mean < kMinScore ? kMinScore : static_cast<uint32_t>(mean);
}

}  // namespace zomirel
