// The push pipeline of a screen share: one display, or one window with
// others composed in, captured by one of four capturers chosen from the
// source and the window lists, run through the module's own pre-processor,
// shown in a local preview and encoded by its own encoder facade. Every
// encoded frame leaves through the delegate's onScreenCaptureEncNAL, as the
// main stream (2, continuing the camera's GOP numbering) or the sub stream.
//
// While sharing, a timer on the main queue follows the shared area: it keeps
// a highlight border around it and, for a window source with the cursor on,
// draws the pointer into an overlay the pre-processor lays over the picture.
//
// Threads: settings are queued in call order on "com.kestrin.screenCapturer",
// which is also every capturer's work queue, so frames arrive there. The
// pre-processor calls back on the video-processing queue (preview and the
// encode step); encoded frames come on the encoder's thread; preview, border
// and overlay work runs on the main queue. Flags and scalars are atomic,
// objects are read under `mutex_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/common/ZoCCaptureAndEncDelegates.h"
#include "api/common/ZoCSnapshotManager.h"
#include "basic/module/ZoCModule.h"
#include "basic/util/zog_platform_util.h"
#include "beauty/beauty/ZoIVideoPreprocessorDelegateEx.h"
#include "capturer/capturer/src/ZoCCapturer.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/View.h"
#include "platform/image/Image.h"
#include "renderer/ZoMirelRenderer/ZoIRenderViewDelegate.h"
#include "videoencoder/ZoCVideoEncoder.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoIVideoEncoder.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {
class ZoCRenderView;
class ZoCScreenCapturerBase;
class ZoCVideoPreprocessorEx;
}  // namespace zomirel

namespace zomirel::api {

class ZoCBorderWindow;

class ZoCScreenAndEnc : public ZoCModule,
                        public ZoIMediaCapturerDelegate,
                        public ZoIVideoPreprocessorDelegateEx,
                        public ZoIVideoEncoderDelegate,
                        public ZoIRenderViewDelegate,
                        public ZoINotifyDelegate,
                        public std::enable_shared_from_this<ZoCScreenAndEnc> {
 public:
  static constexpr const char* kQueueLabel = "com.kestrin.screenCapturer";
  // Sources.
  static constexpr int64_t kSourceDisplay = 1;
  static constexpr int64_t kSourceWindows = 2;
  // Capturer kinds.
  static constexpr int64_t kCapturerNone = 0;
  static constexpr int64_t kCapturerDisplay = 1;
  static constexpr int64_t kCapturerFilteredDisplay = 2;
  static constexpr int64_t kCapturerWindow = 3;
  static constexpr int64_t kCapturerIncludedWindows = 4;
  // Why a share stopped, paused or resumed.
  static constexpr int32_t kReasonCaller = 0;
  static constexpr int32_t kReasonCapturer = 1;
  static constexpr int32_t kHardwareEncoder = 1;
  static constexpr int32_t kSoftwareEncoder = 2;
  static constexpr int32_t kMainStream = 2;
  // Snapshot source answered from the preview view: never here.
  static constexpr uint32_t kSnapshotFromView = 1;
  // The encoder event that moves the module to the software encoder.
  static constexpr int32_t kEventHardwareEncoderFailed = 3;
  // Events and reports are recorded under the local user.
  static constexpr const char* kLocalUserId = "18446744073709551615";
  // The tracking timer's period.
  static constexpr int64_t kTrackingIntervalMs = 100;
  // Margin of the border around a shared window, in points.
  static constexpr double kBorderMargin = 5;

  static std::shared_ptr<ZoCScreenAndEnc> init();
  ~ZoCScreenAndEnc() override;
  ZoCScreenAndEnc(const ZoCScreenAndEnc&) = delete;
  ZoCScreenAndEnc& operator=(const ZoCScreenAndEnc&) = delete;
  // Held until this module has ended, its members included. Set once, before
  // the module is used.
  void setLifetimeToken(std::shared_ptr<void> token) { lifetimeToken_ = std::move(token); }

  // ---- lifecycle (queued)
  void startVideoCapture();
  void stopVideoCapture();
  void pauseCapture();
  void resumeCapture();
  void stopAll();

  // ---- source and capture settings (queued unless said otherwise)
  void setVideoInputSource(int64_t source);
  void setDisplayID(int64_t id);
  void setCropRect(ZoRect rect);
  void setCapturesCursor(bool captures);
  void setCapturesMouseClicks(bool captures);
  void setStreamType(int32_t type);
  void setVideoFPS(int32_t fps);
  void setVideoSize(ZoSize size);
  void addExcludedWindow(int64_t id);
  void removeExcludedWindow(int64_t id);
  void removeAllExcludedWindows();
  void addIncludedShareWindow(int64_t id);
  void removeIncludedShareWindow(int64_t id);
  void removeAllIncludedShareWindows();
  // Plain store, read by the tracking timer.
  void setHighlight(bool highlight) { highlight_ = highlight; }
  // The overlay slot: an application watermark or the pointer overlay.
  void setWatermark(std::shared_ptr<platform::Image> image);
  // Plain store; a zero rectangle keeps the watermark off.
  void setWatermarkNormalization(ZoRect rect);

  // ---- encoder settings (queued)
  void setVideoEncodeGop(int64_t seconds);
  void setRealtimeMode(bool realtime);
  void setVideoBitrate(int64_t kbps);
  void setEnableVideoHWAcceleration(bool enable);
  void setEnableRPS(bool enable);
  void setRcMethod(int32_t method);
  void setIsAnnexB(bool annexB);
  void setQP(int32_t minQP, int32_t maxQP);
  void restartIDR();
  void setRPSRefBitmap(int64_t frameIndex, uint16_t bitmap, int64_t recvTimestamp);
  void setVideoQosWithFps(int64_t fps, int64_t kbps, int32_t totalKbps, ZoSize size, uint32_t streamType);
  void setVideoQosWithIDRFps(int64_t fps);
  void enableNearestRPS(int64_t mode);
  void lockOutput(bool lock);

  // ---- preview, custom rendering, snapshots
  // On the main queue: a preview filling `container`, above its other
  // subviews; an earlier preview leaves its own container.
  void setRenderContainerView(const std::shared_ptr<platform::View>& container);
  void setRenderMode(int64_t mode);
  void setCustomRenderFormat(int64_t format);
  // Source 1 answers null at once; any other source answers with the next
  // encoded picture, or null after the snapshot manager's time-out, on the
  // capture queue.
  void snapshotFrom(uint32_t source, ZoCSnapshotManager::SnapshotBlock completion);
  void setID(const std::string& id) override;

  void setDelegate(std::weak_ptr<ScreenCaptureDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);

  // ---- state, read from any thread
  int64_t videoInputSource() const { return videoInputSource_; }
  int64_t displayID() const { return displayID_; }
  ZoRect cropRect() const;
  bool capturesCursor() const { return capturesCursor_; }
  bool highlight() const { return highlight_; }
  int32_t videoFPS() const { return videoFPS_; }
  ZoSize videoSize() const;
  int64_t videoBitrate() const { return videoBitrate_; }
  bool enableVideoHWAcceleration() const { return enableVideoHWAcceleration_; }
  bool enableRPS() const { return enableRPS_; }
  int32_t rcMethod() const { return rcMethod_; }
  int32_t streamType() const { return streamType_; }
  int64_t screenCapturerType() const { return screenCapturerType_; }
  std::set<int64_t> excludedWindowIds() const;
  std::set<int64_t> includedWindowIds() const;
  bool isRunning() const { return isRunning_; }
  bool isPushing() const { return isPushing_; }
  bool isOutputLocked() const { return lockOutput_; }
  bool isPausingOnWindowFrameChange() const { return isPausingOnWindowFrameChange_; }
  std::shared_ptr<ZoCScreenCapturerBase> capturer() const;
  std::shared_ptr<ZoCVideoEncoder> videoEncoder() const;
  std::shared_ptr<ZoCVideoPreprocessorEx> videoPreproccessor() const;
  std::shared_ptr<ZoCRenderView> renderView() const;
  std::shared_ptr<platform::Image> watermark() const;
  const std::shared_ptr<platform::DispatchQueue>& captureQueue() const { return captureQueue_; }
  // The parameter record the next encoder start hands over.
  ZoSVideoEncoderParam encoderParam() const;
  // Runs `work` on the capture queue and waits for it.
  void RunOnCaptureQueueAndWait(const std::function<void()>& work);

  // ---- the frame path
  void encodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t timestampMs);
  void startEncoder();
  void stopEncoder();
  void restartEncoder() { stopEncoder(); }

  // ZoIMediaCapturerDelegate, on the capture queue.
  void capturerDidCaptureFrame(ZoCCapturer* capturer, const ZoSVFrame& frame) override;
  void capturerDidPauseCapture(ZoCCapturer* capturer) override;
  void capturerDidResumeCapture(ZoCCapturer* capturer) override;
  void capturerDidStopCapture(ZoCCapturer* capturer) override;
  // ZoIVideoPreprocessorDelegateEx, on the video-processing queue.
  bool respondsToWillAddWatermark() const override { return true; }
  void willAddWatermark(ZoSVFrame* frame) override;
  bool respondsToDidProcessSampleBuffer() const override { return true; }
  void didProcessFrame(ZoSVFrame* frame) override;
  bool respondsToRenderSampleBufferFrame() const override { return true; }
  void onRenderSampleBuferFrame(ZoSVFrame* frame) override;
  // ZoIVideoEncoderDelegate, on the encoder's thread.
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override;
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) override;
  void onEncNAL(const std::shared_ptr<ZoSNALPacket>& packet);
  // ZoINotifyDelegate: the capturer's, the encoder's and the preview's.
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override;

  // ---- shared-area tracking, border and pointer overlay (main queue)
  // The part of `frame` the crop keeps (crop in the frame's own top-left
  // coordinates), moved to the frame's origin; `frame` itself without a crop.
  static ZoRect getCroppedShareFrame(ZoRect crop, ZoRect frame);
  // A display's shared area in desktop coordinates (bottom-left origin),
  // `screen` being the display's desktop frame.
  static ZoRect screenShareFrame(ZoRect crop, ZoRect screen);
  // A window's shared area in desktop coordinates with the border's margin,
  // from its top-left based bounds and the main display's desktop frame.
  static ZoRect windowShareFrame(ZoRect crop, ZoRect bounds, ZoRect mainScreen);
  // The largest rectangle of `aspect`'s proportions centred in `bounds`.
  static ZoRect aspectFitRect(ZoSize aspect, ZoRect bounds);
  // The pointer overlay: a transparent picture of the shared area's size
  // fitted into `videoSize`, with the arrow drawn where `pointer` (desktop
  // coordinates) lies in `area`. Null for an empty area or size.
  static std::shared_ptr<platform::Image> pointerOverlay(ZoRect area, ZoSize videoSize, double pointerX,
                                                         double pointerY);
  // The arrow as the overlay draws it at scale 1.
  static const platform::Image& arrowImage();

  ZoRect getScreenShareFrame();
  ZoRect getWindowShareFrame();
  void onScreenTimer();
  void showBorderWindow();
  void hideBorderWindow();
  std::shared_ptr<platform::Image> appendMouseCursor();
  void addWartMark();
  const std::shared_ptr<ZoCBorderWindow>& borderWindow();
  bool hasScreenTimer() const;

 private:
  ZoCScreenAndEnc();
  void RunOnCaptureQueue(std::function<void(ZoCScreenAndEnc&)> work);
  void RunOnMain(std::function<void(ZoCScreenAndEnc&)> work);
  std::shared_ptr<ScreenCaptureDelegate> delegate() const;
  int32_t SelectedEncoderType() const { return enableVideoHWAcceleration_ ? kHardwareEncoder : kSoftwareEncoder; }

  // Queued: `change` edits the list, the capturer follows.
  void ChangeExcludedWindows(std::function<void(std::set<int64_t>&)> change);
  void ChangeIncludedWindows(std::function<void(std::set<int64_t>&)> change);
  // On the capture queue.
  void updateScreenCapturerType();
  void switchToNewCapturer();
  std::shared_ptr<ZoCScreenCapturerBase> createNewCapturer(int64_t type);
  void applyScreenCaptureSettings();
  void _startVideoCapture();
  void _stopVideoCapture(int32_t reason);
  void _pauseCapture(int32_t reason);
  void _resumeCapture(int32_t reason);
  int32_t _start();
  void _stop();
  void startVideoPreprocessor();
  void ApplyWatermark();
  void AddEventMsg(int eventId, uint32_t param1, uint32_t param2);

  // On the main queue.
  void StartScreenTimer();
  void StopScreenTimer();
  void SetPreviewOnMain(const std::shared_ptr<platform::View>& container);

  // First, so it goes last: whoever waits for this module's end waits for
  // its capturer and encoder as well.
  std::shared_ptr<void> lifetimeToken_;
  const std::shared_ptr<platform::DispatchQueue> captureQueue_;
  ZoThrottleBlock encodeErrorLogger_;

  mutable std::mutex mutex_;
  std::shared_ptr<ZoCScreenCapturerBase> capturer_;
  std::shared_ptr<ZoCVideoEncoder> videoEncoder_;
  std::shared_ptr<ZoCVideoPreprocessorEx> videoPreproccessor_;
  std::shared_ptr<ZoCRenderView> renderView_;
  std::shared_ptr<ZoCSnapshotManager> snapshotManager_;
  std::shared_ptr<platform::Image> watermark_;
  std::weak_ptr<ScreenCaptureDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;
  ZoRect cropRect_;
  ZoSize videoSize_;
  ZoRect watermarkNormalization_;
  std::set<int64_t> excludedWindowIds_;
  std::set<int64_t> includedWindowIds_;

  // Main queue only.
  std::shared_ptr<platform::DispatchTimer> screenTimer_;
  std::shared_ptr<ZoCBorderWindow> borderWindow_;

  std::atomic<int64_t> videoInputSource_{0};
  std::atomic<int64_t> displayID_{0};
  std::atomic<bool> capturesCursor_{false};
  std::atomic<bool> capturesMouseClicks_{false};
  std::atomic<bool> highlight_{false};
  std::atomic<int32_t> videoFPS_{15};
  std::atomic<int64_t> videoEncodeGop_{0};
  std::atomic<bool> realtimeMode_{false};
  std::atomic<int64_t> videoBitrate_{0};
  std::atomic<bool> enableVideoHWAcceleration_{true};
  std::atomic<bool> enableRPS_{false};
  std::atomic<int32_t> rcMethod_{0};
  std::atomic<int32_t> streamType_{0};
  std::atomic<bool> isAnnexB_{false};
  std::atomic<int32_t> minQP_{0};
  std::atomic<int32_t> maxQP_{51};
  std::atomic<int64_t> screenCapturerType_{0};
  std::atomic<int64_t> renderMode_{0};
  std::atomic<int64_t> customRenderFormat_{0};
  std::atomic<bool> lockOutput_{false};
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> isPushing_{false};
  std::atomic<bool> isPausingOnWindowFrameChange_{false};
  std::atomic<int32_t> idrFps_{15};
  std::atomic<uint64_t> lastEncodedGopIndex_{0};
  std::atomic<uint64_t> lastEncodedFrameIndex_{0};
};

}  // namespace zomirel::api
