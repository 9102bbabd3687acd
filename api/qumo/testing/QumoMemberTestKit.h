// What the tests of remote members share, beside the engine test kit:
// recording render-and-decode modules, members as the core reports them,
// and an engine entered into a room.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/common/ZoCRenderAndDecDelegates.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoRemoteRender.h"
#include "platform/video/PixelBuffer.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/View.h"
#include "qumo/src/Com/AVUserInfo.h"

namespace zomirel::api::testkit {

// A member's render-and-decode module that records each call in `log` as
// "render:<id>.<call>" (the id it had at the call) and keeps what it was
// given.
class FakeRemoteRender : public ZoIRemoteRender {
 public:
  explicit FakeRemoteRender(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void setID(const std::string& id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id_ = id;
    }
    Add("setID");
  }
  void setStreamType(int32_t type) override {
    stream_type_ = type;
    Add("setStreamType:" + std::to_string(type));
  }
  int32_t streamType() const override { return stream_type_; }
  void setStreamFormat(int32_t format) override { Add("setStreamFormat:" + std::to_string(format)); }
  void setSessionId(int64_t) override {}
  int32_t startForRealTimePlay(bool realtime) override {
    playing_ = true;
    Add(std::string("startForRealTimePlay:") + (realtime ? "1" : "0"));
    return 0;
  }
  void startVideo() override {
    playing_ = true;
    Add("startVideo");
  }
  bool isPlaying() const override { return playing_; }
  void stop() override {
    playing_ = false;
    Add("stop");
  }
  void renderToView(const std::shared_ptr<platform::View>& container, int64_t index) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      view_ = container;
    }
    Add((container ? "renderToView:" : "renderToView:null,") + std::to_string(index));
  }
  void removeRender() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      view_.reset();
    }
    Add("removeRender");
  }
  void setMuteInSpeaker(bool mute) override { Add(std::string("setMuteInSpeaker:") + (mute ? "1" : "0")); }
  void setVolume(int32_t volume) override { Add("setVolume:" + std::to_string(volume)); }
  void resetPeriodStatistics() override { Add("resetPeriodStatistics"); }
  void resetPeriodFeelingStatistics() override { Add("resetPeriodFeelingStatistics"); }
  void enableReport(bool enable) override { Add(std::string("enableReport:") + (enable ? "1" : "0")); }
  void setRenderMode(int64_t mode) override { Add("setRenderMode:" + std::to_string(mode)); }
  void setRotation(int64_t rotation) override { Add("setRotation:" + std::to_string(rotation)); }
  void enableMirror(bool mirror) override { Add(std::string("enableMirror:") + (mirror ? "1" : "0")); }
  void stopVideo() override { Add("stopVideo"); }
  // Counted apart from the call log: the engine's once-a-second status sample
  // calls it on real time, which would slip into the call lists tests compare.
  void updateLoadInfo() override { load_info_updates.fetch_add(1); }
  std::atomic<int> load_info_updates{0};
  // Voice volumes: the level the test set, not recorded (read every tick).
  uint32_t volumeLevel() override { return volume_level; }
  std::atomic<uint32_t> volume_level{0};
  void setDelegate(std::weak_ptr<ZoIRenderAndDecDelegate> delegate) override { delegate_ = std::move(delegate); }
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notify_ = std::move(delegate);
  }
  // The module reports an event as the real one does: with its id added.
  // False when nobody listens.
  bool Notify(int32_t event, ZoEventParams params) {
    std::shared_ptr<ZoINotifyDelegate> notify;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notify = notify_.lock();
      params["ID"] = id_;
    }
    if (!notify) return false;
    notify->onNotifyEvent(event, params);
    return true;
  }
  // The module asks its delegate for a key frame of its stream.
  void RequestKeyFrame(const std::string& memberId) {
    if (auto delegate = delegate_.lock()) delegate->onRequestKeyFrame(memberId, stream_type_);
  }
  void setVideoBlockThreshold(int32_t ms) override { Add("setVideoBlockThreshold:" + std::to_string(ms)); }
  // Answers at once with a picture as wide as the stream type, so a test
  // sees which module took it.
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override {
    Add("snapshotFrom:" + std::to_string(source));
    completion(platform::PixelBuffer::Create(stream_type_ * 2, 2, platform::kPixelFormat_32BGRA));
  }

  void setCustomRenderDelegate(std::weak_ptr<ZoICustomRenderDelegate> delegate) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      custom_render_ = delegate;
    }
    Add(std::string("setCustomRenderDelegate:") + (delegate.expired() ? "nil" : "set"));
  }
  void setPixelFormat(int64_t format) override { Add("setPixelFormat:" + std::to_string(format)); }
  void setAudioPlayDataDelegate(std::weak_ptr<ZoIAudioPlayDataDelegate> delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_play_data_ = std::move(delegate);
  }
  // The module plays a block of the member's audio. False when nobody listens.
  bool PlayAudio(const std::shared_ptr<std::vector<uint8_t>>& block, uint64_t timeStampMs) {
    std::shared_ptr<ZoIAudioPlayDataDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegate = audio_play_data_.lock();
    }
    if (!delegate) return false;
    delegate->onAudioPlayData(block, timeStampMs, 48000, 2);
    return true;
  }
  // A real module stands behind this one when a test gives it.
  const ZoCRenderAndDec* renderModule() const override { return module; }
  const ZoCRenderAndDec* module = nullptr;
  std::shared_ptr<ZoICustomRenderDelegate> customRenderDelegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return custom_render_.lock();
  }

  std::shared_ptr<platform::View> view() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_;
  }

 private:
  void Add(const std::string& call) {
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = id_;
    }
    log_->Add("render:" + id + "." + call);
  }
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::string id_;
  std::shared_ptr<platform::View> view_;
  std::weak_ptr<ZoIRenderAndDecDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notify_;
  std::weak_ptr<ZoICustomRenderDelegate> custom_render_;
  std::weak_ptr<ZoIAudioPlayDataDelegate> audio_play_data_;
  std::atomic<int32_t> stream_type_{0};
  std::atomic<bool> playing_{false};
};

// RecordingServicesWithNetwork whose members get recording modules.
inline QumoEngineServices MemberServices(std::shared_ptr<CallLog> log, std::shared_ptr<RecordingNetwork> network) {
  QumoEngineServices services = RecordingServicesWithNetwork(log, std::move(network));
  services.make_remote_render = [log]() -> std::shared_ptr<ZoIRemoteRender> {
    return std::make_shared<FakeRemoteRender>(log);
  };
  return services;
}

// A member as the core's user list reports it.
inline AVUserInfo Member(const std::string& userId, uint64_t tinyId, uint32_t state, uint32_t exitReason = 0) {
  AVUserInfo user;
  user.userId = userId;
  user.tinyId = tinyId;
  user.videoState = state;
  user.exitReason = exitReason;
  return user;
}

// An engine over a recording facade and recording modules (calls in
// `calls`), for tests of what happens once it is in a room. The delegate
// queue is the main queue, run by Settle.
class EngineInRoom {
 public:
  // With `make_render`, members get those modules (real ones, say) instead.
  explicit EngineInRoom(std::function<std::shared_ptr<ZoIRemoteRender>()> make_render = nullptr)
      : network(std::make_shared<RecordingNetwork>(calls)),
        engine(QumoEngine::Create(WithRender(MemberServices(calls, network), std::move(make_render)))) {
    platform::DispatchQueue::DrainMainQueue();
  }
  ~EngineInRoom() {
    if (!engine) return;
    engine->exitRoom();
    Settle(*engine);
  }
  EngineInRoom(const EngineInRoom&) = delete;
  EngineInRoom& operator=(const EngineInRoom&) = delete;

  // Alice enters room 123 and the facade confirms it; the calls so far are
  // cleared. False when the engine is not in the room after it.
  bool Enter() {
    engine->enterRoom(AliceParams(), QumoAppSceneVideoCall);
    Settle(*engine);
    if (!Raise([](QumoNetworkListener& l) { l.onEnterRoom(0, ""); })) return false;
    calls->Clear();
    return engine->roomState() == QumoEngine::kInRoom;
  }
  // The report on the core's thread, then everything it set off, delegate
  // calls included.
  bool Raise(const std::function<void(QumoNetworkListener&)>& report) {
    const bool raised = network->Raise(report);
    Settle(*engine);
    Settle(*engine);
    return raised;
  }
  bool Enters(const AVUserInfo& user) {
    return Raise([&](QumoNetworkListener& l) { l.onAVUserListChange({user}, {}, {}); });
  }
  std::shared_ptr<QumoUserInfo> User(const std::string& userId) { return engine->roomInfo().userForId(userId); }
  // The calls starting with `prefix`, in order.
  std::vector<std::string> Matching(const std::string& prefix) const { return calls->StartingWith(prefix); }
  size_t Count(const std::string& call) const { return calls->Count(call); }

  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<RecordingNetwork> network;
  std::shared_ptr<QumoEngine> engine;

 private:
  static QumoEngineServices WithRender(QumoEngineServices services,
                                       std::function<std::shared_ptr<ZoIRemoteRender>()> make_render) {
    if (make_render) services.make_remote_render = std::move(make_render);
    return services;
  }
};

}  // namespace zomirel::api::testkit
