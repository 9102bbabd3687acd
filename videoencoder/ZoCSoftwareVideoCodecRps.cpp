// Reference-picture selection of the software codec: numbering frames for
// the receiver's acknowledgements, handing the acknowledged ones to x264, and
// the IDR / I / P encode modes.
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "videoencoder/ZoCSoftwareVideoCodec.h"

namespace zomirel {

namespace {

constexpr int32_t kRpsStatusState = 13006;
constexpr int32_t kRpsStatusAckLag = 13015;
constexpr uint32_t kAckLagSamples = 11;
constexpr uint64_t kSlowAckMs = 1001;

const char* EncodeModeName(int32_t mode) {
  switch (mode) {
    case ZoCSoftwareVideoCodec::kModeIdr:
      return "IDR";
    case ZoCSoftwareVideoCodec::kModeI:
      return "I";
    case ZoCSoftwareVideoCodec::kModeP:
      return "P";
    default:
      return "None";
  }
}

}  // namespace

// Acknowledgements wait in queueB_ until this hook runs them, so their tasks execute on the
// encoder thread rather than on the thread that delivered the acknowledgement.
void ZoCSoftwareVideoCodec::PreEncodeCallback(void* context) {
  static_cast<ZoCSoftwareVideoCodec*>(context)->queueB_.runPending();
}

// States other than 0 and 1 leave the long-term flag and the encode mode as they are.
void ZoCSoftwareVideoCodec::EncodeEventCallback(void* context, int state) {
  auto* codec = static_cast<ZoCSoftwareVideoCodec*>(context);
  if (state == 1) {
    codec->setLongTermRefFrame(true);
  } else if (state == 0) {
    codec->setLongTermRefFrame(false);
  }
}

// Under the encoder lock.
void ZoCSoftwareVideoCodec::rpsReset() {
  // Clearing the flag matters as much as the mode: setLongTermRefFrame ignores a repeated value,
  // so a flag left true would swallow the next state 1 event and P mode would not be entered.
  ZOC_LOGI("RPSs[I]:reset");
  encodeMode_ = kModeIdr;
  longTermFlag_ = false;
  lastEncodedFrameIndex_ = 0;
}

// Moves the unwrapper's reference point to this index, so the 16-bit number of a later
// acknowledgement is resolved relative to it.
void ZoCSoftwareVideoCodec::recordRpsNumber(uint64_t frameIndex) {
  std::lock_guard<std::mutex> lock(rps_mutex_);
  unwrapper_.last_unwrapped = frameIndex;
  unwrapper_.last_value = frameIndex % unwrapper_.period;
  unwrapper_.has_last = true;
}

void ZoCSoftwareVideoCodec::OnRpsAck(uint32_t gopIndex, uint8_t gopFrameIndex, uint16_t bitmap, uint64_t timeMs) {
  // The GOP index fills the high byte: GOP 3, frame 5 gives 3 * 256 + 5 = 773. GOP 256 wraps to 0
  // here, which is why the number needs unwrapping.
  const uint32_t number = ((gopIndex << 8) | gopFrameIndex) & 0xFFFF;
  uint64_t ackIndex;
  {
    std::lock_guard<std::mutex> lock(rps_mutex_);
    ackIndex = unwrapper_.Unwrap(number);
  }
  // 0 is the unwrapper's answer to a number it refused (and logged).
  if (ackIndex == 0) return;
  setRPSRefBitmap(static_cast<uint32_t>(ackIndex), bitmap, timeMs);
}

// Returns -1 when the acknowledged index lies beyond frameIndex_, otherwise 0, even if every id
// was already known.
int32_t ZoCSoftwareVideoCodec::setRPSRefBitmap(uint32_t ackIndex, uint32_t bitmap, uint64_t /*recvTimestamp*/) {
  const uint32_t next = frameIndex_.load();
  if (ackIndex > next) {
    ZOC_LOGE("RPS[E] push: ack error:Current encoded frame number[%u], ack frame number[%u]", next, ackIndex);
    return -1;
  }
  std::lock_guard<std::mutex> lock(rps_mutex_);
  for (uint32_t i = 0; i < 16; ++i) {
    // Bit 15 stands for ackIndex itself and each lower bit for one frame earlier: ackIndex 100
    // with bitmap 0xA000 (bits 15 and 13) acknowledges 100 and 98.
    if ((bitmap & (1u << (15 - i))) == 0) continue;
    // Bits before the first frame name no frame.
    if (i > ackIndex) break;
    const uint32_t id = ackIndex - i;
    // Bitmaps of successive acknowledgements can overlap, so an id still held in the set is not
    // queued again.
    if (!ackedIds_.insert(id).second) continue;
    if (queueB_.stopped()) continue;
    // Two steps: the outer task does the bookkeeping during pre-encode, then posts the x264 call
    // as a task of its own, which rechecks encoder_ because it may be gone by then.
    queueB_.post([this, id] {
      setFrameIndexAck(id);
      post([this, id] {
        if (!encoder_) return;
        x264_encoder_set_ref_frame_id(encoder_, static_cast<int>(id));
        lastAckedId_ = id;
      });
    });
  }
  while (ackedIds_.size() >= kMaxAcknowledgedIds) ackedIds_.erase(ackedIds_.begin());
  return 0;
}

size_t ZoCSoftwareVideoCodec::acknowledgedIdCount() const {
  std::lock_guard<std::mutex> lock(rps_mutex_);
  return ackedIds_.size();
}

// Encoder thread, inside x264's pre-encode step.
void ZoCSoftwareVideoCodec::setFrameIndexAck(uint32_t id) {
  // An acknowledgement shows the receiver is answering, so IDR mode gives way to I; P follows only
  // from x264's state 1 event.
  if (encodeMode_.load() == kModeIdr && !longTermFlag_) post([this] { setEncodeMode(kModeI); });
  const uint64_t now = zof_gettickcount();
  // Tick 0 means no acknowledgement so far; seeding it with the current time makes the first gap
  // 0, so no slow warning is logged for it.
  if (lastAckTick_ == 0) {
    lastAckTick_ = now;
    lastAckIndex_ = id;
  }
  if (now - lastAckTick_ >= kSlowAckMs) {
    ZOC_LOGW(
        "RPS[W] push: rps ack recv too slowly\xEF\xBC\x81 lastRecvTime=%llu, curTime=%llu, lastAckFrameIndex=%u, "
        "curAckFrameIndex=%u",
        static_cast<unsigned long long>(lastAckTick_), static_cast<unsigned long long>(now), lastAckIndex_, id);
  }
  lastAckTick_ = now;
  lastAckIndex_ = id;
  ++lagCount_;
  // Lag is counted in frames: with frame 120 last encoded, an acknowledgement of 100 adds 20.
  lagSum_ += static_cast<uint32_t>(lastEncodedFrameIndex_) - id;
  // Publishes the whole-number mean of 11 samples, then starts afresh: a sum of 115 is published
  // as 10.
  if (lagCount_ >= kAckLagSamples) {
    publishInt(kRpsStatusAckLag, lagSum_ / lagCount_);
    lagSum_ = 0;
    lagCount_ = 0;
  }
}

// Encoder thread, x264's event callback.
void ZoCSoftwareVideoCodec::setLongTermRefFrame(bool flag) {
  if (flag == longTermFlag_) return;
  longTermFlag_ = flag;
  ZOC_LOGI("RPS[I] push: setLongTermRefFrame: %d", flag ? 1 : 0);
  const int32_t mode = flag ? kModeP : kModeIdr;
  // Posted because x264 is still inside its callback here, while setEncodeMode reconfigures the
  // encoder.
  post([this, mode] { setEncodeMode(mode); });
}

// Encoder thread, a task of queue A.
void ZoCSoftwareVideoCodec::setEncodeMode(int32_t mode) {
  if (mode != encodeMode_.load()) {
    ZOC_LOGI("RPS[I] push: setEncodeMode: %s", EncodeModeName(mode));
    encodeMode_ = mode;
  }
  if (!encoder_) {
    ZOC_LOGE("setEncodeMode encoder is null!");
    return;
  }
  if (mode != kModeP && mode != kModeIdr) return;
  const uint32_t fps = mode == kModeP ? normalFps_ : keyFrameModeFps_;
  x264Param_.i_fps_num = fps;
  x264Param_.i_fps_den = 1;
  currentFps_ = fps;
  x264_encoder_reconfig(encoder_, &x264Param_);
}

// Encoder thread, for every frame handed to a network sink.
void ZoCSoftwareVideoCodec::checkAndUpdateEncodeStatus(uint64_t frameIndex, uint64_t refIndex) {
  // The indices are unsigned, so a reference above the frame index would wrap to a huge distance;
  // the second test rejects that case.
  if (frameIndex - refIndex >= kLongDistanceFrames && frameIndex >= refIndex && encodeMode_.load() != kModeIdr) {
    ZOC_LOGW("RPS[W] push: encoded frame with a long term reference. frameIndex=%lld, refIndex=%lld",
             static_cast<long long>(frameIndex), static_cast<long long>(refIndex));
    post([this] { setEncodeMode(kModeIdr); });
  }
  lastEncodedFrameIndex_ = frameIndex;
}

void ZoCSoftwareVideoCodec::OnRequestIFrame() {
  const uint64_t now = zof_gettickcount();
  const uint64_t gop = gopSeconds_.load();
  const uint64_t lastIdr = lastIdrTick_.load();
  // With a 4 s GOP and the last IDR at tick 10000, requests from 11001 to 12999 are granted.
  // Shorter GOPs than 3 s leave no such window; with RPS enabled, a request passes regardless.
  const bool granted = gop >= 3 && now > lastIdr + 1000 && now < lastIdr + gop * 1000 - 1000;
  if (!granted && !enableRPS_.load()) return;
  ZOC_LOGE("RPS[I] push: requestIFrame");
  requestedFrameMode_ = kModeIdr;
  restartIDR();
}

void ZoCSoftwareVideoCodec::restartIDR() {
  ZOC_LOGI("RPS[I] push: restartIDR");
  post([this] { setEncodeMode(kModeIdr); });
}

void ZoCSoftwareVideoCodec::setLongTermLength(int32_t slots, int32_t interval) {
  post([this, slots, interval] {
    if (!encoder_) return;
    // x264 logs why it refuses; -1 also answers a request for what it holds.
    const int result = x264_encoder_set_long_term_length(encoder_, slots, interval);
    ZOC_LOGI("RPS[I] push: setLongTermLength: slots %d interval %d result %d", static_cast<int>(slots),
             static_cast<int>(interval), result);
  });
}

void ZoCSoftwareVideoCodec::enableNearestRPS(uint32_t n) {
  post([this, n] {
    if (n != nearestMode_.load()) ZOC_LOGI("set Nearest Mode [%d]", static_cast<int>(n));
    nearestMode_ = n;
    const bool rps = enableRPS_.load();
    // Publishes 0 with RPS off, 1 with RPS on and n 0, 2 with RPS on and any other n, using the
    // RPS setting at the time the task runs.
    publishInt(kRpsStatusState, rps ? (n != 0 ? 2 : 1) : 0);
  });
}

}  // namespace zomirel
