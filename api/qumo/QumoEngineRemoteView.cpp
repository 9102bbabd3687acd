// Remote members' video in the application's views, the requests and
// cancels of their streams, their big or small stream, and their audio
// (mute and volume). A view or mute given before the member enters is kept
// in a record of its own and applied when the member enters.
//
// View work goes to the main queue and is never waited for: the main thread
// may itself be waiting for the engine queue.
#include <cstdint>
#include <utility>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

constexpr int32_t kAudioStream = 1;
constexpr int32_t kBigStream = 2;
constexpr int32_t kSmallStream = 3;
constexpr int32_t kSubVideoStream = 7;
constexpr int32_t kRemoteStreamFormat = 6;
constexpr int kEventRemoteViewRendering = 4015;
constexpr int kEventRemoteVideoMute = 4014;
constexpr int kKeyPointRequestDownStream = 40021;
constexpr uint32_t kNoEventParam = 0xFFFFFFFF;

// Public 1 (small) is the small stream; every other type the big one.
int32_t MainStreamOf(int64_t publicType) { return publicType == QumoVideoStreamTypeSmall ? kSmallStream : kBigStream; }

// The %p format needs a plain void pointer and cannot take a shared_ptr. The result is used for
// printing and takes no ownership.
const void* Address(const std::shared_ptr<platform::View>& view) { return static_cast<const void*>(view.get()); }

// A record kept for a member not yet in the room has no tiny id, and no
// stream of it can be asked for or cancelled.
bool HasEntered(const QumoUserInfo& user) { return user.tinyId != 0; }

}  // namespace

// ---- public calls ----

void QumoEngine::startRemoteView(const std::string& userId, std::shared_ptr<platform::View> view) {
  apiLog(StringFormat("Remote-startRemoteView userId:%s view:%p", userId.c_str(), Address(view)), true);
  // The task holds its own copies of the id and the view, since it runs after this call has
  // returned; the shared pointer keeps the view alive until then.
  asyncRun([userId, view](QumoEngine& engine) { engine.startRemoteRenderInternal(userId, view); });
}

void QumoEngine::startRemoteSubStreamView(const std::string& userId, std::shared_ptr<platform::View> view) {
  apiLog(StringFormat("startRemoteSubStreamView userId:%s view:%p", userId.c_str(), Address(view)), true);
  asyncRun([userId, view](QumoEngine& engine) { engine.startRemoteScreenRenderInternal(userId, view); });
}

void QumoEngine::startRemoteView(const std::string& userId, int64_t streamType, std::shared_ptr<platform::View> view) {
  // Big and small share the main view, so the view is started first and the stream chosen
  // afterwards. For a member in the room playing big, a call with small first requests stream 2
  // and then switches the request to 3. A type other than big, small or sub does nothing.
  if (streamType == QumoVideoStreamTypeBig || streamType == QumoVideoStreamTypeSmall) {
    startRemoteView(userId, std::move(view));
    setRemoteVideoStreamType(userId, streamType);
  } else if (streamType == QumoVideoStreamTypeSub) {
    startRemoteSubStreamView(userId, std::move(view));
  }
}

void QumoEngine::stopRemoteView(const std::string& userId) {
  apiLog(StringFormat("stopRemoteView userId:%s", userId.c_str()), true);
  asyncRun([userId](QumoEngine& engine) {
    // Passing true stops the picture but keeps the member's record, and with it the audio. The
    // cancel on the next line depends on that: it looks the member up again for the tiny id and
    // would find nobody if the record had been removed.
    engine.stopRemoteRenderInternal(userId, true);
    engine.cancelMainVideoDownStream(userId, false);
  });
}

void QumoEngine::stopRemoteSubStreamView(const std::string& userId) {
  apiLog(StringFormat("stopRemoteSubStreamView userId:%s", userId.c_str()), true);
  asyncRun([userId](QumoEngine& engine) {
    engine.stopRemoteScreenRenderInternal(userId, true);
    engine.cancelSubVideoDownStream(userId, false);
  });
}

void QumoEngine::stopRemoteView(const std::string& userId, int64_t streamType) {
  // Big and small are two qualities of one main view, so either type stops the same view and
  // cancels both streams.
  if (streamType == QumoVideoStreamTypeBig || streamType == QumoVideoStreamTypeSmall) {
    stopRemoteView(userId);
  } else if (streamType == QumoVideoStreamTypeSub) {
    stopRemoteSubStreamView(userId);
  }
}

void QumoEngine::stopAllRemoteView() {
  apiLog("stopAllRemoteView", true);
  asyncRun([](QumoEngine& engine) {
    for (const std::string& userId : engine.room_info_.allUserIds()) {
      // onlyVideo is true in both stops, so no member is removed while the ids are being walked,
      // and the cancels that follow still find the record.
      engine.stopRemoteRenderInternal(userId, true);
      engine.stopRemoteScreenRenderInternal(userId, true);
      engine.cancelMainVideoDownStream(userId, false);
      engine.cancelSubVideoDownStream(userId, false);
    }
  });
}

// Moves a running picture to another view. It requests no stream and leaves the start flags alone,
// and a member without a record is ignored rather than created.
void QumoEngine::updateRemoteView(std::shared_ptr<platform::View> view, int64_t streamType, const std::string& userId) {
  apiLog(StringFormat("updateRemoteView view: %p, type: %lld, userId: %s", Address(view),
                      static_cast<long long>(streamType), userId.c_str()),
         true);
  asyncRun([view, streamType, userId](QumoEngine& engine) {
    auto user = engine.room_info_.userForId(userId);
    if (!user) return;
    const bool sub = streamType == QumoVideoStreamTypeSub;
    if (!sub) {
      // Moving a picture to the view it is already in would detach and attach it for nothing. The
      // check covers the main view; a sub stream view is set again each time.
      if (user->mainView() == view) {
        engine.apiLog(StringFormat("updateRemoteView return. ignore duplicated calls on view: %p", Address(view)));
        return;
      }
      user->setMainView(view);
    } else {
      user->setSubStreamView(view);
    }
    auto render = sub ? user->subRender() : user->render();
    auto dashBoard = engine.dash_board_;
    // The task captures the render, the dash board and the tiny id by value, so it reads nothing
    // of the user record or the engine on the main thread.
    platform::DispatchQueue::MainQueue()->Async([render, dashBoard, view, sub, userId, strTinyId = user->strTinyId] {
      if (render) {
        // The render leaves its old view before it is attached to the new one.
        render->removeRender();
        render->renderToView(view, 0);
      }
      // The dash board is moved with the main picture; the sub stream leaves it where it is.
      if (!sub && dashBoard) dashBoard->addRemote(userId, view, strTinyId);
    });
  });
}

void QumoEngine::setRemoteRenderParams(const std::string& userId, int64_t streamType,
                                       const QumoRenderParams& given) {
  apiLog(StringFormat("setRemoteRenderParams userId: %s, type: %lld, params: %s", userId.c_str(),
                      static_cast<long long>(streamType), given.description().c_str()));
  // The caller's object may be gone when the task runs, so the task shares a constant copy.
  auto params = std::make_shared<const QumoRenderParams>(given);
  asyncRun([userId, streamType, params](QumoEngine& engine) {
    auto user = engine.room_info_.userForId(userId);
    // A member who has not entered gets a record with renders here, so the settings have a render
    // to be stored in. An empty id creates nothing and returns below.
    if (!user && !userId.empty()) {
      user = engine.createDefaultUserInfo(userId);
      engine.room_info_.addUser(user, userId);
    }
    if (!user) return;
    auto render = streamType == QumoVideoStreamTypeSub ? user->subRender() : user->render();
    if (!render) return;
    render->setRenderMode(params->fillMode);
    render->setRotation(params->rotation);
    // Mirroring is switched on for type 1; any other value switches it off.
    render->enableMirror(params->mirrorType == 1);
  });
}

void QumoEngine::setRemoteViewFillMode(const std::string& userId, int64_t mode) {
  apiLog(StringFormat("setRemoteViewFillMode userId:%s mode:%u", userId.c_str(), static_cast<uint32_t>(mode)));
  setRemoteFillMode(userId, false, mode);
}

void QumoEngine::setRemoteSubStreamViewFillMode(const std::string& userId, int64_t mode) {
  apiLog(StringFormat("setRemoteSubStreamViewFillMode userId:%s mode:%u", userId.c_str(),
                      static_cast<uint32_t>(mode)));
  setRemoteFillMode(userId, true, mode);
}

// Serves both the main and the sub view. Like setRemoteRenderParams it creates a record for an
// unknown member, so a fill mode given early rests in that member's render.
void QumoEngine::setRemoteFillMode(const std::string& userId, bool subStream, int64_t mode) {
  asyncRun([userId, subStream, mode](QumoEngine& engine) {
    if (userId.empty()) return;
    auto user = engine.room_info_.userForId(userId);
    if (!user) {
      user = engine.createDefaultUserInfo(userId);
      engine.room_info_.addUser(user, userId);
    }
    // The render can be missing, for example when no render factory was supplied; the mode is then
    // not stored.
    if (auto render = subStream ? user->subRender() : user->render()) render->setRenderMode(mode);
  });
}

void QumoEngine::setRemoteViewRotation(const std::string& userId, int64_t rotation) {
  apiLog(StringFormat("setRemoteViewRotation userId:%s rotation:%u", userId.c_str(), static_cast<uint32_t>(rotation)));
  // Unlike the fill mode, a rotation does not create a record: for an unknown member the call has
  // no effect.
  asyncRun([userId, rotation](QumoEngine& engine) {
    auto user = engine.room_info_.userForId(userId);
    if (!user) return;
    if (auto render = user->render()) render->setRotation(rotation);
  });
}

void QumoEngine::setRemoteSubStreamViewRotation(const std::string& userId, int64_t rotation) {
  apiLog(StringFormat("setRemoteSubStreamViewRotation userId:%s rotation:%u", userId.c_str(),
                      static_cast<uint32_t>(rotation)));
  asyncRun([userId, rotation](QumoEngine& engine) {
    auto user = engine.room_info_.userForId(userId);
    if (!user) return;
    if (auto render = user->subRender()) render->setRotation(rotation);
  });
}

void QumoEngine::setRemoteVideoStreamType(const std::string& userId, int64_t streamType) {
  apiLog(StringFormat("setRemoteVideoStreamType userId:%s type:%u", userId.c_str(), static_cast<uint32_t>(streamType)));
  asyncRun([userId, streamType](QumoEngine& engine) {
    auto user = engine.room_info_.userForId(userId);
    // Any type but small maps to the big stream. Public small becomes 3, and big, sub or an
    // unknown number becomes 2.
    const int32_t type = MainStreamOf(streamType);
    // Skips members without a tiny id, which the network request needs, and a type that is already
    // current, so that repeated calls do not send repeated requests.
    if (!user || !HasEntered(*user) || user->streamType == type) return;
    user->streamType = type;
    if (engine.network_) engine.network_->RequestDownStream(user->tinyId, static_cast<uint32_t>(type), false);
  });
}

void QumoEngine::setPriorRemoteVideoStreamType(int64_t streamType) {
  apiLog(StringFormat("setPriorRemoteVideoStreamType type:%u", static_cast<uint32_t>(streamType)));
  // Stores the preference alone; members already in the room keep the stream they have.
  asyncRun([streamType](QumoEngine& engine) { engine.remote_prior_stream_type_ = MainStreamOf(streamType); });
}

// Stores the state in the member's record first and applies it at once if the member is in the
// room. The stored value is what remains for a member who has not entered yet.
void QumoEngine::muteRemoteAudio(const std::string& userId, bool mute) {
  apiLog(StringFormat("muteRemoteAudio userId:%s mute:%u", userId.c_str(), mute ? 1u : 0u), true);
  asyncRun([userId, mute](QumoEngine& engine) {
    if (userId.empty()) {
      QUMO_ENGINE_LOG(kZoLogError, "muteRemoteAudio return. userId is null. self:%p", static_cast<void*>(&engine));
      return;
    }
    const int32_t state = mute ? QumoUserInfo::kMuted : QumoUserInfo::kUnmuted;
    if (auto user = engine.room_info_.userForId(userId)) {
      user->audioMuted = state;
      if (HasEntered(*user)) engine.muteRemoteAudioInternal(*user, mute);
      return;
    }
    // Kept for the member's entry; nothing is sent until then.
    auto user = std::make_shared<QumoUserInfo>(userId);
    // No renders are made for this record here. startRemoteRenderInternal and
    // startRemoteScreenRenderInternal create a render when they find none, so a later view is not
    // held up by this shortcut.
    user->audioMuted = state;
    engine.room_info_.addUser(std::move(user), userId);
  });
}

void QumoEngine::muteAllRemoteAudio(bool mute) {
  apiLog(StringFormat("muteAllRemoteAudio mute:%u", mute ? 1u : 0u), true);
  asyncRun([mute](QumoEngine& engine) {
    // Kept for the engine as a whole, apart from the members' own states.
    engine.remote_audio_mute_ = mute ? QumoUserInfo::kMuted : QumoUserInfo::kUnmuted;
    if (auto audio = engine.audioEngine()) audio->MuteAllRemoteAudio(mute);
    for (const auto& user : engine.room_info_.allUsers()) {
      // Replaces each member's own state. A member muted singly is therefore unmuted by
      // muteAllRemoteAudio(false).
      user->audioMuted = engine.remote_audio_mute_;
      // The state above is recorded even for members who have not entered or while there is no
      // network; just the stream request is skipped for them.
      if (!engine.network_ || !HasEntered(*user)) continue;
      if (mute) {
        engine.network_->CancelDownStream(user->tinyId, kAudioStream, true);
      } else {
        engine.network_->RequestDownStream(user->tinyId, kAudioStream, true);
      }
    }
  });
}

void QumoEngine::setRemoteAudioVolume(const std::string& userId, int32_t volume) {
  // Negative volumes become 0 and others pass unchanged: -5 gives 0 and 150 stays 150.
  const int32_t level = volume < 0 ? 0 : volume;
  asyncRun([userId, level](QumoEngine& engine) {
    auto user = engine.room_info_.userForId(userId);
    if (!user) return;
    // The volume lives in the member's main render, so the call does nothing for a member who has
    // no record or no render.
    if (auto render = user->render()) render->setVolume(level);
  });
}

// ---- engine queue ----

std::shared_ptr<QumoUserInfo> QumoEngine::createDefaultUserInfo(const std::string& userId) {
  // Builds a record with a main and a sub render but no tiny id, so it can hold views and settings
  // before the member enters. It is not added to the room here; the caller does that. Either
  // render may be null.
  auto user = std::make_shared<QumoUserInfo>(userId);
  user->setRender(createDefaultRemoteRender());
  user->setSubRender(createDefaultRemoteSubRender());
  return user;
}

std::shared_ptr<ZoIRemoteRender> QumoEngine::createDefaultRemoteRender() {
  // Without a factory, or when the factory yields nothing, the result is null. Callers must test
  // it, as a member may exist without a render.
  if (!services_.make_remote_render) return nullptr;
  auto render = services_.make_remote_render();
  if (!render) return nullptr;
  // The session is this engine, so that a sub cloud playing the same
  // member does not lose its audio when this one stops.
  render->setSessionId(static_cast<int64_t>(reinterpret_cast<uintptr_t>(this)));
  render->setStreamFormat(kRemoteStreamFormat);
  // Passed as a weak pointer, because the engine reaches the render through its user records and
  // must not be kept alive by it.
  render->setDelegate(weak_from_this());
  // First frames, stalls and errors reach the application like the local
  // modules' events.
  render->setNotifyDelegate(moduleSinkNotify());
  // The engine's render configuration: among it, a decoder that hands each
  // picture on as soon as it is decoded (no re-ordering hold, no frame
  // threads holding pictures back).
  if (auto* adapter = dynamic_cast<QumoRenderAndDecAdapter*>(render.get()); adapter && adapter->module()) {
    // Applies to renders that are the adapter and have a module behind them; the cast gives null
    // for another implementation, which then keeps its own settings.
    applyRenderConfig(*adapter->module());
  }
  return render;
}

std::shared_ptr<ZoIRemoteRender> QumoEngine::createDefaultRemoteSubRender() {
  auto render = createDefaultRemoteRender();
  // The sub stream type is fixed at creation. A main render gets its type later, from the member,
  // because that one can change between big and small.
  if (render) render->setStreamType(kSubVideoStream);
  return render;
}

// Returns true when the view was recorded for a new member or the stream was started, and false
// when nothing was done. For a member in the room it stores the view, makes sure there is a
// render, attaches it on the main queue and requests the current main stream.
bool QumoEngine::startRemoteRenderInternal(const std::string& userId, const std::shared_ptr<platform::View>& view) {
  auto user = room_info_.userForId(userId);
  // An unknown member gets a record with the view and the start flag, and nothing is requested
  // because there is no tiny id to request with.
  if (!user && !userId.empty()) {
    user = createDefaultUserInfo(userId);
    user->setMainView(view);
    user->startsRenderMainStream = true;
    room_info_.addUser(user, userId);
    return true;
  }
  // Both conditions are needed. stopRemoteRenderInternal clears the flag and the view, so starting
  // again with the same view, or with a null view, is not taken for a duplicate.
  if (user && user->startsRenderMainStream && user->mainView() == view) {
    apiLog(StringFormat("startRemoteRenderInternal return. ignore duplicated calls on view: %p", Address(view)));
    return false;
  }
  // Also catches an empty user id that has no record, so user may be null here.
  if (!user || user->tinyId == 0) {
    apiLog("startRemoteRenderInternal return. tinyId is 0!");
    return false;
  }
  user->setMainView(view);
  user->startsRenderMainStream = true;
  auto render = user->render();
  if (!render) {
    // Reached when the record was made without renders, as muteRemoteAudio does. The new render
    // needs the id and the stream type that belong to this member.
    render = createDefaultRemoteRender();
    if (render) {
      render->setID(user->strTinyId);
      render->setStreamType(user->streamType);
    }
    user->setRender(render);
  }
  apiLog(StringFormat("startRemoteRenderInternal userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                      static_cast<unsigned long long>(user->tinyId), user->streamType.load()));
  auto dashBoard = dash_board_;
  platform::DispatchQueue::MainQueue()->Async(
      [weak = weak_from_this(), render, dashBoard, view, userId, strTinyId = user->strTinyId] {
        // The task holds the engine weakly, so waiting on the main queue does not prolong its
        // life. If the engine has gone, the picture is not attached either.
        auto engine = weak.lock();
        if (!engine) return;
        if (render) {
          render->renderToView(view, 0);
          render->setID(strTinyId);
        }
        if (dashBoard) dashBoard->addRemote(userId, view, strTinyId);
        ZoCEventRecorderProxy::addEventMsg(strTinyId.c_str(), kEventRemoteViewRendering, 1, kNoEventParam, "", 0);
        engine->appendDashboardLogForUID(userId, 0, "Start pulling remote video");
      });
  if (dash_board_) dash_board_->setRemote(userId, static_cast<uint32_t>(user->streamType.load()));
  // Sent without waiting for the main queue, so the stream may be requested before the render has
  // its view. A muted stream is cancelled there instead of requested.
  requestDownStream(*user, user->streamType, true);
  return true;
}

// The sub stream's counterpart of startRemoteRenderInternal, with its own view, flag and render.
// An unknown member is recorded in the same way, and an empty id is refused at the start.
bool QumoEngine::startRemoteScreenRenderInternal(const std::string& userId,
                                                 const std::shared_ptr<platform::View>& view) {
  if (userId.empty()) {
    QUMO_ENGINE_LOG(kZoLogError, "startRemoteScreenRenderInternal return. userId is null. self:%p",
                    static_cast<void*>(this));
    return false;
  }
  auto user = room_info_.userForId(userId);
  if (!user) {
    user = createDefaultUserInfo(userId);
    user->setSubStreamView(view);
    user->startsRenderSubStream = true;
    room_info_.addUser(user, userId);
    return true;
  }
  // A null view does not count as a duplicate, and the start flag is not consulted. Stopping
  // clears the stored view, so the same view can be started again afterwards.
  if (view && user->subStreamView() == view) {
    apiLog("startRemoteRenderInternal return! view unchange");
    return false;
  }
  // View and flag are stored before the tiny id is tested, so a member who has a record but has
  // not entered keeps them, although the call returns false.
  user->setSubStreamView(view);
  user->startsRenderSubStream = true;
  if (user->tinyId == 0) {
    apiLog("startRemoteRenderInternal return. tinyId is 0!");
    return false;
  }
  auto subRender = user->subRender();
  if (!subRender) {
    subRender = createDefaultRemoteSubRender();
    if (subRender) subRender->setID(user->strTinyId);
    user->setSubRender(subRender);
  }
  apiLog(StringFormat("startRemoteScreenRenderInternal userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                      static_cast<unsigned long long>(user->tinyId), user->streamType.load()));
  if (subRender) {
    // The task holds the render itself, so it stays valid even if the member's record is removed
    // before the main queue runs it.
    platform::DispatchQueue::MainQueue()->Async([subRender, view] { subRender->renderToView(view, 0); });
    // Runs here on the engine queue, without waiting for the view to be attached by the task
    // above.
    subRender->startVideo();
    subRender->setID(user->strTinyId);
  }
  requestDownStream(*user, kSubVideoStream, true);
  return true;
}

// With onlyVideo the picture is detached and the record stays, so sound and settings survive.
// Without it the render is stopped altogether and the member is removed from the room. Returns
// false when there is no such member.
bool QumoEngine::stopRemoteRenderInternal(const std::string& userId, bool onlyVideo) {
  auto user = room_info_.userForId(userId);
  if (!user) return false;
  // Clearing the view and the flag lets a later start with the same view pass the duplicate check.
  user->setMainView(nullptr);
  user->startsRenderMainStream = false;
  apiLog(StringFormat("stopRemoteRender userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                      static_cast<unsigned long long>(user->tinyId), user->streamType.load()));
  if (auto render = user->render()) {
    if (onlyVideo) {
      // Detaching touches the view and so goes to the main queue; the captured pointer keeps the
      // render alive until it is done.
      platform::DispatchQueue::MainQueue()->Async([render] { render->removeRender(); });
    } else {
      render->stop();
    }
  }
  ZoCEventRecorderProxy::addEventMsg(user->strTinyId.c_str(), kEventRemoteViewRendering, 0, kNoEventParam, "", 0);
  // The member is removed after the last use of the room's record. The local user pointer still
  // keeps the object itself alive to the end of the function.
  if (!onlyVideo) room_info_.removeUserForId(userId);
  if (dash_board_) dash_board_->delRemote(userId, kBigStream);
  return true;
}

bool QumoEngine::stopRemoteScreenRenderInternal(const std::string& userId, bool onlyVideo) {
  auto user = room_info_.userForId(userId);
  if (!user) return false;
  apiLog(StringFormat("stopRemoteScreenRenderInternal userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                      static_cast<unsigned long long>(user->tinyId), user->streamType.load()));
  user->setSubStreamView(nullptr);
  user->startsRenderSubStream = false;
  if (auto subRender = user->subRender()) {
    if (onlyVideo) {
      platform::DispatchQueue::MainQueue()->Async([subRender] { subRender->removeRender(); });
    } else {
      subRender->stop();
    }
  }
  // Removes the whole member, main view and mute states included, not just the sub stream.
  if (!onlyVideo) room_info_.removeUserForId(userId);
  if (dash_board_) dash_board_->delRemote(userId, kSubVideoStream);
  return true;
}

// The gate for starting a video stream: if the member's matching mute state is set, it sends a
// cancel in place of the request. Stream 3 with smallVideoMuted set is cancelled, while stream 2
// of the same member depends on mainVideoMuted. An unmuted state, or a type with no video mute
// such as audio, goes through as a request.
void QumoEngine::requestDownStream(const QumoUserInfo& user, int32_t streamType, bool setReqTick) {
  if (!network_) return;
  const bool muted = (streamType == kBigStream && user.mainVideoMuted == QumoUserInfo::kMuted) ||
                     (streamType == kSmallStream && user.smallVideoMuted == QumoUserInfo::kMuted) ||
                     (streamType == kSubVideoStream && user.subVideoMuted == QumoUserInfo::kMuted);
  if (muted) {
    network_->CancelDownStream(user.tinyId, static_cast<uint32_t>(streamType), false);
    return;
  }
  network_->RequestDownStream(user.tinyId, static_cast<uint32_t>(streamType), setReqTick);
  // The key point is reported along with requests that set the tick, and not for the cancelled
  // case, which has returned by now.
  if (setReqTick) {
    ZoCKeyPointReportProxy::setRemoteQuality(user.strTinyId.c_str(), kKeyPointRequestDownStream, 0,
                                             static_cast<unsigned>(streamType));
  }
}

// Cancels big and small together, so the caller need not know which of them is playing. muteStream
// is passed on to the network: the stop calls give false, because ending a view is not a mute.
void QumoEngine::cancelMainVideoDownStream(const std::string& userId, bool muteStream) {
  auto user = room_info_.userForId(userId);
  if (!user || !HasEntered(*user) || !network_) return;
  network_->CancelDownStream(user->tinyId, kBigStream, muteStream);
  network_->CancelDownStream(user->tinyId, kSmallStream, muteStream);
}

void QumoEngine::cancelSubVideoDownStream(const std::string& userId, bool muteStream) {
  auto user = room_info_.userForId(userId);
  // A record without a tiny id has nothing to cancel at the network.
  if (!user || !HasEntered(*user) || !network_) return;
  network_->CancelDownStream(user->tinyId, kSubVideoStream, muteStream);
}

// Muting cancels both main streams, whereas unmuting requests just the one the member is set to.
// The caller has to pass a member with a tiny id, since it is not tested here, and the mute state
// in the record is not changed here.
void QumoEngine::muteRemoteVideoStreamInternal(const QumoUserInfo& user, bool mute) {
  // streamType is atomic and may change meanwhile; one read makes the request, the report and the
  // event name the same stream.
  const int32_t streamType = user.streamType;
  if (network_) {
    if (mute) {
      network_->CancelDownStream(user.tinyId, kBigStream, true);
      network_->CancelDownStream(user.tinyId, kSmallStream, true);
    } else {
      network_->RequestDownStream(user.tinyId, static_cast<uint32_t>(streamType), true);
    }
  }
  // Reported even when there is no network, since it stands outside the check above.
  if (!mute) {
    ZoCKeyPointReportProxy::setRemoteQuality(user.strTinyId.c_str(), kKeyPointRequestDownStream, 0,
                                             static_cast<unsigned>(streamType));
  }
  ZoCEventRecorderProxy::addEventMsg(user.strTinyId.c_str(), kEventRemoteVideoMute, mute ? 1 : 0, kNoEventParam, "",
                                     streamType);
  // Runs for mute and unmute alike, so the render's period statistics start afresh at each change.
  if (auto render = user.render()) render->resetPeriodStatistics();
  if (!mute) appendDashboardLogForUID(user.userId, 0, "unmute remote video");
}

// Acts twice: the audio engine mutes the member's playback, and the network stops or resumes the
// stream itself. The caller stores audioMuted and checks that the member has entered, as
// muteRemoteAudio does, because the tiny id is used here untested.
void QumoEngine::muteRemoteAudioInternal(const QumoUserInfo& user, bool mute) {
  // The audio engine is addressed just for members who have a render; the network part below
  // applies either way.
  if (user.render()) {
    if (auto audio = audioEngine()) audio->MuteRemoteAudio(user.strTinyId, mute);
  }
  if (!network_) return;
  if (mute) {
    network_->CancelDownStream(user.tinyId, kAudioStream, true);
  } else {
    network_->RequestDownStream(user.tinyId, kAudioStream, true);
  }
}

}  // namespace zomirel::api
