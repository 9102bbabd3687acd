// The push pipeline of one local video stream (the camera's main stream,
// type 2, or the sub stream, type 7). The module owns its camera capturer,
// makes the video pre-processor while video runs, and owns the main-stream
// encoder and the optional small-stream encoder (through the encoder facade);
// each encoded frame leaves through the delegate's onEncNAL.
//
// Three masks switch resources: the video mask runs the camera (capture and
// test bits), the audio mask the local audio (record and test bits), the
// pause mask stops encoding (muted and background bits). Only a mask's
// transition between zero and non-zero starts or stops anything, so two
// users of one resource never fight over it. Pushing (startPush / stop) is
// separate from capturing: stop leaves the camera running.
//
// Threads: the owner calls from its serial queue. Camera frames arrive on the
// capturer's processing queue "com.zoc.capturequeue", which is also the
// queue where encoder and camera settings take effect, between frames; the
// pre-processor runs them on the video-processing queue while that queue
// waits. Encoded frames come back on the encoder's own thread. Flags and
// scalar settings are atomic; objects are read under `mutex_`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/common/ZoCAudioDataCallbacks.h"
#include "api/common/ZoCCaptureAndEncDelegates.h"
#include "api/common/ZoCSnapshotManager.h"
#include "basic/module/ZoCModule.h"
#include "basic/thread/ZoCThread.h"
#include "basic/util/zog_platform_util.h"
#include "beauty/beauty/ZoIVideoPreprocessorDelegateEx.h"
#include "capturer/capturer/src/ZoCCapturer.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataCallbackFormat.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/image/Image.h"
#include "platform/gl/View.h"
#include "platform/video/PixelBuffer.h"
#include "renderer/ZoMirelRenderer/ZoIRenderViewDelegate.h"
#include "videoencoder/ZoCVideoEncoder.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoIVideoEncoder.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {
namespace platform::capture {
class CameraDevice;
}  // namespace platform::capture
class ZoCCameraCapturer;
class ZoCKeyPointReportModule;
class ZoCRenderView;
class ZoCRenderStats;
class ZoCScreenCapturerBase;
class ZoCVideoPreprocessorEx;
namespace audio {
class AudioEngine;
}  // namespace audio
}  // namespace zomirel

namespace zomirel::api {

class ZoAudioEffectManager;
class ZoBeautyManager;
class ZoBeautyManagerTraitControl;
class ZoReplayKitMixer;

class ZoCCaptureAndEnc : public ZoCModule,
                         public ZoICameraCapturerDelegate,
                         public ZoIVideoPreprocessorDelegateEx,
                         public ZoIVideoEncoderDelegate,
                         public ZoINotifyDelegate,
                         public ZoIRenderViewDelegate,
                         public std::enable_shared_from_this<ZoCCaptureAndEnc> {
 public:
  // Mask bits.
  static constexpr uint64_t kVideoCaptureBit = 1;
  static constexpr uint64_t kVideoTestBit = 2;
  static constexpr uint64_t kAudioRecordBit = 1;
  static constexpr uint64_t kAudioTestBit = 2;
  static constexpr uint64_t kPauseMutedBit = 1;
  static constexpr uint64_t kPauseBackgroundBit = 2;
  // Encoder types of the facade, and the pixel formats the pre-processor
  // hands out.
  static constexpr int32_t kHardwareEncoder = 1;
  static constexpr int32_t kSoftwareEncoder = 2;
  static constexpr int64_t kFormatNV12 = 1;
  static constexpr int64_t kFormatI420 = 2;
  static constexpr int32_t kMainStream = 2;
  static constexpr int32_t kSmallStream = 3;
  static constexpr int32_t kSubStream = 7;
  // A restarted encoder numbers its frames this far above the last one sent.
  static constexpr uint32_t kFrameIndexGap = 20;
  // Session-invalid events repaired silently before one is passed on.
  static constexpr int32_t kMaxSilentRestarts = 10;
  // Status keys.
  static constexpr int kStatusEncoderType = 4005;
  static constexpr int kStatusEncodeSize = 4003;
  static constexpr int kStatusAudioSampleRate = 4004;
  static constexpr int kStatusBitrate = 4002;
  static constexpr int kStatusGopMs = 13003;
  static constexpr int kStatusSmallFps = 1001;
  static constexpr int kStatusAudioFormat = 14004;
  static constexpr int kStatusDescription = 10003;
  // Local-quality keys of the encoder's kind and size.
  static constexpr int32_t kQualityEncoderKind = 40036;
  static constexpr int32_t kQualityEncodeSize = 40037;
  // A size as the status values and quality keys carry it: width in the
  // upper 16 bits, height in the lower.
  static int64_t PackedStatusSize(ZoSize size) {
    return (static_cast<int64_t>(static_cast<uint32_t>(size.width)) << 16) | static_cast<uint32_t>(size.height);
  }
  // Event messages recorded for reports at encoder and push starts; a
  // parameter of kNoParam is left out of the record.
  static constexpr int kMsgEncoderKind = 4004;
  static constexpr int kMsgEncodeSize = 4003;
  static constexpr uint32_t kNoParam = 0xFFFFFFFFu;
  // Key point of the camera's start, ended by its first frame or failure.
  static constexpr int32_t kKeyPointCamera = 30003;
  // Events this module reacts to.
  static constexpr int32_t kEventEncodeFailed = -1303;
  static constexpr int32_t kEventHardwareStartFailed = 1103;
  static constexpr int32_t kEventSessionInvalid = 10000009;
  // The clock overlay: a strip of 24 cells over the top 10 rows, and the
  // time as text over rows 20 to 34 of planes of at least 36 rows.
  static constexpr int kClockCells = 24;
  static constexpr int kClockStripRows = 10;
  static constexpr int kClockTextTop = 20;
  static constexpr int kClockTextRows = 15;
  static constexpr int kClockTextMinHeight = 36;
  static constexpr int kClockTextBoxWidth = 85;
  static constexpr int64_t kClockUnitsPerDay = 8640000;

  // Makes the camera capturer and the snapshot manager. Null engine: the
  // process's audio engine, taken when first needed.
  static std::shared_ptr<ZoCCaptureAndEnc> initWithStreamType(int32_t streamType,
                                                              std::shared_ptr<audio::AudioEngine> engine = nullptr);
  ~ZoCCaptureAndEnc() override;
  ZoCCaptureAndEnc(const ZoCCaptureAndEnc&) = delete;
  ZoCCaptureAndEnc& operator=(const ZoCCaptureAndEnc&) = delete;

  // ---- class-wide GOP index of the main stream (shared with screen share)
  static int64_t lastEncodedGopIndex();
  static void setLastEncodedGopIndex(int64_t index);
  // The facade has a software encoder (the RPS encoder).
  static bool isRPSSupported();
  // Stands in for the facade's answer while set; none puts it back.
  static void SetRPSSupportedOverride(std::optional<bool> supported);

  // ---- identity
  void setID(const std::string& id) override;
  void setStreamType(int32_t type);
  // Kept for the owner, which hands it over with the module; the module
  // itself plays nothing through it.
  void setAudioEffectManager(std::shared_ptr<ZoAudioEffectManager> manager) { audioEffectManager_.store(std::move(manager)); }
  std::shared_ptr<ZoAudioEffectManager> audioEffectManager() const { return audioEffectManager_.load(); }
  int32_t streamType() const { return streamType_; }

  // ---- masks and lifecycle
  void startVideoCapture();
  void stopVideoCapture();
  void startVideoTest();
  void stopVideoTest();
  void setVideoEnableFlag(uint64_t flag);
  uint64_t videoEnableFlag() const { return videoEnableFlag_; }
  void startAudioRecord();
  void stopAudioRecord();
  void startAudioCaptureTest();
  void stopAudioCaptureTest();
  // Holds the microphone of the local audio stream (the stream itself, and
  // a recording of it, go on without captured audio) and lets it go again.
  void pauseRecord();
  void resumeRecord();
  void setAudioEnableFlag(uint64_t flag);
  uint64_t audioEnableFlag() const { return audioEnableFlag_; }
  void setVideoMuted(bool muted);
  void notifyAppStateInBackground(bool background);
  void setVideoPauseFlag(uint64_t flag);
  uint64_t videoPauseFlag() const { return videoPauseFlag_; }

  void startPush();
  void stop();
  void pause();
  void resume();
  int32_t startCameraCapture();
  void stopCameraCapture();
  void setStatusStats();
  bool isVideoProcessing() const;
  // A change rebuilds the background frame.
  void setHasCapture(bool value);

  bool isPushing() const { return isPushing_; }
  bool isPaused() const { return isPaused_; }
  void setIsPaused(bool value) { isPaused_ = value; }
  bool hasCapture() const { return hasCapture_; }
  bool hasRecvFirstVideoFrame() const { return hasRecvFirstVideoFrame_; }
  int32_t invalidEncoderSessionCount() const { return invalidEncoderSessionCount_; }

  // ---- configuration (Setters that take effect between frames run on the
  // camera processing queue.)
  void setVideoFPS(int32_t fps);
  int32_t videoFPS() const { return videoFPS_; }
  void setVideoSize(ZoSize size);
  ZoSize videoSize() const;
  void setVideoResolution(int64_t code);
  int64_t videoResolution() const { return videoResolution_; }
  void setCaptureResolution(int64_t code);
  void setVideoBitrate(int64_t kbps);
  int64_t videoBitrate() const { return videoBitrate_; }
  void setVideoEncodeGop(int64_t seconds);
  int64_t videoEncodeGop() const { return videoEncodeGop_; }
  void setQP(int32_t minQP, int32_t maxQP);
  int32_t minQP() const { return minQP_; }
  int32_t maxQP() const { return maxQP_; }
  void setRcMethod(int32_t method);
  int32_t rcMethod() const { return rcMethod_; }
  void setRealtimeMode(bool realtime);
  bool realtimeMode() const { return realtimeMode_; }
  void setEnableRPS(bool enable);
  bool enableRPS() const { return enableRPS_; }
  void setEnableVideoHWAcceleration(bool enable);
  bool enableVideoHWAcceleration() const { return enableVideoHWAcceleration_; }
  void setIsAnnexB(bool annexB) { isAnnexB_ = annexB; }
  bool isAnnexB() const { return isAnnexB_; }
  void setEnableFpsLimit(bool enable) { enableFpsLimit_ = enable; }
  bool enableFpsLimit() const { return enableFpsLimit_; }
  void setEnableNalCallback(bool enable) { enableNalCallback_ = enable; }
  bool enableNalCallback() const { return enableNalCallback_; }
  void setEnableMirror(bool mirror);
  bool enableMirror() const { return enableMirror_; }
  void setHomeOrientation(int64_t orientation);
  void setRotation(int64_t rotation);
  void setOutputRotation(int64_t rotation);
  void setEnableClockOverlay(bool enable) { enableClockOverlay_ = enable; }
  bool enableClockOverlay() const { return enableClockOverlay_; }
  void setEnableCustomProcess(bool enable);
  bool enableCustomProcess() const { return enableCustomProcess_; }
  void setCustomPreprocessFormat(int64_t format);
  int64_t customPreprocessFormat() const { return customPreprocessFormat_; }
  void setCustomRenderFormat(int64_t format);
  int64_t customRenderFormat() const { return customRenderFormat_; }
  void setEnableBlackStreamNal(bool enable);
  bool enableBlackStreamNal() const { return enableBlackStreamNal_; }
  void setEnablePureAudioPush(bool enable) { enablePureAudioPush_ = enable; }
  bool enablePureAudioPush() const { return enablePureAudioPush_; }
  void setEnableCameraCapture(bool enable) { enableCameraCapture_ = enable; }
  bool enableCameraCapture() const { return enableCameraCapture_; }
  void setEnableFrontCamera(bool enable) { enableFrontCamera_ = enable; }
  bool enableFrontCamera() const { return enableFrontCamera_; }
  void setEnableMute(bool enable);
  bool enableMute() const { return enableMute_; }
  void setAudioFormat(int32_t format);
  int32_t audioFormat() const { return audioFormat_; }
  void lockOutput(bool lock);
  bool isOutputLocked() const { return lockOutput_; }
  void setIsScreenRecording(bool value) { isScreenRecording_ = value; }
  bool isScreenRecording() const { return isScreenRecording_; }
  void setIsScreenRecordPaused(bool value) { isScreenRecordPaused_ = value; }
  bool isScreenRecordPaused() const { return isScreenRecordPaused_; }
  void setIsScreenRecordLaunching(bool value) { isScreenRecordLaunching_ = value; }
  bool isScreenRecordLaunching() const { return isScreenRecordLaunching_; }

  // ---- delegates and attached objects
  void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);
  void setCustomPreprocessDelegate(std::weak_ptr<ZoICustomPreprocessDelegate> delegate);
  void setRenderStats(std::shared_ptr<ZoCRenderStats> stats);
  void setScreenCapture(std::shared_ptr<ZoCScreenCapturerBase> capturer);
  void setWindowCapture(std::shared_ptr<ZoCScreenCapturerBase> capturer);
  // Where key points and local-quality values go (default: the process's).
  void SetKeyPointModule(ZoCKeyPointReportModule* module);

  const std::shared_ptr<ZoCCameraCapturer>& cameraCapturer() const { return cameraCapturer_; }
  // Held until this module has ended, its members included. Set once, before
  // the module is used.
  void setLifetimeToken(std::shared_ptr<void> token) { lifetimeToken_ = std::move(token); }
  const std::shared_ptr<ZoCSnapshotManager>& snapshotManager() const { return snapshotManager_; }
  std::shared_ptr<ZoCVideoPreprocessorEx> videoPreproccessor() const;
  std::shared_ptr<ZoCVideoEncoder> videoEncoder() const;
  std::shared_ptr<ZoCVideoEncoder> smallVideoEncoder() const;
  uint64_t lastEncodedFrameIndex() const { return lastEncodedFrameIndex_; }
  int32_t idrFps() const { return idrFps_; }

  // Runs `work` on the camera processing queue (at once when already there)
  // and waits for it.
  void RunOnCameraQueueAndWait(const std::function<void()>& work);

  // ---- the video path
  void _startVideoPreprocessor();
  void encodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t timestampMs);
  void encodeFrameForSmallVideo(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t timestampMs);
  void startEncoder();
  void startSmallVideoEncoder();
  void stopEncoder();
  void stopSmallVideoEncoder();
  void restartEncoder();
  // The parameter record a start of the main (or small) encoder hands over.
  ZoSVideoEncoderParam encoderParam(bool small) const;

  void setVideoQosWithFps(int64_t fps, int64_t gop, int64_t bitrate, int32_t totalBitrate, ZoSize size,
                          uint32_t streamType);
  void setVideoQosWithIDRFps(int64_t fps);
  void enableNearestRPS(int64_t mode);
  void enableSmallVideo(bool enable, ZoSize size, int64_t bitrate, int64_t fps);
  bool isSmallVideoEnabled() const { return enableSmallVideo_; }
  void restartIDR(uint32_t streamType);
  void setRPSRefBitmap(int64_t frameIndex, uint16_t bitmap, int64_t recvTimestamp);
  int64_t videoEncodeRealGop() const;
  bool isVideoResolution720P() const;
  // With the custom stage on, a BGRA picture from the application becomes
  // NV12 for the encoder; otherwise the same picture.
  std::shared_ptr<platform::PixelBuffer> createPixelBufferForEncodeFromBGRABuffer(
      const std::shared_ptr<platform::PixelBuffer>& bgra);

  // The strip of the clock overlay: `value` (hundredths of a second since
  // midnight UTC) as 24 cells across the top row of `plane`, repeated over
  // 10 rows. Nothing but a log line for a plane of 9 rows or fewer.
  static void writeBinClock(int64_t value, uint8_t* plane, int width, int height, size_t bytesPerRow);
  // The whole overlay for `utcMs`: the strip, and on planes of 36 rows or
  // more the time of day (UTC+8) as black text on white over rows 20-34.
  static void drawClockOverlay(uint64_t utcMs, uint8_t* plane, int width, int height, size_t bytesPerRow);
  // The text the overlay shows for `value`, "HH:MM:S.sss".
  static std::string clockText(int64_t value);

  // ---- local audio (ZoCCaptureAndEncAudio.cpp). The audio mask starts and
  // stops the engine's local stream; the engine's four callbacks come back
  // here on its threads.
  static constexpr int32_t kAudioFormatAAC = 10;
  static constexpr int32_t kAudioFormatOpus = 11;
  // Application PCM is taken in blocks of these sizes only.
  static constexpr uint32_t kCustomPcmBlock = 2048;
  static constexpr uint32_t kCustomPcmDoubleBlock = 4096;
  // Room for PCM of sample buffers not yet cut into blocks.
  static constexpr int32_t kCustomAudioBufferBytes = 480000;
  // Application audio silent this long puts the mixer on silence.
  static constexpr int64_t kMutedAudioDelayMs = 1000;

  void startLocalAudio();
  void stopLocalAudio();
  void setEnableAudioPreview(bool enable);
  bool enableAudioPreview() const { return enableAudioPreview_; }
  void setEnableSoftAEC(bool enable);
  void setEnableSoftAGC(bool enable);
  void setEnableSoftANS(bool enable);
  void setAudioSampleRate(int32_t rate);
  int32_t audioSampleRate() const;
  void setAudioChannels(int32_t channels);
  int32_t audioChannels() const;
  void setEnableEosMode(bool enable);
  void setAudioCallbackDataFormat(const audio::DataCallbackFormat* format);
  uint32_t volumeLevel() const;
  void setAudioQosWithFrameLen(int64_t frameLenMs, int64_t encBitrate, float fecRate);
  void setEnableCustomAudioCapture(bool enable) { enableCustomAudioCapture_ = enable; }
  bool enableCustomAudioCapture() const { return enableCustomAudioCapture_; }

  // Deliveries of the engine's callbacks.
  void onRecordPcmData(AudioFrame* frame);
  void onRecordSpeedPcmData(AudioFrame* frame);
  void onRecordEncData(AudioFrame* frame);
  void onEncodeDataWithUlvdHeader(AudioFrame* frame);

  // Application audio. PCM of 2048 or 4096 bytes only, in custom audio
  // capture; false (and a log line) for anything else. A time stamp of 0
  // means now.
  bool sendCustomPCMData(const uint8_t* data, uint32_t len, uint64_t timestampMs, int32_t sampleRate,
                         int32_t channels);
  bool sendCustomPCMData(const uint8_t* data, uint32_t len);
  // PCM of any length, cut into 2048-byte blocks; a remainder waits for the
  // next buffer.
  void sendAudioSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample);
  // One of the two streams of a recording application (type 2 its own
  // audio, any other the microphone), through the replay mixer.
  void sendAudioSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t type);
  void setCustomAudioMuted(bool muted);
  bool customAudioMuted() const { return customAudioMuted_; }
  // The silence timer of the mixer, run on the main queue.
  void sendMutedAudioSampleBufferDelay();
  void sendMutedAudioSampleBuffer();
  void cancelSendMutedAudioSampleBuffer();
  // Made on first use.
  std::shared_ptr<ZoReplayKitMixer> replayMixer();
  bool hasCustomAudioBuffer() const;
  int32_t customAudioBufferOffset() const;

  const std::shared_ptr<ZoCAudioCaptureDataCallback>& audioRawCaptureCallback() const { return audioRawCaptureCallback_; }
  const std::shared_ptr<ZoCAudioCaptureDataCallback>& audioCaptureCallback() const { return audioCaptureCallback_; }
  const std::shared_ptr<ZoCEncodedAudioDataCallback>& encodedAudioCallback() const { return encodedAudioCallback_; }
  const std::shared_ptr<ZoCAudioEncodeUlvoDataCallback>& audioEncodedUlvoCallback() const {
    return audioEncodedUlvoCallback_;
  }

  // ---- paused, background and black frames (ZoCCaptureAndEncPause.cpp)
  static constexpr int kStatusPauseFps = 4001;
  static constexpr int64_t kBlackFrameIntervalMs = 100;
  static constexpr int64_t kMinPauseFps = 5;
  static constexpr int64_t kMaxPauseFps = 10;

  void updateBackgroundNal();
  void startBackgroundSend();
  void stopBackgroundSend();
  void sendBackgroundNAL();
  void startBlackStreamNalSend();
  void stopBlackStreamNalSend();
  void sendBlackStreamNAL();
  void setPauseFPS(int64_t fps);
  int64_t pauseFPS() const { return pauseFPS_; }
  void setPauseTime(int64_t seconds) { pauseTime_ = seconds; }
  int64_t pauseTime() const { return pauseTime_; }
  uint64_t pauseTS() const { return pauseTS_; }
  // Null keeps no pause picture.
  void setPauseImage(std::shared_ptr<platform::Image> image);
  bool isBlackStreamAvailable() const;
  std::shared_ptr<ZoSNALPacket> backgroundNAL() const;
  bool isBackgroundSending() const;
  bool isBlackStreamSending() const;

  // ---- application video (ZoCCaptureAndEncCustom.cpp): pictures handed in
  // at any rate, fed to the encode path at the stream's frame rate by the
  // thread "PushCustomSampleBuffer", the last one repeated until a new one
  // comes.
  static constexpr size_t kMaxQueuedPictures = 3;
  // Subtracted from each frame interval for the hand-in's own cost.
  static constexpr int64_t kCustomLoopSlackMs = 5;

  // 0 when started; -1 when the thread already runs.
  int32_t startCustomCapture();
  void stopCustomCapture();
  void sendVideoSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample);
  // The frame's sample buffer must be set.
  void sendVideoFrame(const ZoSVFrame& frame);
  void processSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample);
  // Hands the frame to the pre-processor through the camera queue and
  // returns at once; a frame still waiting there is replaced (and counted).
  void processVideoFrame(const ZoSVFrame& frame);
  // Frames replaced while waiting for the pre-processor.
  uint64_t droppedPreprocessFrames() const { return droppedPreprocessFrames_; }
  bool isCustomCaptureRunning() const;
  // The pictures waiting for the thread, oldest first.
  std::vector<std::shared_ptr<platform::SampleBuffer>> queuedPictures() const;
  bool isLastSampleBuffer() const;
  ZoSize originSampleBufferSize() const;
  void setPreprocessInCustomMode(bool value) { preprocessInCustomMode_ = value; }
  bool preprocessInCustomMode() const { return preprocessInCustomMode_; }
  void setAutoSampleBufferSize(bool value) { autoSampleBufferSize_ = value; }
  bool autoSampleBufferSize() const { return autoSampleBufferSize_; }
  bool enableBFrame() const { return enableBFrame_; }
  // The centre crop of a w x h picture to the aspect of `target` (sides
  // exchanged for quarter turns 1 and 3).
  static ZoRect CenterCrop(int64_t width, int64_t height, ZoSize target, int64_t angle);

  // ---- local preview, watermark, camera controls and snapshots
  // (ZoCCaptureAndEncPreview.cpp). Previews are added and removed on the
  // main queue; each sits in a container view given by the owner, by which
  // it is found again.
  static constexpr uint64_t kSnapshotFromView = 1;
  static constexpr double kMaxZoomScale = 5.0;
  // Frames of a capture's start that the previews skip.
  static constexpr int64_t kFirstDrawnFrameIndex = 3;

  void addRenderView(const std::shared_ptr<platform::View>& container);
  void removeRenderView(const std::shared_ptr<platform::View>& container);
  // The preview views, each with the container it sits in.
  std::vector<std::shared_ptr<ZoCRenderView>> previewViews() const;
  void setLocalRenderView(std::shared_ptr<ZoCRenderView> view);
  void setRenderMode(int64_t mode);
  int64_t renderMode() const { return renderMode_; }
  void setWatermark(std::shared_ptr<platform::Image> image);
  void setWatermarkPos(double x, double y);
  // Only its origin and width count: the picture keeps its aspect.
  void setWatermarkNormalization(ZoRect rect);
  // Where the watermark goes on a `videoSize` stream: the pixel rectangle
  // given to the pre-processor (zero without an image).
  static ZoRect WatermarkFrame(const platform::Image* image, double posX, double posY, ZoRect normalization,
                               ZoSize videoSize);
  // Sharpness enhancement is allowed from 540x960 (or 960x540) up.
  static bool isSharpnessAllowed(ZoSize size);
  bool forbidSharpnessEnhancement() const { return forbidSharpness_; }
  // The beauty manager over the pre-processor, made on the first call and
  // kept; a later call only hands it the new trait control.
  std::shared_ptr<ZoBeautyManager> beautyManagerWithControl(std::weak_ptr<ZoBeautyManagerTraitControl> control);
  // The manager if one was made.
  std::shared_ptr<ZoBeautyManager> beautyManager() const;
  void setFrontCamera(bool front);
  // Takes effect on the camera processing queue, between frames.
  void setCurrentCamera(std::shared_ptr<platform::capture::CameraDevice> device);
  std::shared_ptr<platform::capture::CameraDevice> currentCamera() const;
  void setEnableFlash(bool enable, bool* result = nullptr);
  void setEnableFaceDetect(bool enable);
  bool enableFaceDetect() const { return enableFaceDetect_; }
  void setEnableTouchFocus(bool enable);
  bool enableTouchFocus() const { return enableTouchFocus_; }
  void setFocusPosition(double x, double y);
  void setEnableZoom(bool enable);
  bool enableZoom() const { return enableZoom_; }
  void setZoom(double scale);
  void setEnableGSensor(bool enable);
  void setLocalMirrorMode(int64_t mode);
  void setCameraPreviewOrientation(int64_t orientation);
  bool isCameraZoomSupported() const;
  bool isCameraTorchSupported() const;
  bool isCameraFocusPositionInPreviewSupported() const;
  bool isCameraAutoFocusFaceModeSupported() const;
  // ZoIRenderViewDelegate's calls of a preview.
  void onRenderViewFocusAtPoint(double x, double y);
  void onRenderViewPinchScale(double scale);
  // Source 1: the next frame drawn in a preview (nil at once without one);
  // any other: the next frame that reaches the encode step, or nil after 1 s.
  void snapshotFrom(uint64_t source, std::function<void(std::shared_ptr<platform::PixelBuffer>)> completion);

  // ---- frame entries
  // ZoICameraCapturerDelegate, on the camera processing queue.
  void onCameraCaptureFrame(const ZoSVFrame& frame) override;
  // ZoIVideoPreprocessorDelegateEx, on the video-processing queue.
  bool respondsToWillAddWatermark() const override { return true; }
  // The previews are drawn here, before the watermark goes on.
  void willAddWatermark(ZoSVFrame* frame) override;
  // Only while there is a preview to draw.
  bool wantsWatermarkHook() const override;
  bool respondsToCustomProcessFrame() const override { return true; }
  void onCustomProcessFrame(ZoSVFrame* source, ZoSVFrame* destination, int64_t format) override;
  bool respondsToRenderSampleBufferFrame() const override { return true; }
  void onRenderSampleBuferFrame(ZoSVFrame* frame) override;
  bool respondsToTextureDestroyed() const override { return true; }
  void onTextureDestoryed() override;
  bool respondsToDidProcessSampleBuffer() const override { return true; }
  void didProcessFrame(ZoSVFrame* frame) override;
  bool respondsToDetectFacePoints() const override { return true; }
  void onDetectFacePoints(const std::shared_ptr<void>& points) override;
  // ZoIVideoEncoderDelegate, on the encoder's thread.
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override;
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) override;
  void onEncNAL(const std::shared_ptr<ZoSNALPacket>& packet);
  // ZoINotifyDelegate: the capturer's, the encoders' and the pre-processor's.
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override;

 private:
  // The delegates as they are now (set on other threads, under the lock).
  std::shared_ptr<ZoICaptureAndEncDelegate> currentDelegate() const;
  std::shared_ptr<ZoICustomPreprocessDelegate> currentCustomPreprocessDelegate() const;
  struct QueuedPicture {
    std::shared_ptr<platform::SampleBuffer> sample;
    // Set for pictures handed in as frames; its sample buffer is `sample`.
    std::shared_ptr<ZoSVFrame> frame;
  };

  ZoCCaptureAndEnc(int32_t streamType, std::shared_ptr<audio::AudioEngine> engine);
  std::shared_ptr<audio::AudioEngine> audioEngine() const;
  void RunOnCameraQueue(std::function<void(ZoCCaptureAndEnc&)> work);
  int32_t SelectedEncoderType() const { return enableVideoHWAcceleration_ ? kHardwareEncoder : kSoftwareEncoder; }
  int64_t EncodeOutputFormat() const { return enableVideoHWAcceleration_ ? kFormatNV12 : kFormatI420; }
  void startCamera();
  void pauseCapture();
  void resumeCapture();
  void pauseEncode();
  void resumeEncode();
  void RunCustomCaptureLoop(int32_t fps, const std::shared_ptr<std::atomic<bool>>& cancelled);
  // Ends and joins the application-video thread; true when one ran.
  bool StopCustomLoop();
  void SleepCustomLoop(double ms, const std::atomic<bool>& cancelled);
  // Under `customMutex_`.
  void EnqueuePicture(QueuedPicture picture);
  // The frame waits in one slot until the camera queue takes it.
  void HandOffToPreprocess(const ZoSVFrame& frame, std::shared_ptr<platform::SampleBuffer> sample);
  // On the camera processing queue.
  void RunPreprocessHandOff();
  void PassOn(int32_t event, const ZoEventParams& params);
  void PrepareCustomAudioBuffer();
  void ReleaseCustomAudioBuffer();
  void CancelMutedAudioRequest();
  // On the camera processing queue.
  void PlaceWatermark();
  void AddRenderViewOnMain(const std::shared_ptr<platform::View>& container);
  void RemoveRenderViewOnMain(const std::shared_ptr<platform::View>& container);
  void AddEventMsg(int eventId, uint32_t param1, uint32_t param2, const std::string& desc, int streamType);
  void ResetRenderStatsPeriod();
  void SetLocalViewRenderable(bool renderable);
  // The next frame each preview draws counts as a first frame again.
  void ResetPreviewStats();
  bool HasPreviewView() const;
  // With custom processing the previews show the render branch's picture,
  // which is also the one encoded.
  void DrawRenderBranchInPreviews(platform::SampleBuffer* sample, int64_t rotation);
  void DrawClockInto(platform::SampleBuffer& sample);

  static std::atomic<int64_t> lastEncodedGopIndex_;

  // First, so it goes last: whoever waits for this module's end (its
  // engine's teardown) waits for its camera and pre-processor as well.
  std::shared_ptr<void> lifetimeToken_;
  const std::shared_ptr<audio::AudioEngine> engine_;
  const std::shared_ptr<ZoCCameraCapturer> cameraCapturer_;
  const std::shared_ptr<ZoCSnapshotManager> snapshotManager_;
  ZoCKeyPointReportModule* keyPoints_ = nullptr;
  ZoThrottleBlock audioSendLogger_;
  ZoThrottleBlock customCaptureLogger_;
  ZoThrottleBlock encodeErrorLogger_;
  ZoThrottleBlock zeroSizeLogger_;

  mutable std::mutex mutex_;
  std::shared_ptr<ZoCVideoPreprocessorEx> videoPreproccessor_;
  std::shared_ptr<ZoCVideoEncoder> videoEncoder_;
  std::shared_ptr<ZoCVideoEncoder> smallVideoEncoder_;
  std::shared_ptr<ZoCRenderStats> renderStats_;
  std::shared_ptr<ZoCScreenCapturerBase> screenCapture_;
  std::shared_ptr<ZoCScreenCapturerBase> windowCapture_;
  std::weak_ptr<ZoICaptureAndEncDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;
  std::weak_ptr<ZoICustomPreprocessDelegate> customPreprocessDelegate_;
  ZoSize videoSize_;
  ZoSize smallVideoSize_;

  std::atomic<int32_t> streamType_{0};
  std::atomic<uint64_t> videoEnableFlag_{0};
  std::atomic<uint64_t> audioEnableFlag_{0};
  std::atomic<uint64_t> videoPauseFlag_{0};
  std::atomic<bool> isPushing_{false};
  std::atomic<bool> isPaused_{false};
  std::atomic<bool> hasCapture_{false};
  std::atomic<bool> hasRecvFirstVideoFrame_{false};
  std::atomic<bool> isScreenRecording_{false};
  std::atomic<bool> isScreenRecordPaused_{false};
  std::atomic<bool> isScreenRecordLaunching_{false};
  std::atomic<int32_t> invalidEncoderSessionCount_{0};
  std::atomic<int32_t> idrFps_{15};
  std::atomic<uint64_t> lastEncodedFrameIndex_{0};
  std::atomic<bool> enableBFrame_{false};
  std::atomic<bool> enableSmallVideo_{false};
  std::atomic<uint32_t> smallVideoBitrate_{0};
  std::atomic<uint32_t> smallVideoFps_{0};

  std::atomic<int32_t> videoFPS_{15};
  std::atomic<int64_t> videoResolution_{5};
  std::atomic<int64_t> videoBitrate_{0};
  std::atomic<int64_t> videoEncodeGop_{0};
  std::atomic<int32_t> minQP_{0};
  std::atomic<int32_t> maxQP_{51};
  std::atomic<int32_t> rcMethod_{0};
  std::atomic<bool> realtimeMode_{false};
  std::atomic<bool> enableRPS_{false};
  std::atomic<bool> enableVideoHWAcceleration_{true};
  std::atomic<bool> isAnnexB_{false};
  std::atomic<bool> enableFpsLimit_{false};
  std::atomic<bool> enableNalCallback_{false};
  std::atomic<bool> enableMirror_{false};
  std::atomic<int64_t> homeOrientation_{0};
  std::atomic<int64_t> rotation_{0};
  std::atomic<int64_t> outputRotation_{0};
  std::atomic<bool> enableCameraCapture_{true};
  std::atomic<bool> enableFrontCamera_{true};
  std::atomic<bool> enableFaceDetect_{true};
  std::atomic<bool> enableClockOverlay_{false};
  std::atomic<bool> enableCustomProcess_{false};
  std::atomic<int64_t> customPreprocessFormat_{0};
  std::atomic<int64_t> customRenderFormat_{0};
  std::atomic<bool> enableBlackStreamNal_{false};
  std::atomic<bool> enablePureAudioPush_{false};
  std::atomic<bool> enableMute_{false};
  std::atomic<int32_t> audioFormat_{10};
  std::atomic<bool> lockOutput_{false};
  std::atomic<uint64_t> pauseTS_{0};

  // Local and application audio.
  std::shared_ptr<ZoCAudioCaptureDataCallback> audioRawCaptureCallback_;
  std::shared_ptr<ZoCAudioCaptureDataCallback> audioCaptureCallback_;
  std::shared_ptr<ZoCEncodedAudioDataCallback> encodedAudioCallback_;
  std::shared_ptr<ZoCAudioEncodeUlvoDataCallback> audioEncodedUlvoCallback_;
  const std::shared_ptr<AudioDataSender> audioDataSender_ = std::make_shared<AudioDataSender>();
  std::mutex audioCallbackFormatMutex_;
  std::shared_ptr<audio::DataCallbackFormat> audioCallbackDataFormat_;
  mutable std::mutex audioBufferLock_;
  std::unique_ptr<uint8_t[]> audioBuffer_;
  int32_t audioBufferOffset_ = 0;
  std::mutex mixerMutex_;
  std::shared_ptr<ZoReplayKitMixer> replayMixer_;
  std::mutex mutedRequestMutex_;
  uint64_t mutedRequestId_ = 0;
  std::atomic<bool> customAudioMuted_{false};
  std::atomic<bool> enableCustomAudioCapture_{false};
  std::atomic<bool> enableAudioPreview_{false};

  // Paused, background and black frames.
  mutable std::mutex pauseMutex_;
  std::shared_ptr<ZoSNALPacket> backgroundNAL_;
  std::shared_ptr<platform::Image> pauseImage_;
  std::shared_ptr<platform::DispatchTimer> backgroundTimer_;
  std::shared_ptr<platform::DispatchTimer> blackStreamNalTimer_;
  std::atomic<int64_t> pauseFPS_{kMinPauseFps};
  std::atomic<int64_t> pauseTime_{300};
  std::atomic<uint64_t> lastFPSTickMS_{0};

  // Application video; `customMutex_` is the monitor of the pictures.
  mutable std::recursive_mutex customMutex_;
  std::vector<QueuedPicture> sampleBufferArray_;
  std::unique_ptr<ZoCThread> sampleBufferLoopThread_;
  std::shared_ptr<std::atomic<bool>> customLoopCancelled_;
  std::mutex customSleepMutex_;
  std::condition_variable customSleepCv_;
  bool isLastSampleBuffer_ = false;
  bool hasProcessedVideoFrame_ = false;
  ZoSize originSampleBufferSize_;
  std::atomic<int64_t> sampleHomeOrientation_{1};
  std::atomic<bool> preprocessInCustomMode_{false};
  std::atomic<bool> autoSampleBufferSize_{false};
  // The frame waiting for the camera queue, with its picture held.
  struct PendingPreprocess {
    ZoSVFrame frame;
    std::shared_ptr<platform::SampleBuffer> sample;
  };
  std::mutex preprocessHandOffMutex_;
  std::optional<PendingPreprocess> pendingPreprocess_;
  bool preprocessHandOffScheduled_ = false;
  std::atomic<uint64_t> droppedPreprocessFrames_{0};

  // Previews and watermark.
  mutable std::mutex previewMutex_;
  // The previews hold their views: the container holds only the surface.
  std::vector<std::shared_ptr<ZoCRenderView>> renderViews_;
  // Per preview, the observer that sizes its surface with its container.
  std::map<const ZoCRenderView*, platform::NotificationCenter::Token> previewSizeObservers_;
  std::shared_ptr<ZoCRenderView> renderView_;
  std::atomic<int64_t> renderMode_{0};
  std::shared_ptr<platform::Image> watermark_;
  double watermarkPosX_ = 0;
  double watermarkPosY_ = 0;
  ZoRect watermarkNormalization_;
  std::atomic<bool> forbidSharpness_{true};
  std::shared_ptr<ZoBeautyManager> beautyManager_;
  std::atomic<std::shared_ptr<ZoAudioEffectManager>> audioEffectManager_;
  std::atomic<bool> enableTouchFocus_{false};
  std::atomic<bool> enableZoom_{false};
  std::atomic<bool> enableGSensor_{false};
};

}  // namespace zomirel::api
