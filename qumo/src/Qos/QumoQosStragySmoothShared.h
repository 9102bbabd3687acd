// What the smooth strategy's source files share: the limits and thresholds
// more than one of its rules reads, and two small helpers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "qumo/src/Qos/SlidingWindow.h"

namespace zomirel {

constexpr uint32_t kQumoQosStragySmoothMinStep = 30720;
constexpr uint32_t kLimitHeadroom = 512000;
constexpr uint32_t kMutedAudioBitrate = 4096;
constexpr uint32_t kMutedAudioBudget = 22528;
constexpr uint32_t kFloorMargin = 40960;
constexpr uint32_t kUnreachableLimit = 819200;
// A heartbeat this much slower than the path's own RTT waited in a queue.
// One such heartbeat may have sat behind a key frame; two in a row, or one
// with loss or a receive shortfall beside it, mean the queue stands.
constexpr int32_t kSmoothCongestionQueueMs = 80;
// The server receiving less than this share of what the path's random loss
// leaves of the send rate.
constexpr double kSmoothCongestionShortfall = 0.9;
// Loss above the path's random loss by this much came from the queue.
constexpr uint32_t kSmoothCongestionExcessLoss = 5;
// A path's own loss from which the video keeps its parity below its floor.
constexpr uint32_t kSmoothParityLoss = 5;
// A path's own loss from which the call's first heartbeat with figures
// runs the first step at once. The call starts at its configured rate with
// no parity, and the resends for such a loss go on top of it: where the
// link has no room for them a queue builds until the first step, and the
// next heartbeats may be lost with the packets. Below it resends alone keep
// the frames whole and on time until the usual interval has passed.
constexpr uint32_t kSmoothEarlyStepLoss = 5;
// Under congestion resends get at most this share of the cut limit.
constexpr double kSmoothCongestionResendShare = 0.25;
// The room core's heartbeat period: on a path whose own round trip is long
// against it, the latest heartbeats are still on their way at a tick.
constexpr int64_t kSmoothHeartbeatPeriodMs = 500;

template <typename T>
T QumoQosStragySmoothTruncate(double v) {
  return v <= 0 ? T{} : static_cast<T>(v);
}

inline int32_t QumoQosStragySmoothLowest(const SlidingWindow<int32_t>& w) {
  return w.Empty() ? 0 : *std::min_element(w.Values().begin(), w.Values().end());
}

}  // namespace zomirel
