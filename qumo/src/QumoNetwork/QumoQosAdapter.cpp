/*
 * Relays the room core's calls to the QumoQos held as a member and bounds measured inputs on the
 * way. Configuration calls such as the target bitrate go through as given, while loss, round-trip
 * and rate figures and the two strategy values first pass QosInputBounded. The adapter keeps no
 * state beyond that controller, so the order of calls matters only as far as QumoQos makes it
 * matter.
 */
#include "qumo/src/QumoNetwork/QumoQosAdapter.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

// `value` cut to `bound`; a cut is logged under `what`.
uint32_t QosInputBounded(uint32_t value, uint32_t bound, const char* what) {
  // The bound itself passes without a log: a loss of 100 stays 100, while 101 comes back as 100
  // with one warning. There is no lower bound, so 0 goes through.
  if (value <= bound) return value;
  ZOC_LOGW("QumoNetwork: qos input %s %u out of range, cut to %u", what, value, bound);
  return bound;
}

}  // namespace

QumoQosAdapter::QumoQosAdapter(const QumoQosSetup& setup)
    : qos_(setup.listener, setup.scene, setup.width, setup.height) {}

void QumoQosAdapter::SetStatusId(const std::string& id) { qos_.SetStatusId(id); }

void QumoQosAdapter::setEstimateMode(bool pure_audio) { qos_.setEstimateMode(pure_audio); }

void QumoQosAdapter::setTargetFps(uint32_t fps) { qos_.setTargetFps(fps); }

void QumoQosAdapter::setTargetBitrate(uint32_t bps) { qos_.setTargetBitrate(bps); }

void QumoQosAdapter::setAudioEncBitrate(uint32_t min_bps, uint32_t max_bps) {
  qos_.setAudioEncBitrate(min_bps, max_bps);
}

void QumoQosAdapter::onMemberSizeChanged(uint32_t count) { qos_.onMemberSizeChanged(count); }

void QumoQosAdapter::muteLocalAudio(bool mute) { qos_.muteLocalAudio(mute); }

void QumoQosAdapter::selectQosStragy(uint32_t scene) { qos_.selectQosStragy(scene); }

void QumoQosAdapter::setTargetResolution(uint32_t width, uint32_t height) {
  qos_.setTargetResolution(width, height);
}

void QumoQosAdapter::setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) {
  qos_.setStreamBitrates(kbps_by_type);
}

void QumoQosAdapter::setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) {
  qos_.setSmallStreamBitrate(bps, width, height);
}

void QumoQosAdapter::onRpsChanged(bool enabled) { qos_.onRpsChanged(enabled); }

void QumoQosAdapter::SetStrategyValue9(uint32_t value) {
  qos_.SetStrategyValue9(QosInputBounded(value, kMaxRateBps, "receive estimate"));
}

void QumoQosAdapter::SetStrategyValue10(uint32_t value) {
  qos_.SetStrategyValue10(QosInputBounded(value, kMaxRateBps, "bitrate cap"));
}

// Figures are matched by position alone, and since all twelve are uint32_t the compiler would not
// notice a swapped index. An encode fps of 300 comes out as 240; the record is still filled and
// used, not rejected.
QosNetworkReport QumoQosAdapter::ToReport(const std::array<uint32_t, 12>& figures) {
  QosNetworkReport r;
  r.encode_fps = QosInputBounded(figures[0], kMaxFps, "encode fps");
  // The one figure copied without a bound, so a reader of the record gets whatever arrived.
  r.reserved = figures[1];
  r.video_bitrate = QosInputBounded(figures[2], kMaxRateBps, "video bitrate");
  r.audio_bitrate = QosInputBounded(figures[3], kMaxRateBps, "audio bitrate");
  r.video_media_rate = QosInputBounded(figures[4], kMaxRateBps, "video media rate");
  r.video_fec_rate = QosInputBounded(figures[5], kMaxRateBps, "video fec rate");
  r.video_resend_rate = QosInputBounded(figures[6], kMaxRateBps, "video resend rate");
  r.audio_media_rate = QosInputBounded(figures[7], kMaxRateBps, "audio media rate");
  r.audio_fec_rate = QosInputBounded(figures[8], kMaxRateBps, "audio fec rate");
  r.audio_resend_rate = QosInputBounded(figures[9], kMaxRateBps, "audio resend rate");
  r.send_bitrate = QosInputBounded(figures[10], kMaxRateBps, "send bitrate");
  r.encrypt_bitrate = QosInputBounded(figures[11], kMaxRateBps, "encrypted send bitrate");
  return r;
}

void QumoQosAdapter::onNetworkStatus(uint32_t loss, uint32_t big_loss, uint32_t rtt,
                                     uint32_t expected, uint64_t time_ms,
                                     const std::array<uint32_t, 12>& figures) {
  // The cut comes before the cast: kMaxExpectedPackets is the largest int32_t, so 0x80000000
  // arrives as 0x7FFFFFFF and not as a negative count. `time_ms` is cast without a bound.
  qos_.onNetworkStatus(QosInputBounded(loss, kMaxLossPercent, "loss"),
                       static_cast<int32_t>(QosInputBounded(big_loss, kMaxLossPercent, "big-stream loss")),
                       static_cast<int64_t>(QosInputBounded(rtt, kMaxRttMs, "rtt")),
                       static_cast<int32_t>(QosInputBounded(expected, kMaxExpectedPackets, "expected")),
                       static_cast<int64_t>(time_ms), ToReport(figures));
}

void QumoQosAdapter::onIdleRtt(uint32_t rtt_ms) {
  // A zero round trip counts as no measurement here and does not reach the controller, whereas
  // onNetworkStatus passes a zero on.
  if (rtt_ms == 0) return;
  qos_.onIdleRtt(static_cast<int64_t>(QosInputBounded(rtt_ms, kMaxRttMs, "idle rtt")));
}

void QumoQosAdapter::onHeartBeatsUnanswered(uint32_t count) {
  qos_.onHeartBeatsUnanswered(count);
}

void QumoQosAdapter::onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs,
                                  uint32_t send_bps) {
  // Only the rate is bounded; the three counts are handed over as they came.
  qos_.onUpLinkAsks(sent, asked, runs, QosInputBounded(send_bps, kMaxRateBps, "send bitrate"));
}

}  // namespace zomirel
