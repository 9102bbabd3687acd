// Muting video both ways. Locally the camera's up stream stays while a mute
// image or black frames can stand in for the picture, and is muted only when
// it would carry nothing; unmuting from a cloud that does not publish moves
// the publishing to it. Remotely a mute cancels the member's video down
// streams and is kept in the member's record for members not yet in.
#include <memory>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr int kMuteEventLocalVideo = 4006;
constexpr int kMuteEventRemoteVideo = 4014;
constexpr int kMuteKeyPointDownStream = 40021;
constexpr uint32_t kMuteNoParam = 0xFFFFFFFF;

// The flag goes out as 1 or 0 under the fixed local user id, with the stream type as the last
// argument, so one mute with the small stream on gives two events that differ in that argument
// alone.
void ReportLocalVideoMute(bool mute, int32_t streamType) {
  ZoCEventRecorderProxy::addEventMsg(QumoEngine::kLocalUserId, kMuteEventLocalVideo, mute ? 1 : 0, kMuteNoParam, "",
                                     streamType);
}

// Members are named here by strTinyId, not userId, so both callers report only once tinyId is
// nonzero.
void ReportRemoteVideoMute(const QumoUserInfo& user, bool mute, int32_t streamType) {
  ZoCEventRecorderProxy::addEventMsg(user.strTinyId.c_str(), kMuteEventRemoteVideo, mute ? 1 : 0, kMuteNoParam, "",
                                     streamType);
}

}  // namespace

// ---- local video ----

void QumoEngine::muteLocalVideo(bool mute) {
  apiLog(StringFormat("muteLocalVideo mute:%u self:%p", mute ? 1u : 0u, static_cast<void*>(this)), true);
  // The engine passes itself as the cloud, so the publishing check below is about its own streams.
  // The events follow the request, not its effect: they go out even when the overload returned
  // early.
  asyncRun([mute](QumoEngine& engine) {
    engine.muteLocalVideo(engine, mute);
    ReportLocalVideoMute(mute, kStreamBig);
    if (engine.enable_small_video_) ReportLocalVideoMute(mute, kStreamSmall);
  });
}

void QumoEngine::muteLocalVideo(QumoEngine& cloud, bool mute) {
  // Set first because shouldMuteVideo() reads it, and kept even when the early return is taken.
  is_video_muted_ = mute;
  const bool publishes = isPublishingInCloud(&cloud, kStreamBig);
  if (mute) {
    // A cloud that does not publish the camera has nothing to mute.
    if (!publishes) return;
    // Passing true here would cut off a mute image or black frames; when either is available this
    // sends an explicit unmuted state, while capture is still told that the camera is muted.
    muteUpStream(kStreamBig, shouldMuteVideo());
    if (capture_) capture_->setVideoMuted(true);
    return;
  }
  if (!publishes) {
    // The order is take down, switch, configure, bring up: streams are removed before their target
    // changes and added back only once the settings have been applied again.
    enableLocalVideoInternal(false);
    if (capture_) capture_->setVideoMuted(false);
    // Needs cloud to be owned by a shared_ptr already; otherwise shared_from_this() throws
    // std::bad_weak_ptr.
    const std::shared_ptr<QumoEngine> publisher = cloud.shared_from_this();
    for (const int32_t type : {kStreamBig, kStreamSmall, kStreamSub}) setPublishCloud(type, publisher);
    enableNetworkBlackStream(enable_black_stream_);
    enableNetworkSmallStream(enable_small_video_);
    setVideoQuality(qos_mode_, qos_preference_);
    flushBigVideoEncodeConfig();
    flushSmallVideoEncodeConfig();
    flushScreenCaptureVideoEncodeConfig();
    enableLocalVideoInternal(true);
    // The take-down above dropped the sub stream unless custom capture was on, and
    // enableLocalVideoInternal(true) adds it back for custom capture alone, so a running screen
    // capture has to restore it here.
    if (started_screen_capture_) addUpStream(kStreamSub);
  }
  muteUpStream(kStreamBig, false);
  if (capture_) {
    capture_->setVideoMuted(false);
    // The far end gets a full picture at once instead of waiting for the
    // next key frame.
    capture_->restartIDR(kStreamBig);
    if (enable_small_video_) capture_->restartIDR(kStreamSmall);
  }
  if (started_screen_capture_ && screen_capture_) screen_capture_->restartIDR();
}

void QumoEngine::setVideoMuteImage(std::shared_ptr<platform::Image> image, int64_t fps) {
  apiLog(StringFormat("setVideoMuteImage image:%p fps:%lld", static_cast<void*>(image.get()),
                      static_cast<long long>(fps)),
         true);
  // The task holds its own reference to the image, so the caller may drop theirs at once. Capture
  // gets the image before the mute is worked out, because shouldMuteVideo() asks capture: while
  // muted with black frames off, a null image mutes the stream and a real one opens it.
  asyncRun([image = std::move(image), fps](QumoEngine& engine) {
    if (engine.capture_) {
      engine.capture_->setPauseImage(image);
      engine.capture_->setPauseFPS(fps);
    }
    engine.muteUpStream(kStreamBig, engine.shouldMuteVideo());
  });
}

void QumoEngine::enableBlackStream(bool enable) {
  apiLog(StringFormat("enableBlackStream enable:%u", enable ? 1u : 0u));
  // The mute is worked out last, since its answer comes from capture, which must know the new
  // setting by then. Enabling adds the big up stream without asking whether the camera runs;
  // disabling leaves that stream in place and only updates its mute.
  asyncRun([enable](QumoEngine& engine) {
    engine.enable_black_stream_ = enable;
    engine.enableNetworkBlackStream(enable);
    if (engine.capture_) engine.capture_->setEnableBlackStreamNal(enable);
    if (enable) engine.addUpStream(kStreamBig);
    engine.muteUpStream(kStreamBig, engine.shouldMuteVideo());
  });
}

// Without a capture object, a mute by itself is enough for true. When not muted the result is
// false whatever capture reports.
bool QumoEngine::shouldMuteVideo() const {
  return is_video_muted_ && !(capture_ && capture_->isBlackStreamAvailable());
}

void QumoEngine::enableLocalVideoInternal(bool enable) {
  if (enable) {
    addUpStream(kStreamBig);
    if (enable_small_video_) addUpStream(kStreamSmall);
    if (enable_sub_custom_video_capture_) addUpStream(kStreamSub);
    return;
  }
  // Black frames travel on the big stream, so it outlives a camera stop while they are enabled.
  if (!enable_black_stream_) removeUpStream(kStreamBig);
  removeUpStream(kStreamSmall);
  // A custom-captured sub stream is the application's own and stays.
  if (!enable_sub_custom_video_capture_) removeUpStream(kStreamSub);
}

// ---- remote video ----

void QumoEngine::muteRemoteVideoStream(const std::string& userId, bool mute) {
  apiLog(StringFormat("muteRemoteVideoStream userID:%s mute:%u self:%p", userId.c_str(), mute ? 1u : 0u,
                      static_cast<void*>(this)),
         true);
  asyncRun([userId, mute](QumoEngine& engine) {
    if (userId.empty()) {
      QUMO_ENGINE_LOG(kZoLogError, "muteRemoteVideoStream return. userId is null. self:%p",
                      static_cast<void*>(&engine));
      return;
    }
    const int32_t state = mute ? QumoUserInfo::kMuted : QumoUserInfo::kUnmuted;
    if (auto user = engine.room_info_.userForId(userId)) {
      // Only the big and small flags change; a mute of one member leaves subVideoMuted as it was.
      user->smallVideoMuted = state;
      user->mainVideoMuted = state;
      // A record kept from before the member entered has no streams yet;
      // its entry applies the mute.
      if (user->tinyId == 0) return;
      engine.muteRemoteVideoStreamInternal(*user, mute);
      ReportRemoteVideoMute(*user, mute, 0);
      return;
    }
    // An unknown member gets a record for an unmute as well as a mute. A later call with the same
    // id finds it through userForId and updates it instead of adding a second.
    auto user = std::make_shared<QumoUserInfo>(userId);
    user->mainVideoMuted = state;
    user->smallVideoMuted = state;
    engine.room_info_.addUser(std::move(user), userId);
  });
}

// Runs directly on the calling thread, while the methods around it queue their work, so call it
// only where room_info_ may be read.
void QumoEngine::resetFeelingBlockReport() {
  for (const auto& user : room_info_.allUsers()) {
    if (const auto render = user->render()) render->resetPeriodFeelingStatistics();
    if (const auto sub = user->subRender()) sub->resetPeriodFeelingStatistics();
  }
}

void QumoEngine::muteAllRemoteVideoStreams(bool mute) {
  apiLog(StringFormat("muteAllRemoteVideoStreams mute:%u self:%p", mute ? 1u : 0u, static_cast<void*>(this)), true);
  asyncRun([mute](QumoEngine& engine) {
    // Stored ahead of the network check, so the room-wide state changes even without a network,
    // while the members' records then stay as they were.
    engine.remote_video_mute_ = mute ? QumoUserInfo::kMuted : QumoUserInfo::kUnmuted;
    const auto& network = engine.network_;
    if (!network) {
      QUMO_ENGINE_LOG(kZoLogError, "muteAllRemoteVideoStreams return! qumoNetWork is null! self:%p",
                      static_cast<void*>(&engine));
      return;
    }
    for (const auto& user : engine.room_info_.allUsers()) {
      const int32_t streamType = user->streamType;
      // Members not in yet have no streams; their record carries the mute.
      if (user->tinyId != 0) {
        if (mute) {
          for (const int32_t type : {kStreamBig, kStreamSmall, kStreamSub}) {
            network->CancelDownStream(user->tinyId, static_cast<uint32_t>(type), true);
          }
        } else {
          // Muting cancelled all three types, but only the member's current one is asked for
          // again: with streamType 2, big returns and small does not. The sub stream has its own
          // condition below.
          network->RequestDownStream(user->tinyId, static_cast<uint32_t>(streamType), true);
          ZoCKeyPointReportProxy::setRemoteQuality(user->strTinyId.c_str(), kMuteKeyPointDownStream, 0,
                                                   static_cast<unsigned>(streamType));
          const auto sub = user->subRender();
          if (sub && sub->isPlaying()) {
            network->RequestDownStream(user->tinyId, kStreamSub, true);
            ZoCKeyPointReportProxy::setRemoteQuality(user->strTinyId.c_str(), kMuteKeyPointDownStream, 0, kStreamSub);
          }
          engine.appendDashboardLogForUID(user->userId, 0, "Restore remote video mute");
        }
        ReportRemoteVideoMute(*user, mute, streamType);
        ReportRemoteVideoMute(*user, mute, kStreamSub);
      }
      // Overwrites what muteRemoteVideoStream set for single members: after muting bob alone,
      // unmuting everyone unmutes bob too.
      user->mainVideoMuted = engine.remote_video_mute_;
      user->subVideoMuted = engine.remote_video_mute_;
      user->smallVideoMuted = engine.remote_video_mute_;
      if (auto render = user->render()) render->resetPeriodStatistics();
      if (auto render = user->subRender()) render->resetPeriodStatistics();
    }
  });
}

}  // namespace zomirel::api
