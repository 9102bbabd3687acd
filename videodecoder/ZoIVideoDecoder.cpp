/*
 * Passes each answer of a concrete decoder to a weakly held delegate and, when it carries no
 * error, its pts to the jitter buffer sink found for the current user and stream type. Events take
 * a second path to the notify delegate, and decode failures are counted and recorded at a limited
 * rate. One mutex guards both delegates, the user id and the cached sink. It is released before a
 * delegate is called, so a delegate may call the setters here. The failure count and its last
 * report time are outside that lock and rely on calls from one thread.
 */
#include "videodecoder/ZoIVideoDecoder.h"

#include "basic/jitterbuffer/ZoIVideoJitterBufferSink.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

constexpr int32_t kDecoderKindEvent = 4005;
constexpr int kFirstAnswerQuality = 40029;

}  // namespace

void ZoIVideoDecoder::setDelegate(std::weak_ptr<ZoIVideoDecoderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void ZoIVideoDecoder::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifyDelegate_ = std::move(delegate);
}

void ZoIVideoDecoder::setUsrID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cached sink was looked up for the old id, so a changed id drops it and the next answer
  // queries again. Setting the same id keeps it.
  if (id != usrID_) videoJitterBufferSink_.reset();
  usrID_ = id;
}

std::string ZoIVideoDecoder::usrID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usrID_;
}

std::shared_ptr<void> ZoIVideoDecoder::JitterBufferSink() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two steps can fail here: the weak handle may have expired, or its Lock() may give null.
    // Either way the code goes on to a new query.
    if (auto handle = videoJitterBufferSink_.lock()) {
      if (auto sink = handle->Lock()) return sink;
    }
    id = usrID_;
  }
  if (id.empty()) return nullptr;
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  // The query runs with mutex_ released, on the copied id, so the setters do not wait for it.
  if (!SinkManager::GetInstance().QuerySink(SINK_VIDEO_JITTERBUFFER, id, static_cast<uint64_t>(streamType.load()),
                                            &found, &extra)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  videoJitterBufferSink_ = found;
  auto handle = found.lock();
  return handle ? handle->Lock() : nullptr;
}

void ZoIVideoDecoder::onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t frameType,
                                    uint64_t frameIndex, uint64_t pts, uint64_t dts, uint8_t rotation,
                                    uint64_t errorCode) {
  uint64_t expected = 0;
  const uint64_t now = zof_gettickcount();
  // Only the answer that finds 0 here reports, even if several arrive at once. At tick 5000 the
  // stamp goes from 0 to 5000; an answer at 5033 finds 5000 and skips the block. start and stop
  // set it back to 0.
  if (decodeFirstFrameTS.compare_exchange_strong(expected, now)) {
    ZOC_LOGI("[FirstFramePath][Video][Decoder] ZoIVideoDecoder: decode first frame success.");
    const std::string id = usrID();
    if (!id.empty()) {
      ZoCKeyPointReportProxy::setRemoteQuality(id.c_str(), kFirstAnswerQuality, now,
                                               static_cast<unsigned>(streamType.load()));
    }
  }
  std::shared_ptr<ZoIVideoDecoderDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The locked pointer keeps the delegate alive for the whole call, even if its owner lets go
    // meanwhile.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->onDecodeFrame(sample, frameType, frameIndex, pts, dts, rotation, errorCode);
  if (errorCode != 0) return;
  if (std::shared_ptr<void> sink = JitterBufferSink()) {
    // A void pointer carries no type, so the cast holds only if the sink was registered as a
    // ZoIVideoJitterBufferSink. The pts keeps its low 32 bits: 0x100000005 arrives as 5.
    std::static_pointer_cast<ZoIVideoJitterBufferSink>(sink)->SetVideoPlayTimestamp(static_cast<uint32_t>(pts));
  }
}

ZoEventParams ZoIVideoDecoder::EventParams(int32_t code, bool hevc) {
  const char* message = nullptr;
  int64_t param1 = 0;
  switch (code) {
    case kZoEvtDecoderBacklog:
      message = "Number of decoder buffered frames>40";
      break;
    case kZoEvtHardwareDecoding:
      message = hevc ? "Start H265 hardware encoder" : "Enables hardware decoding";
      param1 = 1;
      break;
    case kZoEvtSoftwareDecoding:
      message = "Enables software decoding";
      param1 = 2;
      break;
    case kZoEvtDecodeFailed:
      message = "Decoding failed";
      break;
    case kZoEvtHardwareDecodeStartFailed:
      message = "Failed to enable hardware decoding";
      break;
    case kZoEvtSoftwareDecodeStartFailed:
      message = "Failed to enable software decoding";
      break;
    case kZoEvtHevcDecodeStartFailed:
      message = "H265 hardware decoder start failed";
      break;
    // An unlisted code keeps the null message and gets no EVT_PARAM1.
    default:
      break;
  }
  ZoEventParams params = MakeEventParams(code, message);
  if (param1 != 0) params["EVT_PARAM1"] = param1;
  return params;
}

void ZoIVideoDecoder::sendNotifyEvent(int32_t code) {
  std::shared_ptr<ZoINotifyDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = notifyDelegate_.lock();
  }
  if (!delegate) return;
  // The recorder gets 1 for hardware and 0 for software, while EVT_PARAM1 for the delegate is 1
  // and 2. Without a delegate neither is sent.
  if (code == kZoEvtHardwareDecoding || code == kZoEvtSoftwareDecoding) {
    ZoCEventRecorderProxy::addEventMsg(usrID().c_str(), kDecoderKindEvent, code == kZoEvtHardwareDecoding ? 1 : 0,
                                       0xFFFFFFFFu, "", streamType.load());
  }
  delegate->onNotifyEvent(code, EventParams(code, isHEVC.load()));
}

void ZoIVideoDecoder::RecordDecodeFailure(uint32_t param1) {
  ++decodeFailCount_;
  const uint64_t now = zof_gettickcount();
  // Failures at ticks 10000, 11000, 12000 and 13001 after a long quiet time give two records: one
  // at 10000 with count 1, and one at 13001 with count 3, since 3001 is no longer below the limit.
  // Failures inside the interval wait for a later failure to carry them; no timer sends them.
  if (now - lastDecodeFailReportTime_ < kFailureRecordIntervalMs) return;
  ZoCEventRecorderProxy::addEventMsg(kFailureRecordUser, kFailureRecordEvent, param1, decodeFailCount_, "", 0);
  lastDecodeFailReportTime_ = now;
  decodeFailCount_ = 0;
}

}  // namespace zomirel
