// What the engine tests share: services that record what the engine asks of
// them instead of starting the room core or the audio engine, a network
// facade that records its calls and raises the core's reports from a thread
// named as the core's work thread, stand-ins for the capture and effect
// modules, a delegate that records its calls, and bounded waits for the
// engine queue and the main queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/ZoBeautyManager.h"
#include "api/common/ZoCPusherUtil.h"
#include "api/qumo/QumoAudioEffectControl.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineServices.h"
#include "basic/module/ZoCEventRecorder.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/DispatchQueue.h"
#include "platform/capture/CameraDevice.h"
#include "qumo/QumoCloud.h"
#include "tests/support/WaitUntil.h"

namespace zomirel::api::testkit {

// Calls in order, from any thread.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the text by value and moves it in, so callers can pass a text they have just put
    // together without a second copy.
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // adding calls.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> StartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    // Goes through Calls(), which takes the lock itself. Holding mutex_ here as well would lock it
    // twice on one thread, which std::mutex does not allow.
    for (const auto& call : Calls()) {
      // rfind with position 0 can match only at the very start, so this is a starts-with test that
      // does not search the rest. An empty prefix matches each call, which LocalMediaRig::Calls
      // relies on for its default.
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }
  size_t Count(const std::string& call) const {
    // Matches whole entries, unlike StartingWith: "net.ExitRoom" does not count
    // "net.ExitRoomLater".
    const auto all = Calls();
    return static_cast<size_t>(std::count(all.begin(), all.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Stands in for a capture module. Setters write "capture<type>.<call>" to the shared log and do no
// media work; the few values that are asked for again, such as size, mute and camera, are kept so
// the getters can answer. Calls may come on the engine's queue while a test reads from its own
// thread, hence the mutex and the atomics.
class FakeCapture : public ZoICaptureAndEnc {
 public:
  // The log is shared with the other fakes of a test, so the order of calls across modules can be
  // checked, not just within one.
  FakeCapture(int32_t type, std::shared_ptr<CallLog> log) : type_(type), log_(std::move(log)) {}
  int32_t streamType() const override { return type_; }
  void setID(const std::string& id) override { Add("setID:" + id); }
  // The delegate itself is not kept, so this fake never sends a notification back.
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate>) override { Add("setNotifyDelegate"); }
  // Logged only. delegate_ stays set, so Delegate() goes on answering for as long as the engine's
  // delegate lives.
  void detachDelegates() override { Add("detachDelegates"); }
  // Kept as a module keeps it: until this fake goes.
  void holdUntilEnd(std::shared_ptr<void> token) override { end_token_ = std::move(token); }
  // A module with a pre-processor answers with its manager; this one with
  // `beauty` (none by default).
  std::shared_ptr<ZoBeautyManager> beautyManagerWithControl(std::weak_ptr<ZoBeautyManagerTraitControl>) override {
    return beauty;
  }
  // Not guarded by mutex_, so a test has to set it before the engine can ask for it.
  std::shared_ptr<ZoBeautyManager> beauty;
  // Kept without a log line, so it does not appear when a test compares the full call list; look
  // at audioEffectManager() instead.
  void setAudioEffectManager(std::shared_ptr<ZoAudioEffectManager> manager) override {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_effect_manager_ = std::move(manager);
  }
  std::shared_ptr<ZoAudioEffectManager> audioEffectManager() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audio_effect_manager_;
  }
  void setAudioQosWithFrameLen(int64_t frameLenMs, int64_t encBitrate, float fecRate) override {
    // The cast cuts the rate down to a whole number: 20.0 is logged as "20", and 0.5 as "0".
    Add("setAudioQos:" + std::to_string(frameLenMs) + "," + std::to_string(encBitrate) + "," +
        std::to_string(static_cast<int>(fecRate)));
  }
  void setVideoQosWithFps(int64_t fps, int64_t gop, int64_t bitrate, int32_t totalBitrate, ZoSize size,
                          uint32_t streamType) override {
    // Six fields in parameter order: 15 fps, gop 3, 600, total 700, 640 by 360 and type 2 give
    // "setVideoQos:15,3,600,700,640x360,2".
    Add("setVideoQos:" + std::to_string(fps) + "," + std::to_string(gop) + "," + std::to_string(bitrate) + "," +
        std::to_string(totalBitrate) + "," + Size(size) + "," + std::to_string(streamType));
  }
  void setVideoQosWithIDRFps(int64_t fps) override { Add("setVideoQosWithIDRFps:" + std::to_string(fps)); }
  void enableNearestRPS(int64_t mode) override { Add("enableNearestRPS:" + std::to_string(mode)); }
  void startPush() override { Add("startPush"); }
  // Stays false even after startPush, which only logs. Engine code that asks this sees a module
  // that is not pushing.
  bool isPushing() const override { return false; }
  void stop() override { Add("stop"); }
  void stopCustomCapture() override { Add("stopCustomCapture"); }
  bool isRPSSupported() const override { return rps_supported; }

  // Only logged: type_ keeps the value from the constructor, so the log prefix does not change in
  // the middle of a test.
  void setStreamType(int32_t type) override { Add("setStreamType:" + std::to_string(type)); }
  void setIsAnnexB(bool annexB) override { Add("setIsAnnexB:" + Flag(annexB)); }
  void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) override {
    {
      // Stored before it is logged, so a test that finds "setDelegate" in the log can count on
      // Delegate() having the new one. The lock ends first, so mutex_ is not held while the log
      // takes its own.
      std::lock_guard<std::mutex> lock(mutex_);
      delegate_ = delegate;
    }
    Add("setDelegate");
  }
  void setAudioFormat(int32_t format) override { Add("setAudioFormat:" + std::to_string(format)); }
  void setEnableEosMode(bool enable) override { Add("setEnableEosMode:" + Flag(enable)); }
  void lockOutput(bool lock) override { Add("lockOutput:" + Flag(lock)); }
  void setEnableFaceDetect(bool enable) override { Add("setEnableFaceDetect:" + Flag(enable)); }
  void setEnableTouchFocus(bool enable) override { Add("setEnableTouchFocus:" + Flag(enable)); }
  void setEnableRPS(bool enable) override { Add("setEnableRPS:" + Flag(enable)); }
  void setRenderMode(int64_t mode) override { Add("setRenderMode:" + std::to_string(mode)); }
  void setVideoBitrate(int64_t kbps) override { Add("setVideoBitrate:" + std::to_string(kbps)); }
  void setVideoFPS(int32_t fps) override { Add("setVideoFPS:" + std::to_string(fps)); }
  void setVideoEncodeGop(int64_t seconds) override { Add("setVideoEncodeGop:" + std::to_string(seconds)); }
  void setOutputRotation(int64_t rotation) override { Add("setOutputRotation:" + std::to_string(rotation)); }
  void setRotation(int64_t rotation) override { Add("setRotation:" + std::to_string(rotation)); }
  void setPauseTime(int64_t seconds) override { Add("setPauseTime:" + std::to_string(seconds)); }
  void setRealtimeMode(bool realtime) override { Add("setRealtimeMode:" + Flag(realtime)); }
  void setVideoResolution(int64_t code) override { Add("setVideoResolution:" + std::to_string(code)); }
  // The size is kept as well as logged, because videoSize() has to give back what was last set.
  // Until then it gives the default ZoSize.
  void setVideoSize(ZoSize size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_ = size;
    }
    Add("setVideoSize:" + Size(size));
  }
  ZoSize videoSize() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }
  void setEnableFpsLimit(bool enable) override { Add("setEnableFpsLimit:" + Flag(enable)); }
  void setPreprocessInCustomMode(bool enable) override { Add("setPreprocessInCustomMode:" + Flag(enable)); }
  void setRcMethod(int32_t method) override { Add("setRcMethod:" + std::to_string(method)); }
  void setEnableGSensor(bool enable) override { Add("setEnableGSensor:" + Flag(enable)); }
  void enableSmallVideo(bool enable, ZoSize size, int64_t bitrate, int64_t fps) override {
    Add("enableSmallVideo:" + Flag(enable) + "," + Size(size) + "," + std::to_string(bitrate) + "," +
        std::to_string(fps));
  }
  void startVideoCapture() override { Add("startVideoCapture"); }
  void stopVideoCapture() override { Add("stopVideoCapture"); }
  void addRenderView(const std::shared_ptr<platform::View>& view) override {
    // Tells only whether there was a view, not which one. A test that needs to tell views apart
    // overrides this.
    Add(std::string("addRenderView:") + (view ? "view" : "null"));
  }
  void removeRenderView(const std::shared_ptr<platform::View>& view) override {
    Add(std::string("removeRenderView:") + (view ? "view" : "null"));
  }
  void setLocalMirrorMode(int64_t mode) override { Add("setLocalMirrorMode:" + std::to_string(mode)); }
  void setEnableMirror(bool mirror) override { Add("setEnableMirror:" + Flag(mirror)); }
  void startAudioRecord() override { Add("startAudioRecord"); }
  void stopAudioRecord() override { Add("stopAudioRecord"); }
  void setEnableMute(bool mute) override {
    // Atomic rather than under mutex_, as it is a single flag that stands alone; it is set before
    // the log line, so whoever sees the line also sees the new state.
    mute_ = mute;
    Add("setEnableMute:" + Flag(mute));
  }
  bool enableMute() const override { return mute_; }
  // Watermark, snapshots and the background state: recorded; a snapshot
  // is held until the test answers it.
  void setWatermarkNormalization(ZoRect rect) override { Add("setWatermarkNormalization:" + Rect(rect)); }
  void setWatermark(std::shared_ptr<platform::Image> image) override {
    Add(std::string("setWatermark:") + (image ? "image" : "null"));
  }
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Holds one request. A second snapshot before TakeSnapshot replaces the first, whose block
      // is then dropped without being called.
      snapshot_ = std::move(completion);
    }
    Add("snapshotFrom:" + std::to_string(source));
  }
  void notifyAppStateInBackground(bool background) override {
    Add("notifyAppStateInBackground:" + Flag(background));
  }
  QumoSnapshotBlock TakeSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves null behind, so each request can be taken once and a second call gives null. The
    // caller runs the block itself, outside the lock.
    return std::exchange(snapshot_, nullptr);
  }
  static std::string Rect(ZoRect rect) {
    // Large enough: %g writes at most 13 characters for a double, such as "-1.23457e+308", so four
    // numbers, three commas and the ending zero need 56.
    char text[64];
    // %g drops trailing zeros, so the rect 0.1, 0.1, 0.25, 0 is written as "0.1,0.1,0.25,0".
    std::snprintf(text, sizeof text, "%g,%g,%g,%g", rect.x, rect.y, rect.width, rect.height);
    return text;
  }
  void setVideoMuted(bool muted) override { Add("setVideoMuted:" + Flag(muted)); }
  void setPauseImage(std::shared_ptr<platform::Image> image) override {
    // A null image clears the flag again, which isBlackStreamAvailable then reflects.
    has_pause_image_ = image != nullptr;
    Add(std::string("setPauseImage:") + (image ? "image" : "null"));
  }
  void setPauseFPS(int64_t fps) override { Add("setPauseFPS:" + std::to_string(fps)); }
  void setEnableBlackStreamNal(bool enable) override {
    black_frames_ = enable;
    Add("setEnableBlackStreamNal:" + Flag(enable));
  }
  // Either source is enough. With a pause image set, turning black frames off still leaves this
  // true; it becomes false once both are gone.
  bool isBlackStreamAvailable() const override { return has_pause_image_ || black_frames_; }
  void restartIDR(int32_t streamType) override { Add("restartIDR:" + std::to_string(streamType)); }
  // Device manager: the camera in use ("setCurrentCamera:<id>" or ":null")
  // and the device tests.
  std::shared_ptr<platform::capture::CameraDevice> currentCamera() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null until setCurrentCamera has been called, which is the "no camera in use" case of the
    // device manager.
    return camera_;
  }
  void setCurrentCamera(std::shared_ptr<platform::capture::CameraDevice> device) override {
    // The id is read for the log before the pointer is moved away below; after the move `device`
    // would be null and the line would say "null".
    Add("setCurrentCamera:" + (device ? device->uniqueID() : std::string("null")));
    std::lock_guard<std::mutex> lock(mutex_);
    camera_ = std::move(device);
  }
  void startVideoTest() override { Add("startVideoTest"); }
  void stopVideoTest() override { Add("stopVideoTest"); }
  void startAudioCaptureTest() override { Add("startAudioCaptureTest"); }
  void stopAudioCaptureTest() override { Add("stopAudioCaptureTest"); }
  // Application frames and the JSON commands' capture settings. A frame is
  // logged "sendVideoFrame:<index>,<time stamp>,<angle>" and kept with its
  // own reference to the sample.
  int32_t startCustomCapture() override {
    Add("startCustomCapture");
    return 0;
  }
  // The copied frame points at its sample buffer without owning it. `sample` is the reference that
  // keeps the buffer alive, so a test can still read it after the sender has let go.
  struct SentFrame {
    ZoSVFrame frame;
    std::shared_ptr<platform::SampleBuffer> sample;
  };
  void sendVideoFrame(const ZoSVFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // shared_from_this needs a buffer that a shared_ptr already owns; on any other it throws
      // std::bad_weak_ptr. A frame without a sample buffer is kept with a null `sample`.
      sent_.push_back({frame, frame.sampleBuffer ? frame.sampleBuffer->shared_from_this() : nullptr});
    }
    Add("sendVideoFrame:" + std::to_string(frame.frameIndex) + "," + std::to_string(frame.timeStamp) + "," +
        std::to_string(frame.angle));
  }
  std::vector<SentFrame> SentFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the samples in it stay alive for as long as the test holds the result.
    return sent_;
  }
  void setEnableCustomAudioCapture(bool enable) override { Add("setEnableCustomAudioCapture:" + Flag(enable)); }
  void setEnableCustomProcess(bool enable) override { Add("setEnableCustomProcess:" + Flag(enable)); }
  void setAudioSampleRate(int32_t rate) override { Add("setAudioSampleRate:" + std::to_string(rate)); }
  void setEnableSoftAEC(bool enable) override { Add("setEnableSoftAEC:" + Flag(enable)); }
  void setEnableSoftANS(bool enable) override { Add("setEnableSoftANS:" + Flag(enable)); }
  void setEnableSoftAGC(bool enable) override { Add("setEnableSoftAGC:" + Flag(enable)); }
  void setCameraPreviewOrientation(int64_t orientation) override {
    Add("setCameraPreviewOrientation:" + std::to_string(orientation));
  }
  // Custom rendering and pre-processing. With `converts_bgra` the module
  // stands for one in custom processing: an edited BGRA picture comes back
  // as a new NV12 one.
  void setCustomPreprocessDelegate(std::weak_ptr<ZoICustomPreprocessDelegate> delegate) override {
    // Not logged, unlike setDelegate, so replacing the pre-process delegate leaves no trace in the
    // call list.
    std::lock_guard<std::mutex> lock(mutex_);
    preprocess_delegate_ = std::move(delegate);
  }
  std::shared_ptr<ZoICustomPreprocessDelegate> PreprocessDelegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null when no delegate was set and also once it is gone, as the fake holds it weakly.
    return preprocess_delegate_.lock();
  }
  void setCustomPreprocessFormat(int64_t format) override { Add("setCustomPreprocessFormat:" + std::to_string(format)); }
  void setCustomRenderFormat(int64_t format) override { Add("setCustomRenderFormat:" + std::to_string(format)); }
  std::shared_ptr<platform::PixelBuffer> createPixelBufferForEncodeFromBGRABuffer(
      const std::shared_ptr<platform::PixelBuffer>& bgra) override {
    // By default the same buffer goes back, so the caller gets the pointer it passed in. A null
    // input comes back as null even when conversion is on.
    if (!converts_bgra || !bgra) return bgra;
    return ZoCPusherUtil::newBGRAToNV12PixelBuffer(bgra.get());
  }
  // Atomic because a test may switch it while pictures are being handled on another thread.
  std::atomic<bool> converts_bgra{false};

  // The delegate the engine set, for handing it encoded frames.
  std::shared_ptr<ZoICaptureAndEncDelegate> Delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The returned pointer keeps the delegate alive while the test hands it frames; null if it has
    // ended or none was set.
    return delegate_.lock();
  }
  // "WxH" as the log writes sizes.
  static std::string Size(ZoSize size) {
    // Fractions are cut off, not rounded: 640 by 359.9 is written as "640x359".
    return std::to_string(static_cast<int64_t>(size.width)) + "x" + std::to_string(static_cast<int64_t>(size.height));
  }

  // A plain bool, so set it before the engine can read it from its own queue.
  bool rps_supported = false;

 private:
  static std::string Flag(bool value) { return value ? "YES" : "NO"; }
  // With type 2, "startPush" becomes "capture2.startPush". CallLog locks itself, so this may be
  // called with or without mutex_ held.
  void Add(const std::string& call) { log_->Add("capture" + std::to_string(type_) + "." + call); }
  int32_t type_;
  std::shared_ptr<CallLog> log_;
  // Guards the delegates, the size, the camera, the waiting snapshot, the sent frames and the
  // effect manager. The atomics, end_token_ and the public fields are outside it.
  mutable std::mutex mutex_;
  // Weak, so a fake that a test still holds does not keep the delegate alive.
  std::weak_ptr<ZoICaptureAndEncDelegate> delegate_;
  ZoSize size_;
  std::atomic<bool> mute_{false};
  QumoSnapshotBlock snapshot_;
  std::atomic<bool> has_pause_image_{false};
  std::atomic<bool> black_frames_{false};
  std::shared_ptr<platform::capture::CameraDevice> camera_;
  std::vector<SentFrame> sent_;
  // Let go only when the fake itself is destroyed. A test that keeps its FakeCapture therefore
  // also holds back the end that ReleaseAndAwaitEnd waits for.
  std::shared_ptr<void> end_token_;
  std::shared_ptr<ZoAudioEffectManager> audio_effect_manager_;
  std::weak_ptr<ZoICustomPreprocessDelegate> preprocess_delegate_;
};

// The screen-share module's encoder settings, recorded.
class FakeScreen : public ZoIScreenAndEnc {
 public:
  // Writes to the same log as the capture fakes; the fixed "screen." prefix tells its calls from
  // theirs.
  explicit FakeScreen(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate>) override { log_->Add("screen.setNotifyDelegate"); }
  // The stored delegate is left as it is, so Delegate() can still answer after this call.
  void detachDelegates() override { log_->Add("screen.detachDelegates"); }
  void setVideoQosWithFps(int64_t fps, int64_t kbps, int32_t totalKbps, ZoSize size, uint32_t streamType) override {
    // Five fields here against six for FakeCapture, as this call has no gop: 10 fps, 1600, total
    // 1700, 1280 by 720 and type 7 give "screen.setVideoQos:10,1600,1700,1280x720,7".
    log_->Add("screen.setVideoQos:" + std::to_string(fps) + "," + std::to_string(kbps) + "," +
              std::to_string(totalKbps) + "," + FakeCapture::Size(size) + "," + std::to_string(streamType));
  }
  void enableNearestRPS(int64_t mode) override { log_->Add("screen.enableNearestRPS:" + std::to_string(mode)); }
  void holdUntilEnd(std::shared_ptr<void> token) override { end_token_ = std::move(token); }
  void stopVideoCapture() override { log_->Add("screen.stopVideoCapture"); }
  void lockOutput(bool lock) override { log_->Add(std::string("screen.lockOutput:") + (lock ? "YES" : "NO")); }
  void setVideoSize(ZoSize size) override { log_->Add("screen.setVideoSize:" + FakeCapture::Size(size)); }
  void setVideoFPS(int32_t fps) override { log_->Add("screen.setVideoFPS:" + std::to_string(fps)); }
  void setVideoBitrate(int64_t kbps) override { log_->Add("screen.setVideoBitrate:" + std::to_string(kbps)); }
  void setRcMethod(int32_t method) override { log_->Add("screen.setRcMethod:" + std::to_string(method)); }
  void setWatermarkNormalization(ZoRect rect) override {
    log_->Add("screen.setWatermarkNormalization:" + FakeCapture::Rect(rect));
  }
  void setWatermark(std::shared_ptr<platform::Image> image) override {
    log_->Add(std::string("screen.setWatermark:") + (image ? "image" : "null"));
  }
  // As the real module: no view to take from, so null at once.
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override {
    log_->Add("screen.snapshotFrom:" + std::to_string(source));
    // Answered on the calling thread before this function returns, so the caller must be ready for
    // its block to run inside its own call. The log line is already there by then.
    completion(nullptr);
  }
  void setID(const std::string& id) override { log_->Add("screen.setID:" + id); }
  void setStreamType(int32_t type) override { log_->Add("screen.setStreamType:" + std::to_string(type)); }
  void setIsAnnexB(bool annexB) override { log_->Add("screen.setIsAnnexB:" + Flag(annexB)); }
  void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) override {
    {
      // The inner block ends the lock before the log is written, as in FakeCapture: state first,
      // then the line that announces it.
      std::lock_guard<std::mutex> lock(mutex_);
      delegate_ = delegate;
    }
    log_->Add("screen.setDelegate");
  }
  void setEnableVideoHWAcceleration(bool enable) override {
    log_->Add("screen.setEnableVideoHWAcceleration:" + Flag(enable));
  }
  void setEnableRPS(bool enable) override { log_->Add("screen.setEnableRPS:" + Flag(enable)); }
  void setRenderMode(int64_t mode) override { log_->Add("screen.setRenderMode:" + std::to_string(mode)); }
  void setVideoEncodeGop(int64_t seconds) override { log_->Add("screen.setVideoEncodeGop:" + std::to_string(seconds)); }
  void setRealtimeMode(bool realtime) override { log_->Add("screen.setRealtimeMode:" + Flag(realtime)); }
  void setVideoInputSource(int64_t source) override {
    log_->Add("screen.setVideoInputSource:" + std::to_string(source));
  }
  void setDisplayID(int64_t id) override { log_->Add("screen.setDisplayID:" + std::to_string(id)); }
  void setCropRect(ZoRect rect) override {
    // Origin and size as whole numbers in one text: x 10, y 20, 640 by 360 is written as
    // "10,20,640x360". Fractions are cut off.
    log_->Add("screen.setCropRect:" + std::to_string(static_cast<int64_t>(rect.x)) + "," +
              std::to_string(static_cast<int64_t>(rect.y)) + "," + FakeCapture::Size({rect.width, rect.height}));
  }
  void setCapturesCursor(bool captures) override { log_->Add("screen.setCapturesCursor:" + Flag(captures)); }
  void setHighlight(bool highlight) override { log_->Add("screen.setHighlight:" + Flag(highlight)); }
  void addExcludedWindow(int64_t id) override { log_->Add("screen.addExcludedWindow:" + std::to_string(id)); }
  void removeExcludedWindow(int64_t id) override { log_->Add("screen.removeExcludedWindow:" + std::to_string(id)); }
  void removeAllExcludedWindows() override { log_->Add("screen.removeAllExcludedWindows"); }
  void addIncludedShareWindow(int64_t id) override { log_->Add("screen.addIncludedShareWindow:" + std::to_string(id)); }
  void removeIncludedShareWindow(int64_t id) override {
    log_->Add("screen.removeIncludedShareWindow:" + std::to_string(id));
  }
  void removeAllIncludedShareWindows() override { log_->Add("screen.removeAllIncludedShareWindows"); }
  void startVideoCapture() override { log_->Add("screen.startVideoCapture"); }
  void pauseCapture() override { log_->Add("screen.pauseCapture"); }
  void resumeCapture() override { log_->Add("screen.resumeCapture"); }
  void restartIDR() override { log_->Add("screen.restartIDR"); }
  void setRenderContainerView(const std::shared_ptr<platform::View>& container) override {
    log_->Add(std::string("screen.setRenderContainerView:") + (container ? "view" : "null"));
  }
  void setCustomRenderFormat(int64_t format) override {
    log_->Add("screen.setCustomRenderFormat:" + std::to_string(format));
  }
  // The delegate the engine set, for handing it encoded frames.
  std::shared_ptr<ZoICaptureAndEncDelegate> Delegate() const {
    // Locks the member for the read, then turns the weak pointer into one the caller owns for the
    // time of its call.
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
  }

 private:
  // Its own copy, because FakeCapture keeps its Flag private, while Size and Rect there are public
  // and used from here.
  static std::string Flag(bool value) { return value ? "YES" : "NO"; }
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::weak_ptr<ZoICaptureAndEncDelegate> delegate_;
  std::shared_ptr<void> end_token_;
};

// Stands in for the audio effect manager. No sound is played: a started music is an entry in
// musics_ that holds its completion, and the test decides when it ends.
class FakeEffects : public ZoIAudioEffectControl {
 public:
  explicit FakeEffects(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void setVoiceVolume(int32_t volume) override { log_->Add("effects.setVoiceVolume:" + std::to_string(volume)); }
  // Only logged. Entries in musics_ remain, so a test that wants the musics to end as well has to
  // call FinishMusic for each id.
  void stopAllEffects() override { log_->Add("effects.stopAllEffects"); }
  void enableVoiceEarMonitor(bool enable) override {
    log_->Add(std::string("effects.enableVoiceEarMonitor:") + (enable ? "YES" : "NO"));
  }
  // Musics: "effects.startPlayMusic:<id hex>:<path>:<publish>"; the
  // completion is kept until FinishMusic, and an explicit stop drops it.
  void startPlayMusic(int64_t id, const std::string& path, bool publish,
                      std::function<void(int32_t code)> onComplete) override {
    // "0x", at most 16 hex digits and the ending zero take 19 characters.
    char hex[32];
    // The cast matches what %llx expects. The id 0x300000000 is written as "0x300000000", without
    // leading zeros.
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(id));
    log_->Add(std::string("effects.startPlayMusic:") + hex + ":" + path + ":" + (publish ? "YES" : "NO"));
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting an id twice adds a second entry: stopPlayMusic removes both at once, while
    // FinishMusic ends the older one first.
    musics_.emplace_back(id, std::move(onComplete));
  }
  void stopPlayMusic(int64_t id) override {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(id));
    log_->Add(std::string("effects.stopPlayMusic:") + hex);
    std::lock_guard<std::mutex> lock(mutex_);
    // The completion goes away with its entry and is never called, so a later FinishMusic for this
    // id returns false.
    std::erase_if(musics_, [id](const auto& music) { return music.first == id; });
  }
  // The music `id` ends (as at the end of its file or when stopped with
  // all effects); false when none of that id plays.
  bool FinishMusic(int64_t id, int32_t code) {
    // Moved out here so it can run after the lock is gone: a completion may start or stop a music,
    // and both of those take mutex_.
    std::function<void(int32_t)> complete;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(musics_.begin(), musics_.end(), [id](const auto& music) { return music.first == id; });
      if (it == musics_.end()) return false;
      complete = std::move(it->second);
      musics_.erase(it);
    }
    // A music started without a completion still ends and still counts as finished, so the result
    // is true.
    if (complete) complete(code);
    return true;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::vector<std::pair<int64_t, std::function<void(int32_t)>>> musics_;
};

// The volume evaluator's side of the device tests: records starts and
// stops ("evaluator.<call>"), and hands a level to the running test's
// handler on demand.
class FakeTestVolumes : public ZoIDeviceTestVolumes {
 public:
  // Nothing ticks by itself in spite of the "OnTimer" calls. Levels come only from TickMic and
  // TickSpeaker, which keeps the tests independent of time.
  explicit FakeTestVolumes(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void startMicTestOnTimer(std::function<void(int64_t)> onLevel) override {
    log_->Add("evaluator.startMicTest");
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start without a stop replaces the handler, so levels go to the newest one only.
    mic_ = std::move(onLevel);
  }
  void stopMicTest() override {
    log_->Add("evaluator.stopMicTest");
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty handler is how Tick knows that the test does not run.
    mic_ = nullptr;
  }
  void startSpeakerTestOnTimer(std::function<void(int64_t)> onLevel) override {
    log_->Add("evaluator.startSpeakerTest");
    std::lock_guard<std::mutex> lock(mutex_);
    speaker_ = std::move(onLevel);
  }
  void stopSpeakerTest() override {
    log_->Add("evaluator.stopSpeakerTest");
    std::lock_guard<std::mutex> lock(mutex_);
    speaker_ = nullptr;
  }
  // False when that test does not run.
  bool TickMic(int64_t level) { return Tick(mic_, level); }
  // The microphone and speaker handlers are separate, so both tests can run side by side and
  // stopping one leaves the other.
  bool TickSpeaker(int64_t level) { return Tick(speaker_, level); }

 private:
  // Takes the member by reference and copies it only under the lock, so the start and stop calls
  // on another thread cannot change it halfway through the copy.
  bool Tick(const std::function<void(int64_t)>& handler, int64_t level) {
    std::function<void(int64_t)> copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      copy = handler;
    }
    if (!copy) return false;
    // Runs on the thread of the test, without mutex_, so the handler may stop its own test from
    // inside the call.
    copy(level);
    return true;
  }
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::function<void(int64_t)> mic_;
  std::function<void(int64_t)> speaker_;
};

// A network facade that records each call in `log` ("net.<call>") and keeps
// the records it was handed.
class RecordingNetwork : public ZoINetworkFacade {
 public:
  // The serial queue carries the name of the core's work thread, so reports raised from here
  // arrive on a thread other than the one the test runs on.
  explicit RecordingNetwork(std::shared_ptr<CallLog> log)
      : log_(std::move(log)), work_(platform::DispatchQueue::CreateSerial("QumoWorkThread")) {}

  void Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener_ = std::move(listener);
      // Kept whole, for Inits(). The log line says only that Init was called; the values have to
      // be checked on the record.
      inits_.push_back(param);
    }
    log_->Add("net.Init");
  }
  // Only logged: the listener from Init stays, so Raise can still deliver a report that comes
  // after Uninit.
  void Uninit() override { log_->Add("net.Uninit"); }
  void EnterRoom(const QumoParamsInternal& param) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each entry is kept in order, so a test can compare the parameters of a first and a second
      // EnterRoom.
      entries_.push_back(param);
    }
    log_->Add("net.EnterRoom");
  }
  void ExitRoom() override { log_->Add("net.ExitRoom"); }
  void requestQuitRoom(uint32_t reason) override { log_->Add("net.requestQuitRoom:" + std::to_string(reason)); }
  // Remote streams: "net.RequestDownStream:<tiny id>,<type>,<flag>".
  void RequestDownStream(uint64_t tiny_id, uint32_t type, bool flag) override {
    log_->Add("net.RequestDownStream:" + std::to_string(tiny_id) + "," + std::to_string(type) + "," +
              std::to_string(flag ? 1 : 0));
  }
  void CancelDownStream(uint64_t tiny_id, uint32_t type, bool flag) override {
    log_->Add("net.CancelDownStream:" + std::to_string(tiny_id) + "," + std::to_string(type) + "," +
              std::to_string(flag ? 1 : 0));
  }
  void AddUpStream(const std::vector<uint32_t>& types) override {
    // One line per type, so {2, 7} gives "net.AddUpStream:2" and "net.AddUpStream:7". An empty
    // list leaves no line at all.
    for (uint32_t type : types) log_->Add("net.AddUpStream:" + std::to_string(type));
  }
  void RemoveUpStream(uint32_t type) override { log_->Add("net.RemoveUpStream:" + std::to_string(type)); }
  void RequestKeyFrame(uint64_t tinyId, uint32_t type) override {
    log_->Add("net.RequestKeyFrame:" + std::to_string(tinyId) + "," + std::to_string(type));
  }
  void ReenterRoom(uint32_t delayMs) override { log_->Add("net.ReenterRoom:" + std::to_string(delayMs)); }
  // Messages: "net.SendCustomCmdMsg:<cmd>,<data>,<reliable>,<ordered>" and
  // "net.SendSEIMsg:<payload>,<repeat>".
  void SendCustomCmdMsg(uint32_t cmd, const std::string& data, bool reliable, bool ordered) override {
    log_->Add("net.SendCustomCmdMsg:" + std::to_string(cmd) + "," + data + "," + std::to_string(reliable ? 1 : 0) +
              "," + std::to_string(ordered ? 1 : 0));
  }
  void SendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat) override {
    const auto* bytes = reinterpret_cast<const char*>(payload.cdata());
    // The length is passed along, so zero bytes inside the payload are kept in the text. If
    // cdata() is null the length becomes 0 and the payload part is empty.
    log_->Add("net.SendSEIMsg:" + std::string(bytes, bytes ? payload.size() : 0) + "," + std::to_string(repeat));
  }
  void SetPriorRemoteVideoStreamType(uint32_t type) override {
    log_->Add("net.SetPriorRemoteVideoStreamType:" + std::to_string(type));
  }
  void ChangeRole(uint32_t role) override { log_->Add("net.ChangeRole:" + std::to_string(role)); }
  void FlushVideoEncodeConfig(uint32_t type, const _QumoEncodeConfigParam& c) override {
    // Labels its fields, unlike most lines here, because so many numbers in a row would be hard to
    // tell apart when a check fails.
    log_->Add("net.FlushVideoEncodeConfig:" + std::to_string(type) + " br:" + std::to_string(c.br) +
              " minBr:" + std::to_string(c.minBr) + " fps:" + std::to_string(c.fps) + " " + std::to_string(c.width) +
              "x" + std::to_string(c.height) + " codecMode:" + std::to_string(c.codecMode) +
              " adjustRes:" + std::to_string(c.enableAdjustRes) + " byAPI:" + std::to_string(c.setByAPI));
  }
  void MuteUpStream(uint32_t type, bool mute) override {
    // std::to_string has no form for bool and takes it as int, so mute is written as 1 or 0, not
    // YES or NO as the capture fakes write it.
    log_->Add("net.MuteUpStream:" + std::to_string(type) + "," + std::to_string(mute));
  }
  // The config is not kept, so a test can check that this was called and when, but not the values.
  void SetAudioEncodeConfig(const QumoAudioEncodeConfig&) override { log_->Add("net.SetAudioEncodeConfig"); }
  void EnableBlackStream(bool enable) override { log_->Add("net.EnableBlackStream:" + std::to_string(enable)); }
  void EnableSmallStream(bool enable) override { log_->Add("net.EnableSmallStream:" + std::to_string(enable)); }
  void SetVideoQuality(uint32_t mode, uint32_t preference) override {
    log_->Add("net.SetVideoQuality:" + std::to_string(mode) + "," + std::to_string(preference));
  }
  // Side services: the speed test's listener is kept for RaiseSpeedTest.
  void StartSpeedTest(uint32_t appId, const std::string& userId, const std::string& userSig,
                      std::weak_ptr<QumoNetworkListener> listener) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Held apart from the listener of Init, so a speed test can run before or without Init, and
      // neither replaces the other.
      speed_test_listener_ = std::move(listener);
    }
    log_->Add("net.StartSpeedTest:" + std::to_string(appId) + "," + userId + "," + userSig);
  }
  void StopSpeedTest() override { log_->Add("net.StopSpeedTest"); }
  // Publishing, relay and mixing; each mix record (or none) is kept.
  void StartPublishing(const std::string& id, uint32_t type) override {
    log_->Add("net.StartPublishing:" + id + "," + std::to_string(type));
  }
  void StopPublishing() override { log_->Add("net.StopPublishing"); }
  void StartPublishCDNStream(uint32_t appId, uint32_t bizId, const std::string& url) override {
    log_->Add("net.StartPublishCDNStream:" + std::to_string(appId) + "," + std::to_string(bizId) + "," + url);
  }
  void StopPublishCDNStream() override { log_->Add("net.StopPublishCDNStream"); }
  void SetMixTranscodingConfig(const QumoTranscodingConfigInternal* config) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The record is copied, since the pointer may not be valid after the call. A null is kept as
      // nullopt rather than skipped, so the entries match the calls one for one.
      mix_configs_.push_back(config ? std::optional<QumoTranscodingConfigInternal>(*config) : std::nullopt);
    }
    log_->Add(std::string("net.SetMixTranscodingConfig:") + (config ? "record" : "null"));
  }
  std::vector<std::optional<QumoTranscodingConfigInternal>> MixConfigs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mix_configs_;
  }
  // Other rooms: "net.SwitchRoom:<room id>,<string id>,<signature>,<key>".
  void SwitchRoom(const ::zomirel::QumoSwitchRoomConfig& config) override {
    log_->Add("net.SwitchRoom:" + std::to_string(config.room_id) + "," + config.str_room_id + "," + config.user_sig +
              "," + config.private_map_key);
  }
  void ConnectOtherRoom(const std::string& param) override { log_->Add("net.ConnectOtherRoom:" + param); }
  void DisconnectOtherRoom() override { log_->Add("net.DisconnectOtherRoom"); }
  // One speed-test result to the listener of the last start, from the
  // core's thread; false when it is gone.
  bool RaiseSpeedTest(const std::function<void(QumoNetworkListener&)>& report) {
    // Passes a pointer to the member rather than its value, so RaiseTo can read the listener under
    // the lock at the moment the report runs.
    return RaiseTo(&RecordingNetwork::speed_test_listener_, report);
  }
  // Frames are counted and kept, not logged: they come at frame rate.
  void PushVideo(const ZoSVideoFrame& frame) override {
    // Each frame is added and none is dropped, so the list grows for as long as the test sends
    // pictures.
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
  }
  std::vector<ZoSVideoFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // Settings of the JSON commands.
  void SetSEIPayloadType(uint32_t type) override { log_->Add("net.SetSEIPayloadType:" + std::to_string(type)); }
  void SendCustomJsonCMD(const std::string& json, const std::string& context) override {
    // The bar between the two texts marks where the command ends, as JSON itself contains commas.
    log_->Add("net.SendCustomJsonCMD:" + json + "|" + context);
  }
  void UpdatePrivateMapKey(const std::string& key) override { log_->Add("net.UpdatePrivateMapKey:" + key); }
  void SetAllowSwitchToHighPerformanceMode(bool allow) override {
    log_->Add("net.SetAllowSwitchToHighPerformanceMode:" + std::to_string(allow));
  }
  void SetHeartBeatTimeoutSec(uint32_t seconds) override {
    log_->Add("net.SetHeartBeatTimeoutSec:" + std::to_string(seconds));
  }
  void SetAVSyncPlaySources(const std::string& audio, const std::string& video) override {
    log_->Add("net.SetAVSyncPlaySources:" + audio + "," + video);
  }
  void SetEncodedDataProcessingListener(std::shared_ptr<ZoIEncodedDataProcessingListener> listener) override {
    log_->Add(std::string("net.SetEncodedDataProcessingListener:") + (listener ? "listener" : "null"));
  }

  // Runs `report` on the listener given to Init, on "QumoWorkThread", and
  // waits for it. False when there is no listener (none given, or gone).
  bool Raise(const std::function<void(QumoNetworkListener&)>& report) {
    return RaiseTo(&RecordingNetwork::listener_, report);
  }

  std::vector<NetworkInitParam> Inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
  }
  std::vector<QumoParamsInternal> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  bool RaiseTo(std::weak_ptr<QumoNetworkListener> RecordingNetwork::*which,
               const std::function<void(QumoNetworkListener&)>& report) {
    bool raised = false;
    // Sync returns only after the block has run, so capturing `raised` and `report` by reference
    // is fine and the result is final on return.
    work_->Sync([&] {
      std::shared_ptr<QumoNetworkListener> listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Turning the weak pointer into a shared one keeps the listener alive until the report has
        // returned, even if the engine is let go meanwhile.
        listener = (this->*which).lock();
      }
      if (!listener) return;
      // Outside mutex_, because a report can make its receiver call straight back into this
      // facade, for instance EnterRoom, which takes the same mutex.
      report(*listener);
      raised = true;
    });
    return raised;
  }
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<platform::DispatchQueue> work_;
  // Guards the two listeners and the kept records. The log has its own lock and is written after
  // this one is released.
  mutable std::mutex mutex_;
  std::weak_ptr<QumoNetworkListener> listener_;
  std::weak_ptr<QumoNetworkListener> speed_test_listener_;
  std::vector<std::optional<QumoTranscodingConfigInternal>> mix_configs_;
  std::vector<NetworkInitParam> inits_;
  std::vector<QumoParamsInternal> entries_;
  std::vector<ZoSVideoFrame> frames_;
};

// Services that make no facade (the engine then skips it), no audio engine,
// and record the rest in `log`.
inline QumoEngineServices RecordingServices(std::shared_ptr<CallLog> log, std::string documents = "/docs") {
  QumoEngineServices services;
  // The lambdas hold the log by value, so it lives as long as the services do, even when the test
  // has let go of its own pointer.
  services.make_network = [log](uint32_t terminal, uint32_t version) {
    log->Add("network:" + std::to_string(terminal) + "," + std::to_string(version));
    // A typed null, since the service has to return a facade pointer. The request itself is still
    // logged with its two numbers.
    return std::shared_ptr<ZoINetworkFacade>();
  };
  services.make_capture = [log](int32_t type) {
    log->Add("make_capture:" + std::to_string(type));
    return std::make_shared<FakeCapture>(type, log);
  };
  services.make_audio_effect_manager = [log](std::shared_ptr<QumoDispatchQueue>, std::shared_ptr<QumoDispatchQueue>) {
    log->Add("make_effects");
    // A new fake for each request, writing to the common log. A test that needs to reach the
    // object itself must replace this service.
    return std::make_shared<FakeEffects>(log);
  };
  services.load_report_cache = [log](const std::string& path) { log->Add("load_report_cache:" + path); };
  // A fixed text instead of a real folder, so the path that load_report_cache logs is the same on
  // each machine.
  services.documents_dir = [documents] { return documents; };
  return services;
}

// RecordingServices over the process's audio engine.
inline QumoEngineServices RecordingServicesWithAudioEngine(std::shared_ptr<CallLog> log) {
  QumoEngineServices services = RecordingServices(std::move(log));
  // Asked for when the engine calls it, not when the services are built, and it always gives the
  // process-wide engine.
  services.audio_engine = [] { return audio::AudioEngine::GetInstance(); };
  return services;
}

// RecordingServices whose audio effect manager is the real one, playing
// through `music`, a music manager of the test's own.
inline QumoEngineServices RecordingServicesWithMusic(std::shared_ptr<CallLog> log,
                                                     std::shared_ptr<audio::AudioBGMManager> music) {
  QumoEngineServices services = RecordingServices(std::move(log));
  // Replaces the recording version, so neither "make_effects" nor any "effects." line appears in
  // the log with these services.
  services.make_audio_effect_manager = [music](std::shared_ptr<QumoDispatchQueue> queue,
                                               std::shared_ptr<QumoDispatchQueue> delegate_queue) {
    return MakeAudioEffectControl(ZoAudioEffectManager::Create(queue, delegate_queue, music, nullptr));
  };
  return services;
}

// RecordingServices with `network` as the facade.
inline QumoEngineServices RecordingServicesWithNetwork(std::shared_ptr<CallLog> log,
                                                       std::shared_ptr<RecordingNetwork> network) {
  QumoEngineServices services = RecordingServices(log);
  // Gives the same facade on each request, so the test's pointer is the one the engine uses. The
  // "network:" line of the basic services is gone; calls show up as "net." lines instead.
  services.make_network = [network](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> { return network; };
  return services;
}

using test::WaitUntil;

// Lets go of `engine` and waits until it has ended, members included, on
// whichever thread its last holder was (its queue, after a teardown).
// Seeing it expire is not enough: its destructor may still be running
// there while the test, or the program, goes on and pulls things from under
// it. Modules a test still holds (fakes keep their end tokens) hold the end
// back, so let go of them first.
inline bool ReleaseAndAwaitEnd(std::shared_ptr<QumoEngine>& engine) {
  // Nothing to wait for, so a pointer that was already released counts as ended.
  if (!engine) return true;
  // Taken before the reset, as the engine cannot be asked once the pointer is gone. This state is
  // shared and outlives the engine, so it can still tell when the end has come.
  const auto end = engine->endState();
  // The parameter is a reference, so the caller's own pointer is cleared. Any copy the caller made
  // elsewhere keeps the engine alive and the wait fails.
  engine.reset();
  return WaitUntil([&end] {
    std::lock_guard<std::mutex> lock(end->mutex);
    return end->ended();
  });
}

// Alice's entry into a numeric room, with everything the checks ask for.
inline std::shared_ptr<QumoParams> AliceParams(uint32_t roomId = 123) {
  // A new record for each call, so a test can change a field, such as the role or the room,
  // without touching another test's parameters.
  auto params = std::make_shared<QumoParams>();
  params->sdkAppId = 1400000001;
  params->userId = "alice";
  params->userSig = "sig";
  params->roomId = roomId;
  return params;
}

// Everything queued on the engine queue has run, then everything on the
// main queue, then what that queued back on the engine queue.
inline void Settle(QumoEngine& engine) {
  // Covers one round trip, engine to main and back. If the last step posts to the main queue
  // again, that block is still waiting on return, and a second Settle is needed.
  engine.queue()->Sync([] {});
  platform::DispatchQueue::DrainMainQueue();
  engine.queue()->Sync([] {});
}

// The local user's events of the event recorder, "id:param1:param2:stream"
// in the order they were added, while it lives.
class LocalEvents : public ZoCEventRecorderListener {
 public:
  static std::shared_ptr<LocalEvents> Listen() {
    // Registered here and not in a constructor, because the recorder is handed a shared_ptr, which
    // does not exist while the object is still being built.
    auto events = std::make_shared<LocalEvents>();
    ZoCEventRecorder::GetInstance().AddEventListener(QumoEngine::kLocalUserId, events);
    return events;
  }
  ~LocalEvents() override = default;
  void OnEventMsg(EventMsg msg) override {
    // A dash marks a missing second parameter, so it cannot be taken for a 0 that was sent: id 5
    // with param1 1, no param2 and stream 2 gives "5:1:-:2".
    const std::string p2 = msg.has_param2() ? std::to_string(msg.param2()) : "-";
    log_.Add(std::to_string(msg.eventId()) + ":" + std::to_string(msg.param1()) + ":" + p2 + ":" +
             std::to_string(msg.videoStreamType()));
  }
  // Only the events of `id`.
  std::vector<std::string> Of(uint32_t id) const {
    std::vector<std::string> out;
    // The colon belongs to the prefix: without it, asking for event 20 would also return those of
    // 200 and 2001.
    const std::string prefix = std::to_string(id) + ":";
    for (const auto& call : log_.Calls()) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

 private:
  CallLog log_;
};

// An engine over a recording network with recording capture modules (2 and
// 7) and screen module, all writing to one call log.
class LocalMediaRig {
 public:
  // With `audio`, the engine drives that audio engine.
  // With `sources`, screen sharing lists and measures those.
  // With `external`, that is the engine's external-audio stream.
  explicit LocalMediaRig(std::shared_ptr<audio::AudioEngine> audio = nullptr, ZoScreenSources sources = {},
                         std::shared_ptr<audio::AudioSubStreamApple> external = nullptr) {
    // Blocks that an earlier test left on the main queue would otherwise run during the Settle
    // below and mix into this rig.
    platform::DispatchQueue::DrainMainQueue();
    // Made before the services, which take it over. The rig keeps its own pointer so tests can
    // raise reports and read the kept records.
    network = std::make_shared<RecordingNetwork>(calls);
    QumoEngineServices services = RecordingServicesWithNetwork(calls, network);
    // Set only when given; otherwise the services stay without an audio engine.
    if (audio) services.audio_engine = [audio] { return audio; };
    services.screen_sources = std::move(sources);
    if (external) services.make_external_audio = [external](std::shared_ptr<audio::AudioEngine>) { return external; };
    // Captures the rig itself, so the rig has to stay where it is and outlive any request the
    // engine makes. Making the modules here is what lets the rig keep typed pointers to them.
    services.make_capture = [this](int32_t type) {
      // Uses the rig's own log, so camera, sub-stream, screen and network calls can be compared as
      // one sequence.
      auto capture = std::make_shared<FakeCapture>(type, calls);
      (type == 2 ? camera : sub) = capture;
      return capture;
    };
    services.make_screen_capture = [this] {
      // `screen` is null until the engine asks for a screen module, and a second request replaces
      // it, so read it after the action that needs it.
      screen = std::make_shared<FakeScreen>(calls);
      return screen;
    };
    engine = QumoEngine::Create(std::move(services));
    // Lets the setup run to its end, then the log is cleared, so each test starts from an empty
    // list and sees only what it caused.
    Settle(*engine);
    calls->Clear();
  }
  ~LocalMediaRig() {
    // Null when the test has already released the engine, for example through ReleaseAndAwaitEnd.
    if (!engine) return;
    engine->exitRoom();
    // The exit and what it sets off must run while the rig still stands, because the services'
    // lambdas write to its members.
    Settle(*engine);
  }
  // Runs `work` on the engine queue and settles.
  void OnQueue(const std::function<void(QumoEngine&)>& work) {
    engine->asyncRun(work);
    // Both queues have been worked off on return, so a test can check the calls `work` led to on
    // its next line.
    Settle(*engine);
  }
  // The calls recorded so far that start with `prefix`, in order.
  std::vector<std::string> Calls(const std::string& prefix = "") const { return calls->StartingWith(prefix); }
  // Counts whole lines with their arguments, so pass the full text, such as "net.AddUpStream:2".
  size_t Count(const std::string& call) const { return calls->Count(call); }

  // Built before the constructor body, which already hands it to the network and the fakes.
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<RecordingNetwork> network;
  std::shared_ptr<FakeCapture> camera;
  std::shared_ptr<FakeCapture> sub;
  std::shared_ptr<FakeScreen> screen;
  // Declared last and so let go first, while the log, the network and the modules it may still
  // call are alive.
  std::shared_ptr<QumoEngine> engine;
};

}  // namespace zomirel::api::testkit
