// One remote member as the engine keeps it: its ids, its stream-state bits,
// the render modules that play its streams, and what the application asked
// for it (views, mutes, big or small stream).
//
// Records are written on the engine queue. The custom-render and SEI paths
// read them on other threads, so every number is atomic and the ids are
// fixed when the record is made; modules and views are handed out as
// copies taken under the record's lock.
//
// The record is also where its main module hands the member's played audio
// (on the audio thread): it passes each block on, unchanged and uncopied,
// with the member's user id.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/common/ZoCRenderAndDecDelegates.h"
#include "api/qumo/QumoRemoteRender.h"
#include "platform/gl/View.h"

namespace zomirel::api {

// Who a record hands its member's played audio to: the block as played,
// shared, not copied; the receiver makes a frame of it only when someone
// takes frames.
class ZoIRemoteAudioFrameReceiver {
 public:
  virtual ~ZoIRemoteAudioFrameReceiver() = default;
  virtual void onRemoteUserPlayedAudio(const std::shared_ptr<std::vector<uint8_t>>& data, uint64_t timeStampMs,
                                       int32_t sampleRate, int32_t channels, const std::string& userId) = 0;
};

class QumoUserInfo : public ZoIAudioPlayDataDelegate, public std::enable_shared_from_this<QumoUserInfo> {
 public:
  // Stream-state bits of the core's member record.
  static constexpr uint32_t kBigVideo = 0x01;
  static constexpr uint32_t kSmallVideo = 0x02;
  static constexpr uint32_t kSubVideo = 0x04;
  static constexpr uint32_t kAudio = 0x08;
  static constexpr uint32_t kMuteMainVideo = 0x10;
  static constexpr uint32_t kMuteSubVideo = 0x20;
  static constexpr uint32_t kMuteAudio = 0x40;
  // What the application asked of one stream.
  static constexpr int32_t kMuteNotSet = 0;
  static constexpr int32_t kMuted = 1;
  static constexpr int32_t kUnmuted = 2;

  QumoUserInfo() = default;
  explicit QumoUserInfo(std::string userIdValue, uint64_t tinyIdValue = 0)
      : userId(std::move(userIdValue)), tinyId(tinyIdValue), strTinyId(std::to_string(tinyIdValue)) {}
  QumoUserInfo(const QumoUserInfo&) = delete;
  QumoUserInfo& operator=(const QumoUserInfo&) = delete;

  const std::string userId;
  const uint64_t tinyId = 0;
  // The tiny id in decimal, the member's name towards the status store and
  // the modules.
  const std::string strTinyId = "0";

  std::atomic<uint32_t> videoState{0};
  std::atomic<uint32_t> exitReason{0};
  // Internal type of the main video: 2 big, 3 small.
  std::atomic<int32_t> streamType{2};
  std::atomic<int32_t> mainVideoMuted{kMuteNotSet};
  std::atomic<int32_t> smallVideoMuted{kMuteNotSet};
  std::atomic<int32_t> subVideoMuted{kMuteNotSet};
  std::atomic<int32_t> audioMuted{kMuteNotSet};
  std::atomic<bool> audioMutedInSpeaker{false};
  std::atomic<bool> startsRenderMainStream{false};
  std::atomic<bool> startsRenderSubStream{false};

  bool hasBigVideoStream() const { return (videoState.load() & kBigVideo) != 0; }
  bool hasSmallVideoStream() const { return (videoState.load() & kSmallVideo) != 0; }
  bool hasSubVideoStream() const { return (videoState.load() & kSubVideo) != 0; }
  bool hasAudioStream() const { return (videoState.load() & kAudio) != 0; }
  bool muteMainVideo() const { return (videoState.load() & kMuteMainVideo) != 0; }
  bool muteSubVideo() const { return (videoState.load() & kMuteSubVideo) != 0; }
  bool muteAudio() const { return (videoState.load() & kMuteAudio) != 0; }

  // A missing record has nothing available.
  static bool AudioAvailable(const QumoUserInfo* user) {
    return user != nullptr && user->hasAudioStream() && !user->muteAudio();
  }
  static bool VideoAvailable(const QumoUserInfo* user) {
    return user != nullptr && (user->hasBigVideoStream() || user->hasSmallVideoStream()) && !user->muteMainVideo();
  }
  static bool SubVideoAvailable(const QumoUserInfo* user) {
    return user != nullptr && user->hasSubVideoStream() && !user->muteSubVideo();
  }

  std::shared_ptr<ZoIRemoteRender> render() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return render_;
  }
  // The module then hands its played audio to this record.
  void setRender(std::shared_ptr<ZoIRemoteRender> render) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      render_ = render;
    }
    if (render) render->setAudioPlayDataDelegate(weak_from_this());
  }
  std::shared_ptr<ZoIRemoteRender> subRender() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sub_render_;
  }
  void setSubRender(std::shared_ptr<ZoIRemoteRender> render) {
    std::lock_guard<std::mutex> lock(mutex_);
    sub_render_ = std::move(render);
  }
  std::shared_ptr<platform::View> mainView() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return main_view_.lock();
  }
  void setMainView(const std::shared_ptr<platform::View>& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    main_view_ = view;
  }
  std::shared_ptr<platform::View> subStreamView() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sub_stream_view_.lock();
  }
  void setSubStreamView(const std::shared_ptr<platform::View>& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    sub_stream_view_ = view;
  }
  void setDelegate(std::weak_ptr<ZoIRemoteAudioFrameReceiver> delegate) {
    std::shared_ptr<ZoIRemoteRender> render;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegate_ = std::move(delegate);
      render = render_;
    }
    if (render) render->setAudioPlayDataDelegate(weak_from_this());
  }

  void onAudioPlayData(const std::shared_ptr<std::vector<uint8_t>>& data, uint64_t timeStampMs, int32_t sampleRate,
                       int32_t channels) override {
    std::shared_ptr<ZoIRemoteAudioFrameReceiver> delegate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegate = delegate_.lock();
    }
    if (delegate) delegate->onRemoteUserPlayedAudio(data, timeStampMs, sampleRate, channels, userId);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ZoIRemoteRender> render_;
  std::shared_ptr<ZoIRemoteRender> sub_render_;
  // The application owns its views.
  std::weak_ptr<platform::View> main_view_;
  std::weak_ptr<platform::View> sub_stream_view_;
  std::weak_ptr<ZoIRemoteAudioFrameReceiver> delegate_;
};

}  // namespace zomirel::api
