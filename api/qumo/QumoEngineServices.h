// What the engine builds on, as factories: the network facade, the capture
// and screen modules, the audio effect manager, the audio engine and the
// key-point report cache. MakeEngineServices composes the real ones; tests
// pass their own. A factory that is missing or answers null leaves the
// object out, and the engine skips every call to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/ZoCCaptureAndEncDelegates.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "api/qumo/QumoRemoteRender.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoCloudDef.h"
#include "qumo/QumoDispatch.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {
namespace platform {
struct Image;
class PixelBuffer;
class View;
namespace capture {
class CameraDevice;
}  // namespace capture
}  // namespace platform
namespace audio {
class AudioEngine;
class AudioPlayManager;
class AudioSubStreamApple;
}  // namespace audio
}  // namespace zomirel

namespace zomirel::api {

// What the engine asks of a capture-and-encode module (camera stream 2, sub
// stream 7) for its own life cycle; the module's other calls belong to the
// Parts that drive it.
class ZoICaptureAndEnc {
 public:
  virtual ~ZoICaptureAndEnc() = default;
  virtual int32_t streamType() const = 0;
  virtual void setID(const std::string& id) = 0;
  virtual void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) = 0;
  // Drops the delegate, the notify delegate and the custom pre-process
  // delegate at once.
  virtual void detachDelegates() = 0;
  // The module holds `token` until it has ended, however long a task of its
  // own keeps it after the engine let go.
  virtual void holdUntilEnd(std::shared_ptr<void> /*token*/) {}
  // The engine's music and effects, kept by the camera module for its owner.
  virtual void setAudioEffectManager(std::shared_ptr<ZoAudioEffectManager> /*manager*/) {}
  // The room's quality decisions for what this module encodes.
  virtual void setAudioQosWithFrameLen(int64_t /*frameLenMs*/, int64_t /*encBitrate*/, float /*fecRate*/) {}
  virtual void setVideoQosWithFps(int64_t /*fps*/, int64_t /*gop*/, int64_t /*bitrate*/, int32_t /*totalBitrate*/,
                                  ZoSize /*size*/, uint32_t /*streamType*/) {}
  virtual void setVideoQosWithIDRFps(int64_t /*fps*/) {}
  virtual void enableNearestRPS(int64_t /*mode*/) {}
  virtual void startPush() = 0;
  virtual bool isPushing() const = 0;
  virtual void stop() = 0;
  virtual void stopCustomCapture() = 0;
  // Whether the encoder can use reference-picture selection.
  virtual bool isRPSSupported() const { return false; }

  // ---- capture and encode configuration, local preview and local audio ----
  // Every reconfiguration sits between lockOutput(true) and
  // lockOutput(false), so no frame leaves from half the settings.
  virtual void setStreamType(int32_t type) = 0;
  virtual void setIsAnnexB(bool annexB) = 0;
  // Where encoded frames go (onEncNAL, on the encoder's thread).
  virtual void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) = 0;
  virtual void setAudioFormat(int32_t format) = 0;
  virtual void setEnableEosMode(bool enable) = 0;
  virtual void lockOutput(bool lock) = 0;
  virtual void setEnableFaceDetect(bool enable) = 0;
  virtual void setEnableTouchFocus(bool enable) = 0;
  virtual void setEnableRPS(bool enable) = 0;
  virtual void setRenderMode(int64_t mode) = 0;
  virtual void setVideoBitrate(int64_t kbps) = 0;
  virtual void setVideoFPS(int32_t fps) = 0;
  virtual void setVideoEncodeGop(int64_t seconds) = 0;
  virtual void setOutputRotation(int64_t rotation) = 0;
  virtual void setRotation(int64_t rotation) = 0;
  virtual void setPauseTime(int64_t seconds) = 0;
  virtual void setRealtimeMode(bool realtime) = 0;
  virtual void setVideoResolution(int64_t code) = 0;
  virtual void setVideoSize(ZoSize size) = 0;
  virtual ZoSize videoSize() const = 0;
  virtual void setEnableFpsLimit(bool enable) = 0;
  virtual void setPreprocessInCustomMode(bool enable) = 0;
  virtual void setRcMethod(int32_t method) = 0;
  virtual void setEnableGSensor(bool enable) = 0;
  virtual void enableSmallVideo(bool enable, ZoSize size, int64_t bitrate, int64_t fps) = 0;
  // The camera-capture bit of the module's video mask.
  virtual void startVideoCapture() = 0;
  virtual void stopVideoCapture() = 0;
  // On the main queue; a null view is ignored.
  virtual void addRenderView(const std::shared_ptr<platform::View>& view) = 0;
  virtual void removeRenderView(const std::shared_ptr<platform::View>& view) = 0;
  // 1 mirrored, 2 not mirrored, passed on unchanged.
  virtual void setLocalMirrorMode(int64_t mode) = 0;
  virtual void setEnableMirror(bool mirror) = 0;
  // The audio-record bit of the module's audio mask.
  virtual void startAudioRecord() = 0;
  virtual void stopAudioRecord() = 0;
  virtual void setEnableMute(bool mute) = 0;
  virtual bool enableMute() const = 0;

  // ---- beauty, watermark, snapshots and the background state ----
  // A module without a pre-processor has no manager; the answers below are
  // those of such a module.
  virtual std::shared_ptr<ZoBeautyManager> beautyManagerWithControl(
      std::weak_ptr<ZoBeautyManagerTraitControl> /*control*/) {
    return nullptr;
  }
  // The rectangle in fractions of the picture, before the image.
  virtual void setWatermarkNormalization(ZoRect /*rect*/) {}
  virtual void setWatermark(std::shared_ptr<platform::Image> /*image*/) {}
  // Source 1 the preview view, any other the next frame to encode.
  virtual void snapshotFrom(uint32_t /*source*/, QumoSnapshotBlock completion) {
    if (completion) completion(nullptr);
  }
  virtual void notifyAppStateInBackground(bool /*background*/) {}
  // ---- video muting and black frames ----
  // While muted the module sends no pictures, or the pause image at the
  // pause rate (held within 5..10 by the module), or black frames.
  virtual void setVideoMuted(bool muted) = 0;
  virtual void setPauseImage(std::shared_ptr<platform::Image> image) = 0;
  virtual void setPauseFPS(int64_t fps) = 0;
  virtual void setEnableBlackStreamNal(bool enable) = 0;
  // A pause image or black frames can stand in for the camera.
  virtual bool isBlackStreamAvailable() const = 0;
  virtual void restartIDR(int32_t streamType) = 0;

  // ---- device manager: the camera in use and the device tests ----
  // The camera the module captures from, null for none; a switch happens on
  // the module's processing queue.
  virtual std::shared_ptr<platform::capture::CameraDevice> currentCamera() const { return nullptr; }
  virtual void setCurrentCamera(std::shared_ptr<platform::capture::CameraDevice> /*device*/) {}
  // The test bits of the module's video and audio masks: the camera or the
  // microphone runs while its mask is not 0.
  virtual void startVideoTest() {}
  virtual void stopVideoTest() {}
  virtual void startAudioCaptureTest() {}
  virtual void stopAudioCaptureTest() {}
  // ---- application frames, and capture settings of the JSON commands ----
  // 0 when started; -1 when it already runs.
  virtual int32_t startCustomCapture() = 0;
  // The frame's sample buffer must be set; the module takes its own
  // reference before the call returns.
  virtual void sendVideoFrame(const ZoSVFrame& frame) = 0;
  virtual void setEnableCustomAudioCapture(bool enable) = 0;
  virtual void setEnableCustomProcess(bool enable) = 0;
  virtual void setAudioSampleRate(int32_t rate) = 0;
  virtual void setEnableSoftAEC(bool enable) = 0;
  virtual void setEnableSoftANS(bool enable) = 0;
  virtual void setEnableSoftAGC(bool enable) = 0;
  virtual void setCameraPreviewOrientation(int64_t orientation) = 0;
  // ---- custom rendering and pre-processing (internal formats: 1 NV12,
  // 2 I420, 3 BGRA, 4 texture, 0 none) ----
  // Who receives the frames of custom pre-processing and the loss of its
  // GL context.
  virtual void setCustomPreprocessDelegate(std::weak_ptr<ZoICustomPreprocessDelegate> /*delegate*/) {}
  virtual void setCustomPreprocessFormat(int64_t /*format*/) {}
  // The format of the frames offered to a custom renderer.
  virtual void setCustomRenderFormat(int64_t /*format*/) {}
  // A picture a custom renderer edited in BGRA, as the encoder takes it:
  // the same buffer unless custom processing is on, else a new NV12 one.
  virtual std::shared_ptr<platform::PixelBuffer> createPixelBufferForEncodeFromBGRABuffer(
      const std::shared_ptr<platform::PixelBuffer>& bgra) {
    return bgra;
  }
};

// The same for the screen-share module.
class ZoIScreenAndEnc {
 public:
  virtual ~ZoIScreenAndEnc() = default;
  virtual void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) = 0;
  virtual void detachDelegates() = 0;
  virtual void holdUntilEnd(std::shared_ptr<void> /*token*/) {}
  // The room's quality decisions for the shared screen.
  virtual void setVideoQosWithFps(int64_t /*fps*/, int64_t /*kbps*/, int32_t /*totalKbps*/, ZoSize /*size*/,
                                  uint32_t /*streamType*/) {}
  virtual void setVideoQosWithIDRFps(int64_t /*fps*/) {}
  virtual void enableNearestRPS(int64_t /*mode*/) {}
  virtual void stopVideoCapture() = 0;
  // The encoder settings of the shared screen, bracketed by lockOutput.
  virtual void lockOutput(bool lock) = 0;
  virtual void setVideoSize(ZoSize size) = 0;
  virtual void setVideoFPS(int32_t fps) = 0;
  virtual void setVideoBitrate(int64_t kbps) = 0;
  virtual void setRcMethod(int32_t method) = 0;
  // Watermark and snapshots as for the camera; the screen has no view, so
  // a snapshot from the view is null.
  virtual void setWatermarkNormalization(ZoRect /*rect*/) {}
  virtual void setWatermark(std::shared_ptr<platform::Image> /*image*/) {}
  virtual void snapshotFrom(uint32_t /*source*/, QumoSnapshotBlock completion) {
    if (completion) completion(nullptr);
  }

  // ---- sharing: the module's settings at start and room entry ----
  virtual void setID(const std::string& id) = 0;
  virtual void setStreamType(int32_t type) = 0;
  virtual void setIsAnnexB(bool annexB) = 0;
  // Encoded frames go to onScreenCaptureEncNAL.
  virtual void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) = 0;
  virtual void setEnableVideoHWAcceleration(bool enable) = 0;
  virtual void setEnableRPS(bool enable) = 0;
  virtual void setRenderMode(int64_t mode) = 0;
  virtual void setVideoEncodeGop(int64_t seconds) = 0;
  virtual void setRealtimeMode(bool realtime) = 0;
  // ---- the shared source: 1 a display, 2 a window by its number ----
  virtual void setVideoInputSource(int64_t source) = 0;
  virtual void setDisplayID(int64_t id) = 0;
  virtual void setCropRect(ZoRect rect) = 0;
  virtual void setCapturesCursor(bool captures) = 0;
  virtual void setHighlight(bool highlight) = 0;
  virtual void addExcludedWindow(int64_t id) = 0;
  virtual void removeExcludedWindow(int64_t id) = 0;
  virtual void removeAllExcludedWindows() = 0;
  virtual void addIncludedShareWindow(int64_t id) = 0;
  virtual void removeIncludedShareWindow(int64_t id) = 0;
  virtual void removeAllIncludedShareWindows() = 0;
  // ---- running ----
  virtual void startVideoCapture() = 0;
  virtual void pauseCapture() = 0;
  virtual void resumeCapture() = 0;
  virtual void restartIDR() = 0;
  // On the main queue: the local preview fills `container`.
  virtual void setRenderContainerView(const std::shared_ptr<platform::View>& container) = 0;
  // The format of the frames offered to a custom renderer.
  virtual void setCustomRenderFormat(int64_t /*format*/) {}
};

// What screen sharing lists and measures: the displays and the windows on
// offer, and a display's size; none for an unknown display.
struct ZoScreenSources {
  std::function<std::vector<QumoScreenCaptureSourceInfo>()> screen_list;
  std::function<std::vector<QumoScreenCaptureSourceInfo>()> window_list;
  std::function<std::optional<ZoSize>(int64_t display_id)> display_size;
  // The main screen's size in pixels (cloud mixing sizes its output by it);
  // none without a screen.
  std::function<std::optional<ZoSize>()> main_screen_size;
  // Brings the windows of the application running as that process to the
  // front (a shared window is highlighted with its application in front).
  std::function<void(int32_t pid)> activate_process;
};

// What the engine asks of its audio effect manager.
class ZoIAudioEffectControl {
 public:
  virtual ~ZoIAudioEffectControl() = default;
  virtual void setVoiceVolume(int32_t volume) = 0;
  virtual void stopAllEffects() = 0;
  virtual void enableVoiceEarMonitor(bool enable) = 0;
  // The manager itself, for the application and the engine's sound effects
  // and background music; a stand-in without one leaves those undone.
  virtual std::shared_ptr<ZoAudioEffectManager> manager() { return nullptr; }

  // ---- device manager: the speaker test's music under an engine id ----
  // Plays the file (heard locally only when `publish` is false); onComplete
  // gets the end code, 0 at the normal end. A manager without a music
  // player does nothing.
  virtual void startPlayMusic(int64_t /*id*/, const std::string& /*path*/, bool /*publish*/,
                              std::function<void(int32_t code)> /*onComplete*/) {}
  virtual void stopPlayMusic(int64_t /*id*/) {}
};

// ---- device manager: cameras and the devices' volume levels ----
// The cameras the platform knows, in its order, and its default camera
// (null when there is none).
struct ZoCameraSources {
  std::function<std::vector<std::shared_ptr<platform::capture::CameraDevice>>()> camera_list;
  std::function<std::shared_ptr<platform::capture::CameraDevice>()> default_camera;
};

// What the device tests ask of the engine's volume evaluator: the level of
// the captured or the played-out audio at each tick of its timer, on the
// engine queue, until stopped.
class ZoIDeviceTestVolumes {
 public:
  virtual ~ZoIDeviceTestVolumes() = default;
  virtual void startMicTestOnTimer(std::function<void(int64_t level)> onLevel) = 0;
  virtual void stopMicTest() = 0;
  virtual void startSpeakerTestOnTimer(std::function<void(int64_t level)> onLevel) = 0;
  virtual void stopSpeakerTest() = 0;
};

struct QumoEngineServices {
  // The network facade, given the terminal type (2) and the packed SDK
  // version.
  std::function<std::shared_ptr<ZoINetworkFacade>(uint32_t terminal_type, uint32_t sdk_version)> make_network;
  std::function<std::shared_ptr<ZoICaptureAndEnc>(int32_t stream_type)> make_capture;
  std::function<std::shared_ptr<ZoIScreenAndEnc>()> make_screen_capture;
  // Made on first use with the engine queue and the delegate queue of that
  // moment.
  std::function<std::shared_ptr<ZoIAudioEffectControl>(std::shared_ptr<QumoDispatchQueue> engine_queue,
                                                       std::shared_ptr<QumoDispatchQueue> delegate_queue)>
      make_audio_effect_manager;
  std::function<std::shared_ptr<audio::AudioEngine>()> audio_engine;
  std::function<audio::AudioPlayManager*()> play_manager;
  // Hands a report cache file to the key-point report module.
  std::function<void(const std::string& path)> load_report_cache;
  // The documents folder, where the report cache lives.
  std::function<std::string()> documents_dir;
  // Remote members: one render-and-decode module per member stream, made
  // when the member is first seen.
  std::function<std::shared_ptr<ZoIRemoteRender>()> make_remote_render;
  ZoScreenSources screen_sources;
  // ---- device manager ----
  ZoCameraSources camera_sources;
  // Starts reporting cameras plugged in and removed (as platform
  // notifications); the engine keeps what it answers for its life.
  std::function<std::shared_ptr<void>()> watch_cameras;
  // Installs the system-audio loopback driver when it is missing or older
  // (an empty path lets the installer pick the package): progress on the
  // installer's thread, then the install state (0..4) once.
  std::function<void(const std::string& path, std::function<void(int32_t progress)> progress,
                     std::function<void(int32_t state)> completion)>
      install_audio_plugin;
  // The stream the application's external audio is mixed through, over
  // the audio engine this engine drives; made on the first switch.
  std::function<std::shared_ptr<audio::AudioSubStreamApple>(std::shared_ptr<audio::AudioEngine> audio)>
      make_external_audio;
};

// The real composition: the room core's facade, the capture-and-encode
// modules of the camera and sub streams, the screen-share module, the
// process's audio engine and play manager, the key-point report module, and
// the audio effect manager over the process's music manager.
QumoEngineServices MakeEngineServices();

// What sharedInstance composes the shared engine from: MakeEngineServices
// unless a test set its own (an empty function puts the real one back).
void SetSharedEngineServicesFactory(std::function<QumoEngineServices()> factory);

}  // namespace zomirel::api
