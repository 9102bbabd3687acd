/*
 * Filters each heartbeat's figures and, when the update interval has passed, runs one estimate
 * step of the derived strategy. A heartbeat that comes too early leaves just its RTT behind, as a
 * reference for spotting a spike in the next one. A step first brings loss, report and key-frame
 * interval up to date, then calls UpdateEstimate, which reads them as members. Decisions go back
 * through the notify methods to the listener, and are dropped once it is gone.
 */
#include "qumo/src/Qos/QumoQosStragy.h"

#include <algorithm>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

// The first heartbeat is treated as if the last step were this long ago, so
// that a second heartbeat 438 ms later already starts one.
constexpr int64_t kFirstCallOffsetMs = 437;
// A new RTT more than this above an early sample is taken as a spike.
constexpr int64_t kRttSpikeMs = 150;
// The key-frame interval stays short this long after residual loss.
constexpr int64_t kShortGopHoldMs = 30000;

}  // namespace

QumoQosStragy::QumoQosStragy(std::weak_ptr<QumoQosListener> listener, uint32_t target_bitrate,
                             ZoResolutionProxy* proxy)
    : target_bitrate_(target_bitrate), resolution_proxy_(proxy), listener_(std::move(listener)) {}

QumoQosStragy::~QumoQosStragy() = default;

void QumoQosStragy::onNetworkStatus(uint32_t loss, int32_t residual_loss, int64_t rtt,
                                    int32_t expected, int64_t now,
                                    const QosNetworkReport& report) {
  if (last_update_ == -1) last_update_ = now - kFirstCallOffsetMs;
  if (rtt > 0) {
    // held_rtt_ is nonzero only if the previous heartbeat came too early for a step. With 60 held,
    // a new 240 is above 210 and 60 is used; a new 200 passes as it is.
    rtt_ = (held_rtt_ != 0 && held_rtt_ + kRttSpikeMs < rtt) ? held_rtt_ : rtt;
    prev_rtt_sample_ = rtt_sample_ != 0 ? rtt_sample_ : rtt;
    rtt_sample_ = rtt;
  }
  const uint32_t interval = getUpdateInterval(loss, residual_loss, rtt, expected, now);
  if (now - last_update_ < static_cast<int64_t>(interval)) {
    // Loss and report of this heartbeat are not kept.
    held_rtt_ = rtt;
    return;
  }
  held_rtt_ = 0;
  last_update_ = now;

  // Heavier smoothing the fewer packets the period carried.
  uint32_t l = loss_;
  const uint32_t x = loss;
  // With fewer than 11 packets the old value stands. An old loss of 8 and a new 20 give 11 for 50
  // packets, 14 for 120 and 20 for 150 or more.
  if (expected >= 11 && expected <= 99) {
    l = (3 * l + x) / 4;
  } else if (expected >= 100) {
    l = (x <= 25 && expected >= 150) ? x : (l + x) / 2;
  }
  // A sudden loss after a clean period counts in full, past the smoothing above.
  if (x >= 11 && prev_raw_loss_ == 0) l = x;
  // Two clean periods in a row clear the loss at once, even when too few packets came to smooth
  // it.
  if (x == 0 && prev_raw_loss_ == 0) l = 0;
  loss_ = l;

  const uint32_t old_resend = report_.video_resend_rate;
  report_ = report;
  // Each half is divided before adding, so the sum cannot overflow. An old rate of 0 has nothing
  // to average with and yields to the new one.
  report_.video_resend_rate =
      old_resend == 0 ? report.video_resend_rate : report.video_resend_rate / 2 + old_resend / 2;
  // The hook gets the report as it came, with the resend rate not averaged.
  onReportUpdated(report);
  prev_raw_loss_ = x;

  // The first step sets the tick even without loss, so a call begins with the short interval for
  // its first 30 seconds.
  if (residual_loss > 0 || last_residual_loss_tick_ == 0) last_residual_loss_tick_ = now;
  video_gop_ = (last_residual_loss_tick_ + kShortGopHoldMs < now) ? 4 : 2;

  UpdateEstimate(now);
}

// These defaults ignore their input, so a derived strategy overrides just what it uses.
void QumoQosStragy::muteLocalAudio(bool) {}
void QumoQosStragy::onMemberSizeChanged(uint32_t) {}
bool QumoQosStragy::onRpsChanged(bool) { return false; }
uint32_t QumoQosStragy::getScene() { return 0xFFFFFFFFu; }

void QumoQosStragy::setTargetBitrate(uint32_t bps) {
  ZOC_LOGI("Qos: setTargetBitrate  [%u]", bps);
  target_bitrate_ = bps;
}

void QumoQosStragy::setTargetResolution(uint32_t, uint32_t) {}
void QumoQosStragy::setTargetFps(uint32_t) {}
// The default state has tick 0, which selectQosStragy takes as no snapshot.
QosState QumoQosStragy::getQosState() { return QosState{}; }
void QumoQosStragy::restoreQosState(const QosState&) {}
void QumoQosStragy::setScene(uint32_t) {}
void QumoQosStragy::setStreamBitrates(const std::map<uint32_t, uint32_t>&) {}
void QumoQosStragy::setSmallStreamBitrate(uint32_t, uint32_t, uint32_t) {}
void QumoQosStragy::setVideoEncBitrate(uint32_t, uint32_t) {}
void QumoQosStragy::setEstimateMode(bool) {}
void QumoQosStragy::setAudioEncBitrate(uint32_t, uint32_t) {}
void QumoQosStragy::onReportUpdated(const QosNetworkReport&) {}

void QumoQosStragy::notifyVideoQos(uint32_t bitrate, uint32_t fec, uint32_t arq_max_bitrate,
                                   uint32_t fps, uint32_t rps_nearest_mode, uint32_t total,
                                   uint32_t stream_type) {
  if (bitrate == 0) return;
  auto listener = listener_.lock();
  if (!listener) return;
  VideoQosPara para;
  para.fps = static_cast<int32_t>(fps);
  // Whole kbps only: 983040 becomes 960, and less than 1024 becomes 0.
  para.bitrate = bitrate / 1024;
  para.fec = fec;
  para.arq_max_bitrate = arq_max_bitrate;
  para.rps_nearest_mode = rps_nearest_mode;
  para.total_bitrate = total / 1024;
  para.stream_type = static_cast<int32_t>(stream_type);
  if (resolution_proxy_) resolution_proxy_->getCurrentSize(&para.width, &para.height, true);
  para.video_gop = video_gop_;
  listener->onVideoQosChange(para);
}

void QumoQosStragy::notifyAudioQos(uint32_t enc_bitrate, uint32_t fec, uint32_t mode,
                                   uint32_t arq_max_bitrate, uint32_t frame_len) {
  auto listener = listener_.lock();
  if (!listener) return;
  AudioQosPara para{frame_len, enc_bitrate, fec, mode, arq_max_bitrate};
  listener->onAudioQosChange(para);
  // The status values are set only for a decision that reached the listener.
  SetStatusValue(15007, enc_bitrate);
  SetStatusValue(15008, fec);
}

void QumoQosStragy::notifyIdrFps(uint32_t fps) {
  if (auto listener = listener_.lock()) listener->onIdrFpsChanged(fps);
}

bool QumoQosStragy::LossStable(const SlidingWindow<uint8_t>& losses, size_t n) {
  if (n == 0 || losses.Count() < n) return false;
  double m = 0;
  double s = 0;
  losses.MeanAndDeviation(n, &m, &s);
  // The allowed scatter grows with the level: 1.2 points below a mean of 15, 1.6 at 20, and 4 from
  // 50 on.
  if (m < 15) return s < 1.2;
  if (m < 50) return s < 0.08 * m;
  return s < 4;
}

double QumoQosStragy::LossFraction(const SlidingWindow<uint8_t>& losses, size_t n) {
  // A short window is averaged over what it holds: losses of 10 and 30 give 40 / 200 = 0.2.
  const size_t k = std::min(n, losses.Count());
  if (k == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < k; ++i) sum += losses.Back(i);
  return sum / (static_cast<double>(k) * 100.0);
}

int32_t QumoQosStragy::RttAverage(const SlidingWindow<int32_t>& rtts, size_t n) {
  if (n == 0) n = rtts.Count();
  if (n == 0 || rtts.Count() < n) return 0;
  double m = 0;
  double s = 0;
  rtts.MeanAndDeviation(n, &m, &s);
  // Scatter counts as extra delay: a mean of 100 ms with a deviation of 20 gives 110, with 40 it
  // gives 130.
  if (s <= 12) return static_cast<int32_t>(m);
  if (s <= 25) return static_cast<int32_t>(m + 10);
  return static_cast<int32_t>(m + 30);
}

int32_t QumoQosStragy::RttBaseline(const SlidingWindow<int32_t>& low_rtts) {
  if (low_rtts.Count() < 5) return 2000;
  double m = 0;
  double s = 0;
  low_rtts.MeanAndDeviation(low_rtts.Count(), &m, &s);
  return static_cast<int32_t>(m);
}

}  // namespace zomirel
