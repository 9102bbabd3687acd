// The base of the concrete video decoders: their shared properties, the
// answer for each decoded or failed frame (to the delegate, and the decoded
// pts to the stream's jitter buffer), and the numbered events they report.
// A decoder runs on its facade's decode queue; `cacheFrameCount` and the
// first-answer stamp are also touched from the jitter buffer's thread, so
// they are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "basic/module/sink/ZoCSinkManager.h"
#include "platform/video/SampleBuffer.h"
#include "videodecoder/ZoSFrame.h"
#include "videoencoder/ZoINotifyDelegate.h"

namespace zomirel {

enum ZoVideoDecoderResult : int32_t {
  kZoVideoDecodeOK = 0,
  kZoVideoDecodeCannotStart = 10010001,
  kZoVideoDecodeNotProvided = 10010002,
  kZoVideoDecodeNothing = 10010003,
  kZoVideoDecodeNoDecoder = 10010004,
  kZoVideoDecodeFailed = 10010005,
  kZoVideoDecodeSessionInvalid = 10010006,
  kZoVideoDecodeMalfunction = 10010007,
};

enum ZoVideoDecoderEvent : int32_t {
  kZoEvtDecoderBacklog = 2020,
  kZoEvtHardwareDecoding = 2021,
  kZoEvtSoftwareDecoding = 2022,
  kZoEvtDecodeFailed = 2101,
  kZoEvtHardwareDecodeStartFailed = 2106,
  kZoEvtSoftwareDecodeStartFailed = 2109,
  kZoEvtHevcDecodeStartFailed = -2304,
};

// Decoded pictures (or failures, with a null sample) leave the decoders here.
class ZoIVideoDecoderDelegate {
 public:
  virtual ~ZoIVideoDecoderDelegate() = default;
  virtual void onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t frameType,
                             uint64_t frameIndex, uint64_t pts, uint64_t dts, uint8_t rotation,
                             uint64_t errorCode) = 0;
};

class ZoIVideoDecoder {
 public:
  // Output formats.
  static constexpr int32_t kOutI420 = 0;
  static constexpr int32_t kOutNV12 = 3;
  // Where decode failures are recorded: no user of the room.
  static constexpr const char* kFailureRecordUser = "18446744073709551615";
  static constexpr int32_t kFailureRecordEvent = 4013;
  static constexpr uint64_t kFailureRecordIntervalMs = 3001;

  ZoIVideoDecoder() = default;
  virtual ~ZoIVideoDecoder() = default;
  ZoIVideoDecoder(const ZoIVideoDecoder&) = delete;
  ZoIVideoDecoder& operator=(const ZoIVideoDecoder&) = delete;

  virtual int32_t start(bool /*isHEVC*/) {
    decodeFirstFrameTS = 0;
    return kZoVideoDecodeNotProvided;
  }
  virtual int32_t stop() {
    decodeFirstFrameTS = 0;
    return kZoVideoDecodeNotProvided;
  }
  virtual int32_t pushNal(const std::shared_ptr<ZoSFrame>& /*frame*/) { return kZoVideoDecodeNotProvided; }

  // Every answer of a concrete decoder comes through here. The first one
  // (error answers too) stamps `decodeFirstFrameTS` and reports that tick as
  // the stream's first decode (remote quality 40029), when it happens.
  void onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t frameType, uint64_t frameIndex,
                     uint64_t pts, uint64_t dts, uint8_t rotation, uint64_t errorCode);
  void sendNotifyEvent(int32_t code);
  // The dictionary of an event: "EVT_MSG", "EVT_TIME", "EVT_UTC_TIME", and
  // "EVT_PARAM1" for 2021 and 2022.
  static ZoEventParams EventParams(int32_t code, bool hevc);

  void setDelegate(std::weak_ptr<ZoIVideoDecoderDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);
  void setUsrID(const std::string& id);
  std::string usrID() const;

  std::atomic<bool> needSortFrame{true};
  std::atomic<bool> isHEVC{false};
  std::atomic<int32_t> streamType{0};
  std::atomic<int32_t> outFormat{0};
  std::atomic<int64_t> cacheFrameCount{0};
  std::atomic<uint64_t> decodeFirstFrameTS{0};

 protected:
  // Counts a failure and, at most once per 3001 ms, records event 4013 with
  // the failures since the last record; `param1` 1 hardware, 0 software.
  void RecordDecodeFailure(uint32_t param1);
  uint32_t decodeFailCount_ = 0;
  uint64_t lastDecodeFailReportTime_ = 0;

 private:
  std::shared_ptr<void> JitterBufferSink();

  mutable std::mutex mutex_;
  std::weak_ptr<ZoIVideoDecoderDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;
  std::string usrID_;
  std::weak_ptr<SinkManager::ISink> videoJitterBufferSink_;
};

}  // namespace zomirel
