// From the network limit to the decisions: the retransmission budget, the
// audio decision, the video budget shared by the configured streams, the
// frame rate and the small stream.
#include "qumo/src/Qos/QumoQosStragySmooth.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Qos/QumoQosStragySmoothShared.h"

namespace zomirel {

void QumoQosStragySmooth::updateArqBudget() {
  const uint32_t last = set_history_.Newest();
  const int32_t average = rttAverage(0);
  if (average >= 401 && video_short_) {
    arq_budget_ = last / 5;
  } else if (R(2, 50, 100)) {
    arq_budget_ = QumoQosStragySmoothTruncate<uint32_t>(last * 1.5);
  } else if (R(2, 40, 100)) {
    arq_budget_ = last;
  } else if (R(2, 20, 100) || rttAverage(2) < 100 || rtt_ <= 99) {
    arq_budget_ = QumoQosStragySmoothTruncate<uint32_t>(last / 1.5);
  } else if (R(2, 5, 20)) {
    arq_budget_ = last / 2;
  } else if (rtt_ >= 301) {
    arq_budget_ = last / 6;
  } else {
    arq_budget_ = last / 4;
  }
  if (video_short_ && average >= 101) arq_budget_ = QumoQosStragySmoothTruncate<uint32_t>(arq_budget_ / 1.5);
  if (congested_) {
    // Resends of what the queue dropped join the same queue.
    arq_budget_ = std::min(arq_budget_, QumoQosStragySmoothTruncate<uint32_t>(
                                            network_limit_ * kSmoothCongestionResendShare));
  }
}

uint32_t QumoQosStragySmooth::audioSendEstimate(uint32_t b, uint32_t fec, uint32_t frame_len) {
  const double x = b;
  if (frame_len == 40) {
    switch (fec) {
      case 0: return b + 20480;
      case 25: return QumoQosStragySmoothTruncate<uint32_t>(1.25 * x + 25600);
      case 50: return QumoQosStragySmoothTruncate<uint32_t>(1.5 * x + 32768);
      case 75: return QumoQosStragySmoothTruncate<uint32_t>(1.75 * x + 37888);
      case 100: return QumoQosStragySmoothTruncate<uint32_t>(2 * x + 43008);
      case 150: return QumoQosStragySmoothTruncate<uint32_t>(2.5 * x + 53248);
      case 200: return QumoQosStragySmoothTruncate<uint32_t>(3 * x + 63488);
      case 300: return QumoQosStragySmoothTruncate<uint32_t>(4 * x + 83968);
      default: return 0;
    }
  }
  if (frame_len == 20) {
    if (fec == 0) return b + 36864;
    if (fec == 25) return QumoQosStragySmoothTruncate<uint32_t>(1.25 * x + 49152);
  }
  return 0;
}

void QumoQosStragySmooth::audioDecision() {
  if (audio_muted_) {
    notifyAudioQos(kMutedAudioBitrate, 0, 4, 0, 40);
    audio_budget_ = kMutedAudioBudget;
    return;
  }
  const int32_t a = rttAverage(0);
  const uint32_t l = send_rate_.Count() < 4 ? loss_ : lossMean(3);
  const size_t n = std::min<size_t>(send_rate_.Count(), 3);
  uint32_t br = audio_min_;
  if (audio_min_ == 0) return;
  audio_budget_ = 0;
  uint32_t f = 0;
  uint32_t frame = 40;
  const uint32_t short_frame = audio_max_ > 32767 ? 20 : 40;
  if (video_capped_ && !video_short_) {
    br = audio_max_;
    if (a < 150 && R(5, 0, 0)) {
      f = 0;
      frame = short_frame;
    } else if (l <= 7 && AllAtMost(n, 10)) {
      f = 25;
      frame = short_frame;
      if (audio_max_ >= 98304) {
        br = audio_min_;
        frame = 40;
      }
    } else {
      if (l > 45) {
        f = 300;
      } else if (l < 14 && AllAtMost(n, 16)) {
        f = 50;
      } else if (l < 20 && AllAtMost(n, 22)) {
        f = 75;
      } else if (l < 26 && AllAtMost(n, 28)) {
        f = 100;
      } else if (l < 36 && AllAtMost(n, 38)) {
        f = 150;
      } else if (AllAtMost(n, 48)) {
        f = 200;
      } else {
        f = 300;
      }
      frame = 40;
      if (audio_max_ >= 98304) br = audio_min_;
    }
  } else {
    br = audio_min_;
    size_t w = 10;
    uint32_t e = 0;
    if (network_limit_ < target_bitrate_ &&
        network_limit_ < high_bitrate_ + reserve(false)) {
      w = scene_ == 2 ? 5 : 10;
      e = scene_ == 2 ? 2 : 0;
    }
    if (R(w, 0, 0)) {
      f = 0;
    } else if (l <= 9 && AllAtMost(n, 12 + e)) {
      f = 25;
    } else if (l > 49) {
      f = 300;
    } else if (l < 15 && AllAtMost(n, 18 + e)) {
      f = 50;
    } else if (l < 25 && AllAtMost(n, 28 + e)) {
      f = 75;
    } else if (l < 30 && AllAtMost(n, 33 + e)) {
      f = 100;
    } else if (l < 40 && AllAtMost(n, 43 + e)) {
      f = 150;
    } else if (AllAtMost(n, 53 + e)) {
      f = 200;
    } else {
      f = 300;
    }
    frame = 40;
    if (scene_ == 2 && video_short_ && f >= 26) {
      f -= f >= 200 ? 100 : (f >= 150 ? 50 : 25);
    }
  }

  const uint32_t est = audioSendEstimate(br, f, frame);
  audio_budget_ = std::max(est, report_.audio_media_rate + report_.audio_fec_rate);
  uint32_t q = 0;
  uint32_t budget = audio_budget_;
  if (a <= 399 && l >= 41) {
    q = br;
    budget += br / 2;
  } else if (a <= 399 && l >= 31) {
    q = QumoQosStragySmoothTruncate<uint32_t>(br / 1.25);
    budget += QumoQosStragySmoothTruncate<uint32_t>(br / 2.5);
  } else if (a < 400 && l >= 11 && l < 21) {
    q = br / 2;
    budget += br / 4;
  } else if (a > 399 || l < 21) {
    q = QumoQosStragySmoothTruncate<uint32_t>(br / 2.5);
    budget += br / 5;
  } else {
    q = QumoQosStragySmoothTruncate<uint32_t>(br / 1.5);
    budget += br / 3;
  }
  audio_budget_ = budget;

  if (br != audio_max_ && report_.video_bitrate != 0) {
    notifyAudioQos(br, f, 4, q, frame);
  } else if (l > 50) {
    audio_budget_ += QumoQosStragySmoothTruncate<uint32_t>(2.5 * q);
    notifyAudioQos(br, f, 4, 5 * q, frame);
  } else {
    audio_budget_ += q;
    notifyAudioQos(br, f, 4, 2 * q, frame);
  }
}

void QumoQosStragySmooth::audioOnlyDecision() {
  if (audio_muted_) {
    notifyAudioQos(kMutedAudioBitrate, 0, 4, 0, 40);
    audio_budget_ = kMutedAudioBudget;
    return;
  }
  const int32_t a = rttAverage(0);
  const uint32_t m = lossMean(3);
  const uint32_t br = audio_max_;
  const bool early = send_rate_.Count() < 3;
  const uint32_t short_frame = audio_max_ > 32767 ? 20 : 40;
  uint32_t f = 0;
  uint32_t frame = 40;
  if (early) {
    f = 100;
  } else if (a < 150 && m == 0) {
    frame = short_frame;
  } else if (m < 5) {
    f = 25;
    frame = short_frame;
  } else if (m < 10) {
    f = 50;
  } else if (m < 15) {
    f = 75;
  } else if (m < 20) {
    f = 100;
  } else if (m < 25) {
    f = 150;
  } else {
    f = (a <= 200 && m >= 35) ? 300 : 200;
  }
  if ((early || a > 149 || m != 0) && audio_max_ > 98303) frame = 40;
  const uint32_t est = audioSendEstimate(br, f, frame);
  audio_budget_ = std::max(est, report_.audio_media_rate + report_.audio_fec_rate);
  uint32_t q = 0;
  if (m > 50) {
    q = 5 * br;
    audio_budget_ += QumoQosStragySmoothTruncate<uint32_t>(2.5 * br);
  } else {
    q = 2 * br;
    audio_budget_ += br;
  }
  notifyAudioQos(br, f, 4, q, frame);
}

uint32_t QumoQosStragySmooth::reserve(bool send_small) {
  const uint32_t sb = set_history_.Newest() < base_bitrate_ ? small_cap_ : small_bitrate_;
  const uint32_t f = fec(fec_level_);
  const uint32_t total = (f + 100) * sb / 100;
  if (sb != 0 && send_small) notifyVideoQos(sb, f, (f + 100) * sb / 800, 15, 0, total, 3);
  uint32_t r = QumoQosStragySmoothTruncate<uint32_t>(1.2 * total);
  if (!R(5, 0, 0) && AtLeast(send_rate_, 5, network_limit_ - step_)) {
    r += std::max(report_.encrypt_bitrate, 30720u) +
         std::max(report_.video_resend_rate, arq_budget_ / 2) + audio_budget_;
  } else {
    r += std::max(report_.encrypt_bitrate, 10240u) + report_.video_resend_rate + audio_budget_;
  }
  return r;
}

uint32_t QumoQosStragySmooth::videoBudget() {
  const double lf = lossFraction(2);
  const uint32_t res = reserve(true);
  const uint32_t avail = std::max(res + 20480, network_limit_) - res;
  const double d = lf > 0.3 ? 1.25 : 1.5;
  return QumoQosStragySmoothTruncate<uint32_t>(avail / (1 - lf / d));
}

uint32_t QumoQosStragySmooth::videoBitrate(uint32_t budget) {
  const uint32_t target = target_bitrate_;
  uint32_t cap = target;
  fps_cap_ = static_cast<uint32_t>(target_fps_);
  const uint32_t def = resolution_proxy_ ? resolution_proxy_->getDefaultBitrate() : 0;
  const uint32_t tfps = static_cast<uint32_t>(target_fps_);
  if (R(5, 40, 100)) {
    cap = std::min(target, QumoQosStragySmoothTruncate<uint32_t>(def / 1.5));
    fps_cap_ = std::min(tfps, 10u);
  } else if (R(5, 25, 100)) {
    cap = std::min(target, QumoQosStragySmoothTruncate<uint32_t>(def / 1.2));
    fps_cap_ = std::min(tfps, 12u);
  } else if (R(5, 15, 100)) {
    cap = std::min(target, def);
    fps_cap_ = std::min(tfps, 15u);
  }
  auto gain = [&](int32_t level) { return static_cast<float>(fec(level)) * 1.05f + 100.0f; };
  float g = gain(fec_level_);
  video_capped_ = static_cast<float>(budget) >= static_cast<float>(target) * g / 100 * 1.1f;
  const float v = std::min(static_cast<float>(budget), static_cast<float>(cap) * g / 100 * 1.1f);
  uint32_t floor =
      enc_min_bitrate_ != 0 ? enc_min_bitrate_ : QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.6);
  const float s = v * 0.94f * 100;
  uint32_t media = QumoQosStragySmoothTruncate<uint32_t>(s / g);
  const uint32_t last = set_history_.Newest();
  if (R(5, 0, 0) && fec_level_ > 0 && !(last > high_bitrate_ && !video_short_)) {
    --fec_level_;
    media = QumoQosStragySmoothTruncate<uint32_t>(s / gain(fec_level_));
  }
  video_short_ = media < floor;
  if (scene_ == 2 && random_loss_ >= kSmoothParityLoss) {
    // On a path that loses packets on its own every loss parity leaves
    // costs a round trip or more to repair: the media gives way down to the
    // other scenes' floor before the protection does.
    floor = std::min(floor, QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.5));
  }
  // A cut for unanswered heartbeats leaves the parity of the path's own
  // loss where it was: the frames sent until the next reply need it most.
  if (scene_ == 2 && fec_level_ > 0 && media < floor && !silenced_) {
    // The media rate keeps its floor; protection gives way first.
    while (media < floor && fec_level_ > 0) {
      --fec_level_;
      media = QumoQosStragySmoothTruncate<uint32_t>(s / gain(fec_level_));
    }
    if (media > floor) {
      arq_budget_ += media - floor;
      media = floor;
    }
  }
  uint32_t m = bitrate_cap_ != 0 ? std::min(media, bitrate_cap_) : media;
  m = std::min(std::max(m, floor), target);
  if (report_.video_bitrate > m && last != 0 && last < m) m = last;
  set_history_.Add(m);
  return m;
}

void QumoQosStragySmooth::streamDecisions(uint32_t m) {
  if (stream_sum_ == 0) stream_sum_ = 1;
  const uint32_t f = fec(fec_level_);
  const uint32_t fps = std::min(static_cast<uint32_t>(fps_), fps_cap_);
  for (const auto& [type, kbps] : stream_bitrates_) {
    const double share = static_cast<double>(kbps) / stream_sum_;
    notifyVideoQos(QumoQosStragySmoothTruncate<uint32_t>(m * share), f, QumoQosStragySmoothTruncate<uint32_t>(arq_budget_ * share), fps,
                   rps_mode_, QumoQosStragySmoothTruncate<uint32_t>(share * ((f + 100.0) * m / 100)), type);
  }
}

void QumoQosStragySmooth::updateFps(int64_t now) {
  const int32_t t = target_fps_;
  if ((scene_ == 1 && t < 9) || (scene_ == 2 && t < 6)) return;
  const uint32_t last = set_history_.Newest();
  const double high = high_bitrate_;
  bool rising = fps_ < t && set_history_.Count() >= 4;
  for (size_t i = 0; rising && i < 4; ++i) rising = set_history_.Back(i) >= high * 1.25;
  int32_t next = fps_;
  if (rising) {
    next = t;
  } else if (last > high_bitrate_ && fps_ == t) {
    return;
  } else if (last > 0.8 * high) {
    next = std::min(scene_ == 1 ? 12 : 10, t);
  } else {
    const double limit = std::min(enc_min_bitrate_ * 1.5, high * 0.7);
    next = std::min(last > limit ? (scene_ == 1 ? 10 : 8) : (scene_ == 1 ? 8 : 5), t);
  }
  if (next != fps_) {
    fps_ = next;
    last_fps_tick_ = now;
  }
}

void QumoQosStragySmooth::updateHeadroom() {
  uint8_t flag = 0;
  if (!(report_.video_bitrate <= set_history_.Newest() &&
        report_.send_bitrate <= network_limit_)) {
    flag = rtt_ < baseline() + 100 ? 1 : 0;
  }
  headroom_.Add(flag);
}

}  // namespace zomirel
