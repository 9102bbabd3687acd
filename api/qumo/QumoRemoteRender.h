// The render-and-decode module as the engine sees it: one per remote stream
// of a member (its audio and main video, or its sub video). The engine
// configures, starts and stops it on its own queue; renderToView and
// removeRender are called on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qumo/QumoCloud.h"
#include "videoencoder/ZoINotifyDelegate.h"

namespace zomirel::platform {
class View;
}  // namespace zomirel::platform

namespace zomirel::api {

class ZoCRenderAndDec;
class ZoIRenderAndDecDelegate;
class ZoICustomRenderDelegate;
class ZoIAudioPlayDataDelegate;

class ZoIRemoteRender {
 public:
  virtual ~ZoIRemoteRender() = default;
  // The member's tiny id in decimal, also its id in the audio engine.
  virtual void setID(const std::string& id) = 0;
  // Internal type: 2 big, 3 small, 7 sub.
  virtual void setStreamType(int32_t type) = 0;
  virtual int32_t streamType() const = 0;
  virtual void setStreamFormat(int32_t format) = 0;
  // Who plays the member's audio, so that one stop does not end another's.
  virtual void setSessionId(int64_t id) = 0;
  // Starts decoding and the member's audio.
  virtual int32_t startForRealTimePlay(bool realtime) = 0;
  // Starts decoding only.
  virtual void startVideo() = 0;
  virtual bool isPlaying() const = 0;
  // Ends decoding, rendering and the member's audio.
  virtual void stop() = 0;
  // Main thread. The picture goes below the container's subview at `index`.
  virtual void renderToView(const std::shared_ptr<platform::View>& container, int64_t index) = 0;
  // Main thread. Decoding and audio go on.
  virtual void removeRender() = 0;
  virtual void setMuteInSpeaker(bool mute) = 0;
  virtual void setVolume(int32_t volume) = 0;
  virtual void resetPeriodStatistics() = 0;
  // After a connection change the perceived-stall figures start over.
  virtual void resetPeriodFeelingStatistics() = 0;
  virtual void enableReport(bool enable) = 0;
  virtual void setRenderMode(int64_t mode) = 0;
  virtual void setRotation(int64_t rotation) = 0;
  virtual void enableMirror(bool mirror) = 0;
  // Stream callbacks: a stream switch restarts decoding only; the stall
  // threshold comes from the server.
  virtual void stopVideo() = 0;
  virtual void setVideoBlockThreshold(int32_t ms) = 0;
  // Who hears the module's key-frame requests.
  virtual void setDelegate(std::weak_ptr<ZoIRenderAndDecDelegate> delegate) = 0;
  // Who hears the module's events (first frames, stalls, decode errors).
  virtual void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> /*delegate*/) {}
  // Status collection: the render statistics update their frame rate.
  virtual void updateLoadInfo() = 0;
  // Voice volumes: the audio engine's current level of the member's audio.
  virtual uint32_t volumeLevel() = 0;
  // Source 1 the render view (null without one), any other the next
  // decoded frame.
  virtual void snapshotFrom(uint32_t /*source*/, QumoSnapshotBlock completion) {
    if (completion) completion(nullptr);
  }
  // Custom rendering: who is offered each decoded frame, and the decoder's
  // output (module formats 1 NV12, 2 I420).
  virtual void setCustomRenderDelegate(std::weak_ptr<ZoICustomRenderDelegate> /*delegate*/) {}
  virtual void setPixelFormat(int64_t /*format*/) {}
  // The module whose frames a custom renderer is offered, to tell which
  // member they belong to; null for one that offers none.
  virtual const ZoCRenderAndDec* renderModule() const { return nullptr; }
  // Who is handed the member's audio as it is played (audio thread).
  virtual void setAudioPlayDataDelegate(std::weak_ptr<ZoIAudioPlayDataDelegate> /*delegate*/) {}
};

// The real module of api/common behind that face.
class QumoRenderAndDecAdapter : public ZoIRemoteRender {
 public:
  explicit QumoRenderAndDecAdapter(std::shared_ptr<ZoCRenderAndDec> module);

  const std::shared_ptr<ZoCRenderAndDec>& module() const { return module_; }

  void setID(const std::string& id) override;
  void setStreamType(int32_t type) override;
  int32_t streamType() const override;
  void setStreamFormat(int32_t format) override;
  void setSessionId(int64_t id) override;
  int32_t startForRealTimePlay(bool realtime) override;
  void startVideo() override;
  bool isPlaying() const override;
  void stop() override;
  void renderToView(const std::shared_ptr<platform::View>& container, int64_t index) override;
  void removeRender() override;
  void setMuteInSpeaker(bool mute) override;
  void setVolume(int32_t volume) override;
  void resetPeriodStatistics() override;
  void resetPeriodFeelingStatistics() override;
  void enableReport(bool enable) override;
  void setRenderMode(int64_t mode) override;
  void setRotation(int64_t rotation) override;
  void enableMirror(bool mirror) override;
  void stopVideo() override;
  void setVideoBlockThreshold(int32_t ms) override;
  void setDelegate(std::weak_ptr<ZoIRenderAndDecDelegate> delegate) override;
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;
  void updateLoadInfo() override;
  uint32_t volumeLevel() override;
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override;
  void setCustomRenderDelegate(std::weak_ptr<ZoICustomRenderDelegate> delegate) override;
  void setPixelFormat(int64_t format) override;
  const ZoCRenderAndDec* renderModule() const override { return module_.get(); }
  void setAudioPlayDataDelegate(std::weak_ptr<ZoIAudioPlayDataDelegate> delegate) override;

 private:
  const std::shared_ptr<ZoCRenderAndDec> module_;
};

}  // namespace zomirel::api
