// The encoder facade the capture and screen modules hold: it owns one encoder
// of a selectable type and forwards every call to it, so an owner switches
// between hardware and software encoding without rebuilding its own state.
//
// Types: 1 the hardware encoder, 2 the software encoder and 3 the two-pass
// encoder (built in; 3 only where the platform encodes in passes). A registered maker
// stands in for the built-in encoder of its type. A type with no encoder
// leaves the facade without one: forwards then answer 0 or nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "videoencoder/ZoCHWTwoPassVideoEncoder.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel {

class ZoCVideoEncoder {
 public:
  using Maker = std::function<std::shared_ptr<ZoIVideoEncoder>()>;

  static std::shared_ptr<ZoCVideoEncoder> encoder(int32_t type);
  // 1 and 2 YES, 3 the multi-pass probe, anything else NO.
  static bool hasEncoder(int32_t type);
  // Probed once per process: a session of 720 x 1280 must list multi-pass
  // storage among its properties.
  static bool supportMultipassEncoding();
  // Installs the maker of an encoder type; a null maker removes it. Type 1
  // cannot be replaced.
  static void RegisterEncoderType(int32_t type, Maker maker);

  explicit ZoCVideoEncoder(int32_t type);
  ~ZoCVideoEncoder();
  ZoCVideoEncoder(const ZoCVideoEncoder&) = delete;
  ZoCVideoEncoder& operator=(const ZoCVideoEncoder&) = delete;

  void createEncoderWithType(int32_t type);
  void setEncoderType(int32_t type);
  int32_t encoderType() const;
  std::shared_ptr<ZoIVideoEncoder> videoEncoder() const;
  bool isRunning() const;

  int32_t startWith(const ZoSVideoEncoderParam* param);
  int32_t stop();
  int32_t pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp);
  void finishPushSampleBuffer();
  // Reaches only a two-pass encoder.
  void setFirstPassEncodeFinished(ZoCHWTwoPassVideoEncoder::FirstPassEncodeFinished block);

  void setDelegate(std::weak_ptr<ZoIVideoEncoderDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);
  void setID(const std::string& id);
  void setBitrate(int64_t kbps);
  void setBitrateFromQos(int64_t kbps, int64_t totalKbps);
  void setEncodeIdrFpsFromQos(int32_t fps);
  void setEncodeFps(int32_t fps);
  void setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp);
  void restartIDR();
  void enableNearestRPS(int32_t nearestMode);

  int64_t realBitrate() const;
  int64_t realFPS() const;
  int64_t encodeFrameCount() const;
  int64_t realGop() const;

 private:
  mutable std::mutex mutex_;
  bool isRunning_ = false;
  int32_t encoderType_ = 0;
  std::shared_ptr<ZoIVideoEncoder> videoEncoder_;
};

}  // namespace zomirel
