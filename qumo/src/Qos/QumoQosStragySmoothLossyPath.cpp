// Protection on a path that loses packets on its own: the FEC level the
// loss gives, raised where losses come in runs, and the holds on the first
// steps that keep added parity inside what the path has carried.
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
namespace {

// A limit this far above what the sender sends has not held it back yet.
constexpr double kSmoothUnfoundLimitOver = 1.3;
// A frame's parity repairs as many losses as it has parity packets,
// wherever they fall, so a path that loses packets in runs (a radio fade, a
// full queue upstream) beats the level its loss rate gives: every run
// longer than a frame's parity costs a resend round trip. With the up
// path's losses this long in a row on average (independent loss of 30 %
// makes 1.4), over at least this many runs, the level is raised by
// kSmoothBurstLevelStep, to at most kSmoothBurstMaxLevel.
constexpr double kSmoothBurstRun = 2.0;
constexpr uint32_t kSmoothBurstMinRuns = 8;
constexpr int32_t kSmoothBurstLevelStep = 2;
constexpr int32_t kSmoothBurstMaxLevel = 3;

}  // namespace

void QumoQosStragySmooth::holdFirstStep() {
  // The first step on a lossy path adds parity for the loss: taken on top of
  // the start rate it would send far more than the path has yet carried.
  // It is held to what the sender sends now, parity and resends included.
  if (send_rate_.Count() != 1 || loss_ < kSmoothEarlyStepLoss || report_.send_bitrate == 0) return;
  network_limit_ = std::max(std::min(network_limit_, report_.send_bitrate), lowestLimit());
}

void QumoQosStragySmooth::holdParityRise(int32_t previous_level) {
  // A limit far above what the sender sends, with no congestion or decrease
  // in the call yet, was never found on this path: parity added for a loss
  // on top of the rate that runs now could send half as much again into a
  // link that already carries all it can. What rises comes out of the video
  // instead, held to what the path carried (what reached the server, less
  // the path's own loss); the limit grows from there as after any other step.
  const uint32_t send = report_.send_bitrate;
  if (fec_level_ <= previous_level || loss_ < kSmoothParityLoss || send == 0 || peak_link_ != 0 ||
      dec_count_ != 0 || network_limit_ <= send * kSmoothUnfoundLimitOver) {
    return;
  }
  const double carried = remb_ != 0 ? std::min<double>(sentFor(remb_), send) : send;
  network_limit_ = std::max(QumoQosStragySmoothTruncate<uint32_t>(carried), lowestLimit());
  ZOC_LOGI("Qos: dec network_limit:[%u] parity level rises to %d, send:[%u] remb:[%u]",
           network_limit_, fec_level_, send, remb_);
}

bool QumoQosStragySmooth::lossInRuns() const {
  uint64_t asked = 0;
  uint64_t runs = 0;
  for (const auto& [a, r] : ask_runs_.Values()) {
    asked += a;
    runs += r;
  }
  return runs >= kSmoothBurstMinRuns &&
         static_cast<double>(asked) >= kSmoothBurstRun * static_cast<double>(runs);
}

void QumoQosStragySmooth::updateFecLevel() {
  rps_mode_ = 0;
  int32_t l = fec_level_;
  const int32_t average = rttAverage(0);
  const bool hold = !limit_reached_ && rps_enabled_ && fps_ >= target_fps_;
  // A queue's RTT is the sender's own excess: protection does not grow
  // for it (the loss a congested step gives is already the path's own).
  auto bump = [&](int32_t ceiling, int32_t k) {
    if (!hold && !congested_ && l < ceiling && average >= k) l = std::min(l + 1, 8);
  };
  auto R2 = [&](uint32_t lo, uint32_t hi) { return R(2, lo, hi); };

  if (R2(44, 60) || (R2(44, 100) && l != 7 && l != 8)) {
    l = std::max(l, 6);
    if (AllAtLeast(2, 46)) l = 7;
    bump(7, 51);
  } else if (R2(35, 44) || (R2(35, 100) && l < 6)) {
    l = std::max(l, 5);
    if (AllAtLeast(2, 37)) l = 6;
    bump(6, 51);
  } else if (R2(27, 35) || (R2(27, 100) && l < 5)) {
    l = std::max(l, 4);
    if (AllAtLeast(2, 29)) l = 5;
    bump(5, 51);
  } else if (R2(21, 27) || (R2(21, 100) && l < 4)) {
    l = std::max(l, 3);
    if (AllAtLeast(2, 23)) l = 4;
    bump(4, 51);
  } else if (R2(15, 21) || (R2(15, 100) && l != 3)) {
    if (R2(15, 21)) {
      if ((l >= 4 && AllAtMost(4, 19)) || (l <= 2 && AllAtLeast(3, 17))) l = 3;
    } else if (l < 2) {
      l = 2;
    }
    bump(4, 51);
  } else if (R2(10, 15) || (R2(10, 100) && l != 2)) {
    if (R2(10, 20)) {
      if ((l >= 3 && AllAtMost(4, 15)) || (l <= 1 && AllAtLeast(3, 12))) l = 2;
    } else if (R2(10, 28)) {
      l = l == 4 ? 3 : 2;
    }
    bump(3, 51);
  } else if (R2(5, 10) || (R2(5, 100) && l != 1)) {
    if (R2(5, 10)) {
      if ((l >= 2 && AllAtMost(4, 9)) || (l == 0 && AllAtLeast(3, 6))) l = 1;
    } else if (R2(5, 20)) {
      if (l >= 3) {
        l = 2;
      } else if (l == 0) {
        l = 1;
      }
    }
    bump(2, 81);
  } else if (R2(0, 5)) {
    if (AllAtMost(5, 2) && rps_enabled_) {
      if (AllAtMost(10, 0) || average <= 49) {
        l = 0;
        rps_mode_ = 3;
      } else if (limit_reached_) {
        l = 1;
        rps_mode_ = 3;
      }
    } else if (l != 0) {
      if (AllAtMost(2, 3)) {
        l = 0;
      } else if (l >= 2) {
        l = 1;
      }
    }
    if (l == 0) {
      const bool quiet = R(10, 0, 0) && (average < 150 || high_rtt_mode_);
      if ((limit_reached_ && average > 79 && !quiet) ||
          ((!rps_enabled_ || lossFraction(5) > 0) && average >= 151)) {
        l = 1;
      }
    }
  } else if (send_rate_.Count() <= 2 && loss_ >= 5) {
    // A loss seen in the first steps sets a level at once.
    if (loss_ >= 26) {
      l = 4;
    } else if (loss_ >= 20) {
      l = 3;
    } else if (loss_ >= 13) {
      l = 2;
    } else {
      l = 1;
    }
  }
  if (lossInRuns()) {
    // The loss of one heartbeat swings far around the path's own there (a
    // run more or less): two quiet ones do not clear the parity while the
    // path's loss over many stays above the threshold.
    if (l == 0 && random_loss_ >= kSmoothParityLoss) l = 1;
    if (l > 0) l = std::max(l, std::min(l + kSmoothBurstLevelStep, kSmoothBurstMaxLevel));
  }
  fec_level_ = l;

  if (scene_ == 1) {
    if (rps_enabled_ && rps_mode_ == 0) rps_mode_ = 1;
  } else if (scene_ == 2 && rps_enabled_) {
    const bool at_target = fps_ == target_fps_ && limit_reached_;
    const bool a = R(3, 0, 30) && at_target;
    const bool b = R(3, 0, 5) && at_target;
    if ((a && (b || average < 60)) || (!a && b)) {
      rps_mode_ = 3;
    } else if (a) {
      rps_mode_ = 2;
    } else {
      rps_mode_ = 1;
    }
  }
}

}  // namespace zomirel
