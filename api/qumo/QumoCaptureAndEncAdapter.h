// The capture-and-encode module as the engine sees it: the engine's narrow
// interface over the real module of api/common.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/qumo/QumoEngineServices.h"

namespace zomirel::api {

// Only declared here: a shared pointer member and a returned reference to it need no complete
// type, so code that includes this header does not pull in the module's own. Code that calls
// through module() must include the module's header itself.
class ZoCCaptureAndEnc;

// Apart from the constructor and module(), every method here is an override. A signature changed
// in ZoICaptureAndEnc therefore fails to build here until it is changed to match, and a pure
// virtual method added there leaves this class abstract until it is declared here too.
class QumoCaptureAndEncAdapter : public ZoICaptureAndEnc {
 public:
  // Explicit, so that a bare module pointer never turns into an adapter unasked, for instance when
  // passed to a function that takes an adapter.
  explicit QumoCaptureAndEncAdapter(std::shared_ptr<ZoCCaptureAndEnc> module);

  // The module for the Parts that drive it beyond the engine's life cycle.
  const std::shared_ptr<ZoCCaptureAndEnc>& module() const { return module_; }

  int32_t streamType() const override;
  void setID(const std::string& id) override;
  // A weak pointer does not keep the delegate alive: its owner must hold a strong one for as long
  // as it wants to be called. The same goes for setDelegate, setCustomPreprocessDelegate and the
  // control given to beautyManagerWithControl.
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;
  void detachDelegates() override;
  // The token has no type on purpose of its signature: a shared pointer to void still destroys the
  // object it was made from correctly, so any shared object can serve, and only its lifetime
  // counts.
  void holdUntilEnd(std::shared_ptr<void> token) override;
  void startPush() override;
  bool isPushing() const override;
  void stop() override;
  void stopCustomCapture() override;
  bool isRPSSupported() const override;

  void setStreamType(int32_t type) override;
  void setIsAnnexB(bool annexB) override;
  void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) override;
  void setAudioFormat(int32_t format) override;
  void lockOutput(bool lock) override;
  void setEnableRPS(bool enable) override;
  // Units travel in the parameter names alone, since the types are plain integers: kbps here,
  // seconds in setVideoEncodeGop and setPauseTime. A caller that mixes them up still compiles.
  void setVideoBitrate(int64_t kbps) override;
  void setVideoFPS(int32_t fps) override;
  void setVideoEncodeGop(int64_t seconds) override;
  void setOutputRotation(int64_t rotation) override;
  void setRotation(int64_t rotation) override;
  void setRealtimeMode(bool realtime) override;
  void setVideoResolution(int64_t code) override;
  void setVideoSize(ZoSize size) override;
  ZoSize videoSize() const override;
  void setEnableFpsLimit(bool enable) override;
  void setRcMethod(int32_t method) override;
  void enableSmallVideo(bool enable, ZoSize size, int64_t bitrate, int64_t fps) override;
  void startVideoCapture() override;
  void stopVideoCapture() override;
  void setEnableMirror(bool mirror) override;
  void startAudioRecord() override;
  void stopAudioRecord() override;
  void setEnableMute(bool mute) override;
  bool enableMute() const override;
  void setVideoMuted(bool muted) override;
  void setPauseImage(std::shared_ptr<platform::Image> image) override;
  void setPauseFPS(int64_t fps) override;
  void setEnableBlackStreamNal(bool enable) override;
  bool isBlackStreamAvailable() const override;
  void restartIDR(int32_t streamType) override;
  void setEnableEosMode(bool enable) override;
  void setEnableFaceDetect(bool enable) override;
  void setEnableTouchFocus(bool enable) override;
  void setRenderMode(int64_t mode) override;
  void setPauseTime(int64_t seconds) override;
  void setPreprocessInCustomMode(bool enable) override;
  void setEnableGSensor(bool enable) override;
  void addRenderView(const std::shared_ptr<platform::View>& view) override;
  void removeRenderView(const std::shared_ptr<platform::View>& view) override;
  void setLocalMirrorMode(int64_t mode) override;
  // Device manager: the camera in use and the device tests.
  std::shared_ptr<platform::capture::CameraDevice> currentCamera() const override;
  void setCurrentCamera(std::shared_ptr<platform::capture::CameraDevice> device) override;
  void startVideoTest() override;
  void stopVideoTest() override;
  void startAudioCaptureTest() override;
  void stopAudioCaptureTest() override;

  // Beauty, watermark, snapshots and the background state.
  std::shared_ptr<ZoBeautyManager> beautyManagerWithControl(
      std::weak_ptr<ZoBeautyManagerTraitControl> control) override;
  void setWatermarkNormalization(ZoRect rect) override;
  void setWatermark(std::shared_ptr<platform::Image> image) override;
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override;
  void notifyAppStateInBackground(bool background) override;

  // Application frames and the JSON commands' capture settings.
  int32_t startCustomCapture() override;
  void sendVideoFrame(const ZoSVFrame& frame) override;
  void setEnableCustomAudioCapture(bool enable) override;
  void setEnableCustomProcess(bool enable) override;
  void setAudioSampleRate(int32_t rate) override;
  void setEnableSoftAEC(bool enable) override;
  void setEnableSoftANS(bool enable) override;
  void setEnableSoftAGC(bool enable) override;
  void setCameraPreviewOrientation(int64_t orientation) override;

  // Custom rendering and pre-processing.
  void setCustomPreprocessDelegate(std::weak_ptr<ZoICustomPreprocessDelegate> delegate) override;
  void setCustomPreprocessFormat(int64_t format) override;
  void setCustomRenderFormat(int64_t format) override;
  std::shared_ptr<platform::PixelBuffer> createPixelBufferForEncodeFromBGRABuffer(
      const std::shared_ptr<platform::PixelBuffer>& bgra) override;

 private:
  // Shared with whoever passed it in and with any copy taken through module(), so the module can
  // outlive this adapter. module() hands out a reference to this very member: copy the pointer to
  // keep it beyond the adapter's life.
  std::shared_ptr<ZoCCaptureAndEnc> module_;
};

}  // namespace zomirel::api
