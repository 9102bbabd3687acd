// The base of every video encoder: the delegate plumbing, default results for
// what an encoder does not implement, and the numbered events it reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "basic/module/ZoCModule.h"
#include "platform/video/SampleBuffer.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoSNALPacket.h"
#include "videoencoder/ZoSVideoEncoderParam.h"

namespace zomirel {

class ZoIVideoEncoder;

// Results shared by the encoders.
enum ZoVideoEncoderResult : int32_t {
  kZoVideoEncodeOK = 0,
  kZoVideoEncodeNotImplemented = 10000002,
  kZoVideoEncodeBadParameter = 10000003,
  kZoVideoEncodeSessionFailed = 10000004,
  kZoVideoEncodeSubmitFailed = 10000005,
  kZoVideoEncodeNotStarted = 10000006,
  kZoVideoEncodeNoAttachments = 10000007,
  kZoVideoEncodeSessionInvalid = 10000009,  // an event: the owner restarts the encoder
};

// Events.
enum ZoVideoEncoderEvent : int32_t {
  kZoEvtHardwareEncoding = 1027,
  kZoEvtSoftwareEncoding = 1028,
  kZoEvtHardwareStartFailed = 1103,
  kZoEvtSoftwareStartFailed = 1109,
  kZoEvtEncodeFailed = -1303,
};

// Encoded frames leave the encoders here, on the encoder's own thread.
class ZoIVideoEncoderDelegate {
 public:
  virtual ~ZoIVideoEncoderDelegate() = default;
  // Once per frame (error 0) and once per failure with an empty packet.
  virtual void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) = 0;
  virtual void onEncodeFinished(uint32_t /*streamType*/, uint64_t /*gopIndex*/, uint64_t /*rpsFrameIndex*/) {}
  virtual void encodeFinished(ZoIVideoEncoder* /*encoder*/) {}
};

class ZoIVideoEncoder : public ZoCModule, public std::enable_shared_from_this<ZoIVideoEncoder> {
 public:
  ZoIVideoEncoder() = default;
  ~ZoIVideoEncoder() override = default;

  void setDelegate(std::weak_ptr<ZoIVideoEncoderDelegate> delegate);
  std::shared_ptr<ZoIVideoEncoderDelegate> delegate() const;
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);
  std::shared_ptr<ZoINotifyDelegate> notifyDelegate() const;

  virtual int32_t startWith(const ZoSVideoEncoderParam* /*param*/) { return kZoVideoEncodeNotImplemented; }
  virtual int32_t stop() { return kZoVideoEncodeNotImplemented; }
  virtual int32_t pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& /*sampleBuffer*/, uint64_t /*timestamp*/) {
    return kZoVideoEncodeNotImplemented;
  }
  // Whether finishPushSampleBuffer means anything to this encoder.
  virtual bool answersFinishPushSampleBuffer() const { return false; }
  virtual void finishPushSampleBuffer() {}

  virtual void setBitrate(int64_t kbps) { bitrate_ = kbps; }
  virtual void setBitrateFromQos(int64_t /*kbps*/, int64_t /*totalKbps*/) {}
  virtual void setEncodeIdrFpsFromQos(int32_t /*fps*/) {}
  virtual void setEncodeFps(int32_t /*fps*/) {}
  virtual void setRPSRefBitmap(uint64_t /*frameIndex*/, uint64_t /*bitmap*/, uint64_t /*recvTimestamp*/) {}
  virtual void restartIDR() {}
  // How many frames in a row may refer to unacknowledged pictures (0: none).
  virtual void enableNearestRPS(int32_t /*nearestMode*/) {}

  virtual int64_t realBitrate() const { return bitrate_; }
  virtual int64_t realFPS() const { return 0; }
  virtual int64_t encodeFrameCount() const { return 0; }
  virtual int64_t encodeGop() const { return 0; }

  // The dictionary an event carries: "EVT_MSG" by the code, "EVT_TIME" and
  // "EVT_UTC_TIME" (UTC ms), and "EVT_PARAM1" for 1027 and 1028.
  static ZoEventParams EventParams(int32_t code);
  // The online line every encoder writes when it starts: its address, its
  // type ("hardware", "software", ...) and the parameters it starts with.
  static void LogStartLine(const void* encoder, const char* type, const ZoSVideoEncoderParam& param);
  // Names in the encoders' start lines.
  static const char* RateControlName(int32_t rateControl) {
    return rateControl == 1 ? "CBR" : rateControl == 2 ? "VBR" : "unknown";
  }
  static const char* ProfileName(int32_t profile) {
    return profile == 1 ? "Baseline" : profile == 2 ? "Main" : profile == 3 ? "High" : "unknown";
  }
  void sendNotifyEvent(int32_t code);

 protected:
  std::atomic<int64_t> bitrate_{0};

 private:
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<ZoIVideoEncoderDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notify_delegate_;
};

}  // namespace zomirel
