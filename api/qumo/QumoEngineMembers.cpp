// The engine's picture of the room's members: member-list reports of the
// network core become member records (with their render modules) and the
// enter, exit and availability callbacks of the delegate.
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

using Method = QumoCloudDelegate::Method;

constexpr uint32_t kAvailabilityOnlineLogLevel = 2;
constexpr int kEventRemoteVideoMuted = 4014;
// Passed as the event's second parameter, which the remote-video-mute event has no value for.
constexpr uint32_t kNoSecondParam = 0xFFFFFFFF;
// The stream type of the sub stream's video in down-stream calls. The main video goes by 2 and 3
// and audio by 1, as the network calls expected in the members test show.
constexpr int32_t kSubStream = 7;

// The application's callback of one kind of stream, its online-log line and
// the dashboard line that go with it.
struct Availability {
  // Asked of the delegate through implements(), so that a kind it does not answer can be passed
  // over.
  Method method;
  // A member pointer, so one piece of code can serve the three kinds of stream.
  void (QumoCloudDelegate::*call)(const std::string&, bool);
  // Takes the user id, 0 or 1, and the engine's address, in that order; each StringFormat call has
  // to match it.
  const char* onlineLine;
  // Takes the user id and 0 or 1, in that order.
  const char* dashboardLine;
};

// These three have static storage, so the delegate-queue tasks may hold a reference or pointer to
// one after the method that queued them has returned.
constexpr Availability kAudioAvailability{Method::onUserAudioAvailable, &QumoCloudDelegate::onUserAudioAvailable,
                                          "onUserAudioAvailable userId:%s bAvailable:%d self:%p",
                                          "[%s]audio Available[%d]"};
constexpr Availability kVideoAvailability{Method::onUserVideoAvailable, &QumoCloudDelegate::onUserVideoAvailable,
                                          "onUserVideoAvailable userId:%s bAvailable:%d self:%p",
                                          "[%s]video Available[%d]"};
constexpr Availability kSubVideoAvailability{Method::onUserSubStreamAvailable,
                                             &QumoCloudDelegate::onUserSubStreamAvailable,
                                             "onUserSubStreamAvailable userId:%s bAvailable:%d self:%p",
                                             "[%s]subVideo Available[%d]"};

// Video counts as received automatically in modes 1 (all) and 3 (video).
bool ReceivesVideoAutomatically(int32_t recvMode) { return recvMode == 1 || recvMode == 3; }

}  // namespace

// The lists are captured by value, so the task does not depend on the caller's lists still being
// there. The room state is read inside the task, so a report that was queued in the room but runs
// after leaving it is dropped.
void QumoEngine::onAVUserListChange(const UserList& entered, const UserList& exited, const UserList& changed) {
  asyncRun([entered, exited, changed](QumoEngine& engine) {
    if (engine.room_state_ == kNotInRoom) {
      QUMO_ENGINE_LOG(kZoLogWarning, "onAVUserListChange ignore for not entered room!!! self:%p",
                      static_cast<void*>(&engine));
      return;
    }
    // Entries go first, so a member listed as both entered and changed already has its record when
    // the change is looked up.
    for (const auto& user : entered) {
      if (user) engine.onAVMemberEnter(user);
    }
    for (const auto& user : exited) {
      if (user) engine.onAVMemberExit(user);
    }
    for (const auto& user : changed) {
      // The lookup gives null for a member without a record. handleStateChange then takes nothing
      // as available before, and has no record to update.
      if (user) engine.handleStateChange(engine.room_info_.userForId(user->userId), user);
    }
  });
}

// Unlike onAVUserListChange this does not look at the room state and touches no member record: it
// only passes the names on. Entries are queued before departures, so the delegate hears them in
// that order.
void QumoEngine::onWholeUserListChange(const UserList& all, const UserList& exited) {
  asyncRun([all, exited](QumoEngine& engine) {
    auto delegate = engine.currentDelegate();
    if (!delegate) return;
    if (delegate->implements(Method::onRemoteUserEnterRoom)) {
      engine.asyncRunOnDelegateQueue([delegate, all] {
        // The list is not compared with an earlier one. If two reports both list bob, the delegate
        // hears of bob twice.
        for (const auto& user : all) {
          if (user) delegate->onRemoteUserEnterRoom(user->userId);
        }
      });
    }
    if (delegate->implements(Method::onRemoteUserLeaveRoom)) {
      engine.asyncRunOnDelegateQueue([delegate, exited] {
        for (const auto& user : exited) {
          if (user) delegate->onRemoteUserLeaveRoom(user->userId, user->exitReason.load());
        }
      });
    }
  });
}

// Replaces whatever record stands under the user id with the reported one, carrying over modules,
// views and mutes. The order matters: the record is stored first, then playing, views and mutes
// are applied to it, then onUserEnter is queued, and the stream availability comes last.
void QumoEngine::onAVMemberEnter(const std::shared_ptr<QumoUserInfo>& user) {
  const std::string& userId = user->userId;
  apiLog(StringFormat("onAVMemberEnter userId:%s", userId.c_str()));
  appendLocalDashboardLog(0, "[%s]enter room", userId.c_str());

  // A member seen before (a view or mute given ahead of its entry, or an
  // entry again) keeps its modules and what the application asked for it.
  const std::shared_ptr<QumoUserInfo> old = room_info_.userForId(userId);
  // Either source may give no module, so the uses of `render` below are guarded.
  std::shared_ptr<ZoIRemoteRender> render = old ? old->render() : nullptr;
  if (!render) render = createDefaultRemoteRender();
  if (render) {
    // Set on a reused module too, since a record made ahead of the entry did not know the member's
    // tiny id.
    render->setID(user->strTinyId);
    render->setStreamType(remote_prior_stream_type_);
  }
  user->setRender(render);
  // A weak reference, so a member record does not keep the engine alive.
  user->setDelegate(weak_from_this());
  // The sub module gets no id or stream type here, unlike the main one. The members test therefore
  // finds its stop logged under an empty id.
  std::shared_ptr<ZoIRemoteRender> subRender = old ? old->subRender() : nullptr;
  if (!subRender) subRender = createDefaultRemoteSubRender();
  user->setSubRender(subRender);

  // Starting values from the room-wide mutes. Where an old record exists, its own values replace
  // them below, even when they are kMuteNotSet. The stream type is not taken over and falls back
  // to the engine's default on each entry.
  user->mainVideoMuted = remote_video_mute_;
  user->smallVideoMuted = remote_video_mute_;
  user->subVideoMuted = remote_video_mute_;
  user->audioMuted = remote_audio_mute_;
  user->streamType = remote_prior_stream_type_;

  // What the old record wanted drawn is noted here and acted on only after the new record has
  // taken its place.
  bool wantsMain = false;
  bool wantsSub = false;
  std::shared_ptr<platform::View> mainView;
  std::shared_ptr<platform::View> subView;
  if (old) {
    user->mainVideoMuted = old->mainVideoMuted.load();
    user->smallVideoMuted = old->smallVideoMuted.load();
    user->subVideoMuted = old->subVideoMuted.load();
    user->audioMuted = old->audioMuted.load();
    user->audioMutedInSpeaker = old->audioMutedInSpeaker.load();
    mainView = old->mainView();
    subView = old->subStreamView();
    wantsMain = old->startsRenderMainStream;
    wantsSub = old->startsRenderSubStream;
    // Removing the old record also drops its key-frame count, so under automatic reception a
    // member entering again has its video announced at a new first key frame.
    room_info_.removeUserForId(userId);
  }
  room_info_.addUser(user, userId);

  if (render) {
    render->startForRealTimePlay(true);
    render->setMuteInSpeaker(user->audioMutedInSpeaker);
  }
  // These calls find the member by user id, so they have to come after addUser.
  if (wantsMain) startRemoteRenderInternal(userId, mainView);
  if (wantsSub) startRemoteScreenRenderInternal(userId, subView);

  // Only a mute needs sending again for video; an unmuted or unset state sends nothing here. Audio
  // below differs: an explicit unmute is sent as well, and only kMuteNotSet sends nothing.
  if (user->mainVideoMuted == QumoUserInfo::kMuted) muteRemoteVideoStreamInternal(*user, true);
  if (user->subVideoMuted == QumoUserInfo::kMuted) {
    if (network_) network_->CancelDownStream(user->tinyId, kSubStream, true);
    // Recorded whether or not there is a network to cancel the stream on.
    ZoCEventRecorderProxy::addEventMsg(user->strTinyId.c_str(), kEventRemoteVideoMuted, 1, kNoSecondParam, "",
                                       kSubStream);
  }
  if (user->audioMuted == QumoUserInfo::kMuted) {
    muteRemoteAudioInternal(*user, true);
  } else if (user->audioMuted == QumoUserInfo::kUnmuted) {
    muteRemoteAudioInternal(*user, false);
  }

  auto delegate = currentDelegate();
  QumoEngine* self = this;
  // Queued before handleStateChange below, so that onUserEnter reaches the delegate ahead of the
  // member's availability callbacks.
  asyncRunOnDelegateQueue([self, delegate, userId] {
    if (!delegate || !delegate->implements(Method::onUserEnter)) return;
    self->apiLog(StringFormat("onMemberEnter call delegate userId:%s", userId.c_str()));
    delegate->onUserEnter(userId);
  });

  // With null as the earlier state, every stream now available counts as new. A member entering
  // with audio and big video gives audio available at once, while its video may have to wait for a
  // key frame.
  handleStateChange(nullptr, user);
}

// Stops the member's rendering, then tells the delegate which streams went and finally that the
// member left. No line here removes the record; the two stop calls take care of that.
void QumoEngine::onAVMemberExit(const std::shared_ptr<QumoUserInfo>& user) {
  const std::string& userId = user->userId;
  apiLog(StringFormat("onAVMemberExit userId:%s", userId.c_str()));
  appendLocalDashboardLog(0, "[%s]leave room", userId.c_str());
  stopRemoteScreenRenderInternal(userId, true);
  stopRemoteRenderInternal(userId, false);
  for (const Availability* kind : {&kAudioAvailability, &kVideoAvailability, &kSubVideoAvailability}) {
    // The dashboard gets a 0 line for all three kinds, whereas the delegate below hears only of
    // those that were available.
    appendLocalDashboardLog(0, kind->dashboardLine, userId.c_str(), 0);
  }

  // Read from the reported user, not from the stored record, so the stops above do not affect the
  // result. The values are captured as plain bools for the task.
  const bool audio = QumoUserInfo::AudioAvailable(user.get());
  const bool video = QumoUserInfo::VideoAvailable(user.get());
  const bool subVideo = QumoUserInfo::SubVideoAvailable(user.get());
  const int64_t reason = user->exitReason.load();
  auto delegate = currentDelegate();
  QumoEngine* self = this;
  asyncRunOnDelegateQueue([self, delegate, userId, audio, video, subVideo, reason] {
    if (!delegate) return;
    // Fixes the order the delegate hears: audio, video, sub stream, and onUserExit after them.
    const std::pair<bool, const Availability*> gone[] = {
        {audio, &kAudioAvailability}, {video, &kVideoAvailability}, {subVideo, &kSubVideoAvailability}};
    for (const auto& [wasAvailable, kind] : gone) {
      if (!wasAvailable || !delegate->implements(kind->method)) continue;
      ((*delegate).*(kind->call))(userId, false);
      mirel::monitor::OnlineLog(kAvailabilityOnlineLogLevel,
                                StringFormat(kind->onlineLine, userId.c_str(), 0, static_cast<void*>(self)).c_str());
    }
    if (delegate->implements(Method::onUserExit)) delegate->onUserExit(userId, reason);
  });
}

// Compares what was available in `stored` with what is in `changed`, one kind at a time, and
// announces only differences. `stored` may be null, which counts as nothing available.
void QumoEngine::handleStateChange(const std::shared_ptr<QumoUserInfo>& stored,
                                   const std::shared_ptr<QumoUserInfo>& changed) {
  if (!changed) return;
  const std::string& userId = changed->userId;
  QumoEngine* self = this;
  // The call goes to the delegate of the moment it runs; the line is
  // written whoever receives it.
  auto announce = [self, &userId](const Availability& kind, bool available) {
    // `userId` is copied into the task because the outer lambda only refers to it; `kind` stays a
    // reference to one of the constants above.
    self->asyncRunOnDelegateQueue([self, userId, available, &kind] {
      if (auto delegate = self->currentDelegate()) ((*delegate).*(kind.call))(userId, available);
      mirel::monitor::OnlineLog(
          kAvailabilityOnlineLogLevel,
          StringFormat(kind.onlineLine, userId.c_str(), available ? 1 : 0, static_cast<void*>(self)).c_str());
    });
  };
  auto answers = [self](Method method) {
    auto delegate = self->currentDelegate();
    return delegate && delegate->implements(method);
  };

  // A delegate that does not answer a kind skips that whole block, with its dashboard line and the
  // module's statistics too.
  if (answers(kAudioAvailability.method)) {
    const bool now = QumoUserInfo::AudioAvailable(changed.get());
    if (QumoUserInfo::AudioAvailable(stored.get()) != now) {
      appendLocalDashboardLog(0, kAudioAvailability.dashboardLine, userId.c_str(), now ? 1 : 0);
      announce(kAudioAvailability, now);
    }
  }
  if (answers(kVideoAvailability.method)) {
    const bool now = QumoUserInfo::VideoAvailable(changed.get());
    if (QumoUserInfo::VideoAvailable(stored.get()) != now) {
      // Done before the key-frame check below, so the module's statistics follow the video even
      // when the delegate is not told yet. On entry `stored` is null and this is passed over.
      if (auto render = stored ? stored->render() : nullptr) {
        render->resetPeriodStatistics();
        render->enableReport(now);
      }
      // Under automatic reception the first key frame announces the video;
      // a loss of video never announced is not announced either.
      if (!ReceivesVideoAutomatically(recv_mode_) || room_info_.hasRecvFirstIFrame(changed->tinyId)) {
        appendLocalDashboardLog(0, kVideoAvailability.dashboardLine, userId.c_str(), now ? 1 : 0);
        announce(kVideoAvailability, now);
      }
    }
  }
  if (answers(kSubVideoAvailability.method)) {
    const bool now = QumoUserInfo::SubVideoAvailable(changed.get());
    if (QumoUserInfo::SubVideoAvailable(stored.get()) != now) {
      appendLocalDashboardLog(0, kSubVideoAvailability.dashboardLine, userId.c_str(), now ? 1 : 0);
      if (auto subRender = stored ? stored->subRender() : nullptr) {
        subRender->resetPeriodStatistics();
        subRender->enableReport(now);
      }
      announce(kSubVideoAvailability, now);
    }
  }
  // Comes last because the comparisons above need the earlier bits, and runs whatever the delegate
  // answers. Only the bits are copied; the record keeps its modules and mutes.
  if (stored) stored->videoState = changed->videoState.load();
}

void QumoEngine::onRecvFirstAudio(uint64_t /*tinyId*/) {}

// The stream type is ignored, so a key frame of the sub stream counts for the member as much as
// one of the main stream.
void QumoEngine::onRecvFirstVideo(uint64_t tinyId, int32_t /*streamType*/) {
  asyncRun([tinyId](QumoEngine& engine) {
    // Counted before the checks below. If the first key frame comes before the member's video is
    // available, nothing is announced here, but handleStateChange finds the count set and
    // announces the video when it appears.
    const int32_t count = engine.room_info_.recvFirstIFrame(tinyId);
    std::shared_ptr<QumoUserInfo> user;
    // Records are kept by user id, so a tiny id has to be searched for.
    for (const auto& candidate : engine.room_info_.allUsers()) {
      if (candidate->tinyId == tinyId) user = candidate;
    }
    // The receive mode is not asked. In mode 2 the video was already announced from the state
    // bits, and the first key frame announces it once more.
    if (count > 1 || !user || !QumoUserInfo::VideoAvailable(user.get())) return;
    engine.appendLocalDashboardLog(0, kVideoAvailability.dashboardLine, user->userId.c_str(), 1);
    auto delegate = engine.currentDelegate();
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, delegate, userId = user->userId] {
      if (!delegate || !delegate->implements(kVideoAvailability.method)) return;
      delegate->onUserVideoAvailable(userId, true);
      mirel::monitor::OnlineLog(kAvailabilityOnlineLogLevel,
                                StringFormat(kVideoAvailability.onlineLine, userId.c_str(), 1,
                                             static_cast<void*>(self))
                                    .c_str());
    });
  });
}

// Compares the text form of the tiny id and gives nullopt when no record has it.
std::optional<std::string> QumoEngine::userIDFromTinyID(const std::string& strTinyId) const {
  for (const auto& user : room_info_.allUsers()) {
    if (user->strTinyId == strTinyId) return user->userId;
  }
  return std::nullopt;
}

// Forgets the mutes without sending anything to the network. Clearing the room-wide values as well
// keeps members who enter later from starting muted.
void QumoEngine::clearMuteStates() {
  for (const auto& user : room_info_.allUsers()) {
    user->audioMuted = QumoUserInfo::kMuteNotSet;
    user->mainVideoMuted = QumoUserInfo::kMuteNotSet;
    user->smallVideoMuted = QumoUserInfo::kMuteNotSet;
    user->subVideoMuted = QumoUserInfo::kMuteNotSet;
  }
  remote_audio_mute_ = QumoUserInfo::kMuteNotSet;
  remote_video_mute_ = QumoUserInfo::kMuteNotSet;
}

// Modules are stopped while the records still lead to them. The delegate is not told of the
// members going.
void QumoEngine::removeAllMembers() {
  for (const auto& user : room_info_.allUsers()) {
    if (auto render = user->render()) render->stop();
    if (auto subRender = user->subRender()) subRender->stop();
  }
  room_info_.removeAllUsers();
}

}  // namespace zomirel::api
