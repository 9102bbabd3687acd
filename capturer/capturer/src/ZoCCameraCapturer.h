// The camera capturer: one per local stream of the capture-and-encode module.
// It picks the device, maps the module's resolution code to a session preset,
// holds the frame rate, checks permission, and turns every captured buffer
// into a ZoSVFrame with the encode size, a centred crop of the encode aspect,
// the rotation codes and the mirror flags. Events go to the notify delegate;
// the measured capture rate is filed under status key 1001.
//
// Buffers arrive on "com.zoc.captureDelegateQueue" and are processed on
// "com.zoc.capturequeue", so the delegate runs on the processing queue; the
// frame holds its buffer for the call. Session changes run under the
// capturer's own recursive lock from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "basic/module/ZoCModule.h"
#include "basic/util/zog_platform_util.h"
#include "capturer/capturer/src/ZoCCapturer.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/capture/CameraDevice.h"
#include "platform/capture/CameraSession.h"

namespace zomirel {

class ZoCCameraCapturer : public ZoCModule, public ZoCCapturer, public std::enable_shared_from_this<ZoCCameraCapturer> {
 public:
  using Device = std::shared_ptr<platform::capture::CameraDevice>;

  static std::shared_ptr<ZoCCameraCapturer> Create();
  ~ZoCCameraCapturer() override;

  void start() override;
  void stop() override;
  bool isRunning() const;

  // Switches to `device` (null: no camera); nothing when it is the current one.
  void setSelectedCamera(const Device& device);
  Device inputCamera() const;
  // Toggles front and back; true when changed.
  bool rotateCamera();
  void setFront(bool front);
  bool front() const { return front_; }
  // The default device, whatever the position: V4L2 knows no front or back.
  static Device cameraWithPosition(int64_t position);

  // Codes 0..7 (see the table in the source); false for a code without a
  // preset or a preset the camera refuses. The code is recorded either way.
  bool setResolution(int64_t code);
  bool setSessionPreset(const std::string& preset);
  void adjustPresetForDeviceIfNeeded(const Device& device);
  int64_t resolution() const;
  void setFrameRate(int32_t fps);
  int32_t frameRate() const;
  bool supportsVideoFrameRate(int64_t fps) const;

  // Frame-shaping settings: stored on the processing queue, between frames.
  void setVideoSize(ZoSize size);
  void setHomeOrientation(int64_t orientation);
  void setRotation(int64_t rotation);
  void setMirror(bool mirror);
  void setCameraPreviewOrientation(int64_t orientation);
  void setEnableGSensor(bool enable);

  void setOutputRotation(int32_t rotation) { outputRotation_ = rotation; }
  void setStreamType(int32_t type) { streamType_ = type; }
  void setRenderMirrorMode(int64_t mode) { renderMirrorMode_ = mode; }
  int64_t renderMirrorMode() const { return renderMirrorMode_; }
  void setPosition(int64_t position) { position_ = position; }
  int64_t position() const { return position_; }
  void setDelegate(std::weak_ptr<ZoICameraCapturerDelegate> delegate);
  std::shared_ptr<ZoINotifyDelegate> notifyDelegate() const override;
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;

  // No camera here has a torch, a focus point or a zoom.
  bool setFlashEnable(bool enable);
  void resetInterestPoint(ZoRect point, bool monitor_subject_area_change);
  void setFocusPosition(ZoRect /*point*/) {}
  void setFaceDetect(bool /*enable*/) {}
  // Kept for the pinch rule; desktop cameras have no optical zoom to drive.
  void setZoomScale(double scale) { zoomScale_ = scale; }
  double zoomScale() const { return zoomScale_; }
  bool isCameraZoomSupported() const { return false; }
  bool isCameraAutoFocusFaceModeSupported() const { return false; }
  bool isCameraFocusPositionInPreviewSupported() const { return false; }
  static bool isCameraTorchSupported() { return false; }
  static bool isFrontFacingCameraPresent();
  static bool isBackFacingCameraPresent();

  // Calls `completion` with the device's authorisation status (3 authorised,
  // 1 or 2 refused).
  static void requestAccessForMediaType(const Device& device, const std::function<void(int64_t status)>& completion);

  void runZoCSynchronouslyOnCameraProcessingQueue(const std::function<void()>& block);
  void runZoCAsynchronouslyOnCameraProcessingQueue(std::function<void()> block);
  const std::shared_ptr<platform::DispatchQueue>& cameraProcessingQueue() const { return cameraProcessingQueue_; }
  void sendNotifyEvent(int32_t code);

  // The frame the capturer builds for a buffer, with the current settings.
  ZoSVFrame genVFrame(platform::SampleBuffer* buffer);

 private:
  ZoCCameraCapturer();
  void init();
  void initCameraCapture();
  void startRunningCapture();
  void processSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& buffer);
  void handleDeviceWasDisconnected(const platform::Notification& notification);
  void setFrameRateLocked(int32_t fps);
  void publishRate(double rate);
  void setInputCamera(Device device);

  mutable std::recursive_mutex lock_;

  // Touched on the processing queue.
  uint64_t captureFrameCount_ = 0;
  ZoCaptureRateWindow rate_;
  double presetWidth_ = 0;
  double presetHeight_ = 0;
  std::atomic<bool> front_{true};
  std::atomic<int64_t> resolution_{0};
  std::atomic<int64_t> angelAdjustion_{0};
  bool mirror_ = false;
  bool enableGSensor_ = false;
  std::atomic<int32_t> frameRate_{0};
  std::atomic<int32_t> outputRotation_{-1};
  std::atomic<int32_t> streamType_{0};
  std::atomic<double> zoomScale_{1.0};
  int64_t cameraPreviewOrientation_ = 0;
  int64_t homeOrientation_ = 1;
  int64_t rotation_ = 0;
  std::atomic<int64_t> renderMirrorMode_{0};
  std::atomic<int64_t> position_{2};
  ZoSize videoSize_;
  ZoThrottleBlock captureLogger_;
  ZoThrottleBlock zeroSizeLogger_;

  // Buffers handed to the processing queue and not yet processed.
  static constexpr int kMaxPendingFrames = 3;
  // Shared with the queued frames: the frame that lets go of this capturer's
  // last holder (its module) still counts itself out after it is gone.
  const std::shared_ptr<std::atomic<int>> pendingFrames_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<platform::DispatchQueue> cameraProcessingQueue_;
  std::shared_ptr<platform::DispatchQueue> cameraDelegateQueue_;
  // Written under lock_ as well; read alone by the device-loss observer,
  // which runs on a stream's thread that a session change under lock_ may
  // be waiting to join.
  mutable std::mutex camera_mutex_;
  Device inputCamera_;
  std::shared_ptr<platform::capture::CameraSession> captureSession_;
  platform::NotificationCenter::Token disconnectObserver_ = 0;

  mutable std::mutex delegate_mutex_;
  std::weak_ptr<ZoICameraCapturerDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;
};

}  // namespace zomirel
