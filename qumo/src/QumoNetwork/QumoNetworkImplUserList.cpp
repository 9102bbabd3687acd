// The room core's AV user list: the members that the latest full user list
// names, what the core subscribes of them, and the reports of their entries,
// exits and state changes. The whole member list lives in
// QumoUserListManager; its exits shrink the AV list between full lists.
#include <algorithm>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"
#include "qumo/src/statistics/QumoDataReportManager.h"

namespace zomirel {

namespace {

// The PK bit means the member joined from another room; its small stream is
// not offered here.
uint32_t StoredState(uint32_t state) {
  // A PK member reported as 0x82 is stored as 0x80. MergeAVUserList compares stored states, so a
  // small stream coming or going on such a member does not count as a change.
  return (state & AVUserInfo::kPK) != 0 ? state & ~AVUserInfo::kSmallVideo : state;
}

// Compared as one mask between the server's record of this client and mute_bits_; a difference in
// a single bit is enough to send the own state again.
constexpr uint32_t kMuteBits =
    AVUserInfo::kBigVideoMuted | AVUserInfo::kSubVideoMuted | AVUserInfo::kAudioMuted;
// Cleared together before one of the two is set, so a member is subscribed to big or small video,
// not to both.
constexpr uint32_t kVideoRecv = VideoReceive::kRecvBig | VideoReceive::kRecvSmall;

// Builds the keys without looking at which streams exist, so a caller that cancels them may name
// types the member does not have.
std::vector<StreamKey> AllStreamsOf(uint64_t tiny_id) {
  std::vector<StreamKey> keys;
  for (uint32_t type : {1u, 2u, 3u, 7u}) {
    StreamKey key;
    key.uint64_tinyid = tiny_id;
    key.uint32_stream_type = type;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

// Walks the table in its fixed order and writes a token or a dash per bit, so 0x49 gives
// -MuteA--AVbig--. Bits outside the table leave no trace, and reordering the table changes the
// text that ends up in the logs.
std::string QumoNetworkImpl::UserStateToString(uint32_t state) {
  static constexpr std::pair<uint32_t, const char*> kTokens[] = {
      {AVUserInfo::kPK, "PK"},          {AVUserInfo::kAudioMuted, "MuteA"},
      {AVUserInfo::kBigVideoMuted, "MuteBig"}, {AVUserInfo::kSubVideoMuted, "MuteSub"},
      {AVUserInfo::kAudio, "A"},        {AVUserInfo::kBigVideo, "Vbig"},
      {AVUserInfo::kSmallVideo, "Vsmall"}, {AVUserInfo::kSubVideo, "Vsub"},
  };
  std::string text;
  for (const auto& [bit, token] : kTokens) text += (state & bit) != 0 ? token : "-";
  return text;
}

// An empty group writes no line. A long one is cut at kUserLogLimit members, with no note of how
// many were left out.
void QumoNetworkImpl::OnlineLogUsers(const char* prefix, const std::vector<AVUserInfo>& users) {
  if (users.empty()) return;
  std::string line = prefix;
  const size_t count = std::min(users.size(), kUserLogLimit);
  for (size_t i = 0; i < count; ++i) {
    line += "[" + users[i].userId + "|" + std::to_string(users[i].tinyId) + "|" +
            UserStateToString(users[i].videoState) + "]";
  }
  mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());
}

// Either source may be null and is then skipped. A dump of list shows the states as the server
// sent them, the own entry included, while a dump of entries shows them after StoredState.
void QumoNetworkImpl::LogAVUserDump(const std::vector<UserAccount>* list,
                                    const std::vector<AVUserEntry>* entries) const {
  ZOC_LOGI("QumoNetwork: begin dump avuser list, self %s tinyid [%llu]", user_id_.c_str(),
           U64(tiny_id_.load()));
  if (list != nullptr) {
    for (const UserAccount& a : *list) {
      ZOC_LOGI("QumoNetwork: dump avuser %s [%llu] state:%X", a.str_userid.c_str(),
               U64(a.uint64_tinyid), a.uint32_state);
    }
  }
  if (entries != nullptr) {
    for (const AVUserEntry& e : *entries) {
      ZOC_LOGI("QumoNetwork: dump avuser %s [%llu] state:%X", e.info.userId.c_str(),
               U64(e.info.tinyId), e.info.videoState);
    }
  }
  ZOC_LOGI("QumoNetwork: end dump avuser list");
}

// The object must already be owned by a shared_ptr, or shared_from_this throws. Listener and
// callback are weak references, because the core owns the manager and strong ones would form a
// cycle that keeps both alive.
void QumoNetworkImpl::MakeUserListManager() {
  std::weak_ptr<QumoNetworkImpl> weak = weak_from_this();
  user_list_ = std::make_shared<QumoUserListManager>(
      std::weak_ptr<QumoUserListListener>(
          std::static_pointer_cast<QumoUserListListener>(shared_from_this())),
      work_looper_, [weak](uint32_t last_seq) {
        std::shared_ptr<QumoNetworkImpl> self = weak.lock();
        if (!self || !self->signaling_) return;
        uint32_t seq = last_seq;
        self->signaling_->requestVideoFullList(seq);
      });
}

// The manager is made once and started again on a later entry. It has to exist before the merge,
// which hands it the list from the reply first.
void QumoNetworkImpl::StartUserList(const ACC_C2S_Rsp_EnterRoom& reply) {
  if (!user_list_) MakeUserListManager();
  user_list_->start(tiny_id_.load());
  // The merge below measures the re-entry window from this stamp, so it has to be set first.
  reentry_ms_ = zof_gettickcount();
  MergeAVUserList(reply.rpt_msg_user_list);
}

void QumoNetworkImpl::onReceiveUserListPush(int32_t code, const std::string& /*msg*/,
                                            const ACC_S2C_Req_UserList_Push* push) {
  if (code != 0) ZOC_LOGE("QumoNetwork: recv user list push error:%d", code);
  // Pushes that come before the entry has begun stop here, ahead of the first-list mark, so they
  // neither use up the key point nor touch the list.
  if (state_ < kStateEntering) {
    ZOC_LOGE("QumoNetwork: recv user list push, but statu[%d] error!!!", state_.load());
    return;
  }
  if (push == nullptr && channel_encrypted_) {
    // Only the head would have come from whoever sent it: an empty body
    // passes the channel's decryption unchecked.
    ZOC_LOGW("QumoNetwork: recv user list push without a body on an encrypted channel, refused");
    return;
  }
  if (!first_user_list_) {
    KeyPoints()->tagKeyPointStart(30008);
    first_user_list_ = true;
  }
  if (push == nullptr) {
    ZOC_LOGW("QumoNetwork: recv user list nullptr");
    // No body counts as a list of nobody: all remaining members exit and lose their streams.
    MergeAVUserList({});
    return;
  }
  MergeAVUserList(push->rpt_msg_user_list);
}

// The manager judges the sequence number and applies the change; the exits it finds come back
// through onUserListChange.
void QumoNetworkImpl::onReceiveIncSyncUserStatusPush(int32_t /*code*/, const std::string& /*msg*/,
                                                     const SyncUserState* state, uint32_t seq) {
  if (user_list_) user_list_->mergeIncSyncUserList(state, &seq);
}

// A failed or missing answer leaves the member list as it was, so a lost answer makes nobody
// leave.
void QumoNetworkImpl::onRequestVideoFullList(int32_t code, const ACC_C2S_Rsp_VideoFullList* reply) {
  if (code != 0 || reply == nullptr || !user_list_) return;
  std::vector<uint64_t> removed;
  user_list_->mergeFullVideoList(*reply, &removed);
}

// Takes a complete list and works out the differences from the previous one, so a member it does
// not name counts as gone and a partial list must not be passed in. The new list is built under
// user_mutex_; the stream requests, key frames and listener calls follow outside that lock, which
// is taken again just to read or set single entries.
void QumoNetworkImpl::MergeAVUserList(const std::vector<UserAccount>& list) {
  if (user_list_) user_list_->mergeFullUserList(list, false);

  std::vector<AVUserInfo> entered;
  std::vector<AVUserInfo> exited;
  std::vector<AVUserInfo> changed;
  std::map<uint64_t, uint32_t> changed_types;
  std::vector<AVUserEntry> old;
  bool new_list_empty = false;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    // The swap leaves av_users_ empty until the loop refills it. One lock spans both steps, so
    // another holder of the mutex does not see the gap.
    old.swap(av_users_);
    const uint64_t own = tiny_id_.load();
    for (const UserAccount& a : list) {
      // The own entry updates the values that CheckSelfState works from and is not stored as a
      // member.
      if (a.uint64_tinyid == own) {
        own_server_param3_ = a.uint32_param3;
        own_server_state_ = a.uint32_state;
        const uint64_t now = zof_gettickcount();
        // The first own entry starts the clock and sends nothing. A later one with differing mute
        // bits sends the state again once more than kSelfStateResendMs has passed, which limits
        // the resends while the server catches up.
        if (self_state_resend_ms_ == 0) self_state_resend_ms_ = now;
        if ((a.uint32_state & kMuteBits) != (mute_bits_ & kMuteBits) &&
            now - self_state_resend_ms_ > kSelfStateResendMs) {
          setSelfBitState();
          self_state_resend_ms_ = now;
        }
        continue;
      }
      if (a.uint64_tinyid == 0) continue;
      const std::string user_id =
          a.str_userid.empty() ? std::to_string(a.uint64_tinyid) : a.str_userid;
      const uint32_t state = StoredState(a.uint32_state);
      const AVUserEntry* before = nullptr;
      // Both ids must match: the same tinyid under another user id is an exit and a new entry. The
      // pointer stays valid because old is not changed after the swap.
      for (const AVUserEntry& e : old) {
        if (e.info.tinyId == a.uint64_tinyid && e.info.userId == user_id) before = &e;
      }
      AVUserEntry entry;
      entry.info.tinyId = a.uint64_tinyid;
      entry.info.strTinyId = std::to_string(a.uint64_tinyid);
      entry.info.userId = user_id;
      entry.info.param3 = a.uint32_param3;
      entry.info.videoState = state;
      // Previous state and subscription carry over from the old entry, or each full list would
      // reset them. A member going from 9 to 1 gets prevVideoState 9, a new one gets 0.
      entry.info.prevVideoState = before != nullptr ? before->info.videoState : 0;
      entry.videoType = before != nullptr ? before->videoType : prior_video_type_;
      entry.recvFlags = before != nullptr ? before->recvFlags : 0;
      if (before == nullptr) {
        entered.push_back(entry.info);
      } else if (before->info.videoState != state) {
        changed.push_back(entry.info);
        changed_types[entry.info.tinyId] = entry.videoType;
      }
      av_users_.push_back(entry);
    }
    // The flag goes out with one merge at most: it is dropped here when the window has passed, and
    // cleared after this list in either case.
    if (reentry_flag_ && zof_gettickcount() - reentry_ms_ > kReentryWindowMs) reentry_flag_ = false;
    for (const AVUserEntry& e : av_users_) {
      KeyPoints()->addRemoteUser(e.info.userId, e.info.tinyId, e.info.videoState, reentry_flag_);
    }
    reentry_flag_ = false;
    new_list_empty = av_users_.empty();
  }

  // Members the list no longer names leave, with all four of their streams.
  std::vector<StreamKey> cancel;
  for (const AVUserEntry& e : old) {
    const bool named = std::any_of(list.begin(), list.end(), [&e](const UserAccount& a) {
      // The same fallback name as in the merge above; without it a member that has no user id
      // would seem to leave with the next list.
      const std::string id = a.str_userid.empty() ? std::to_string(a.uint64_tinyid) : a.str_userid;
      return a.uint64_tinyid == e.info.tinyId && id == e.info.userId;
    });
    if (named) continue;
    exited.push_back(e.info);
    for (const StreamKey& key : AllStreamsOf(e.info.tinyId)) cancel.push_back(key);
  }
  // Cancelled before the entries below are subscribed, so a member that returns under another user
  // id does not lose its new streams.
  if (!cancel.empty()) CancelDownStream(cancel, 1);

  // Mode 1 subscribes to audio and video, 2 to audio, 3 to video and 4 to nothing. Another value
  // leaves the flags of a new entry at 0.
  const uint32_t mode = room_.receive_mode;
  for (const AVUserInfo& user : entered) {
    uint32_t video_type = 0;
    bool want_audio = false;
    bool want_video = false;
    AVUserInfo info;
    {
      std::lock_guard<std::recursive_mutex> lock(user_mutex_);
      // Looked up again because the lock was released since the merge, and because the flags must
      // go into the stored entry, not into the copy in entered.
      AVUserEntry* entry = FindUser(user.tinyId);
      if (entry == nullptr) continue;
      if (mode == 1 || mode == 2) {
        entry->recvFlags |= VideoReceive::kRecvAudio;
        want_audio = true;
      }
      if (mode == 4) entry->recvFlags = 0;
      if (mode == 1 || mode == 3) {
        entry->recvFlags &= ~kVideoRecv;
        // Small video needs both the preference and a member that sends it. Otherwise kRecvBig is
        // set even if the member sends no big video now, which lets the state-change loop below
        // subscribe once video starts.
        if (prior_video_type_ == kStreamSmallVideo &&
            (entry->info.videoState & AVUserInfo::kSmallVideo) != 0) {
          entry->recvFlags |= VideoReceive::kRecvSmall;
          entry->videoType = kStreamSmallVideo;
        } else {
          entry->recvFlags |= VideoReceive::kRecvBig;
          entry->videoType = kStreamBigVideo;
        }
        video_type = entry->videoType;
        want_video = true;
      }
      info = entry->info;
    }
    if (want_audio) CreateDownStream(user.tinyId, kStreamAudio, true);
    if (want_video) CreateDownStream(user.tinyId, video_type, false);
    NotifyRemoteVideoAvailable(info);
  }

  bool flags_changed = false;
  for (const AVUserInfo& user : changed) {
    AVUserInfo info;
    uint32_t video_type = 0;
    bool video = false;
    bool audio = false;
    {
      std::lock_guard<std::recursive_mutex> lock(user_mutex_);
      AVUserEntry* entry = FindUser(user.tinyId);
      if (entry == nullptr) continue;
      const uint32_t f = entry->recvFlags;
      const uint32_t s = entry->info.videoState;
      video_type = changed_types[user.tinyId];
      // The wish for video is fitted to what the member sends now: one wanted in big that has just
      // small left switches to kRecvSmall. With no video at all the flags stay, so the wish
      // survives until video returns.
      if ((f & kVideoRecv) != 0 && (s & (AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo)) != 0) {
        uint32_t bits = 0;
        if (video_type == kStreamSmallVideo && (s & AVUserInfo::kSmallVideo) != 0) {
          bits = VideoReceive::kRecvSmall;
        } else if (video_type == kStreamBigVideo || video_type == kStreamSmallVideo) {
          bits = (s & AVUserInfo::kBigVideo) != 0 ? VideoReceive::kRecvBig : VideoReceive::kRecvSmall;
        }
        entry->recvFlags = (f & ~kVideoRecv) | bits;
        video = true;
      }
      audio = (entry->recvFlags & VideoReceive::kRecvAudio) != 0 && (s & AVUserInfo::kAudio) != 0;
      // Collected over the whole group, so that one request follows the loop however many members
      // changed.
      flags_changed |= entry->recvFlags != f;
      info = entry->info;
    }
    if (video) RequestVideoDownStream(user.tinyId, video_type, info.videoState, false);
    if (audio) CreateDownStream(user.tinyId, kStreamAudio, true);
    NotifyRemoteVideoAvailable(info);
  }
  if (flags_changed) RequestVideoFullList(100);

  // A newcomer cannot start decoding before a key frame arrives. Each encoder is asked once per
  // merge, not once per member, and also when the list becomes empty; an empty list after an empty
  // one asks for nothing.
  if (!entered.empty() || (!old.empty() && new_list_empty)) {
    for (uint32_t key : {kStreamBigVideo, kStreamSubVideo}) {
      if (std::shared_ptr<ZoIVideoRpsCtrlSink> sink = RpsSink(key)) sink->OnRequestIFrame();
    }
  }
  if ((!entered.empty() || !exited.empty()) && qos_) {
    qos_->onMemberSizeChanged(static_cast<uint32_t>(AVUserList().size()));
  }
  RefreshDownStreamDataHooks(entered);

  // Told after the subscriptions are settled, without the mutex held here. With no listener set,
  // the change lines are not logged either.
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (listener && (!entered.empty() || !exited.empty() || !changed.empty())) {
    LogAVUserDump(&list, nullptr);
    OnlineLogUsers("Remote-QumoNetwork: Enter UserList: ", entered);
    OnlineLogUsers("Remote-QumoNetwork: Exit UserList: ", exited);
    OnlineLogUsers("Remote-QumoNetwork: StateChange UserList: ", changed);
    listener->onAVUserListChange(entered, exited, changed);
  }
  QumoDataReportManager& reports = QumoDataReportManager::GetInstance();
  for (const AVUserInfo& user : entered) reports.AddUser(user.userId, user.tinyId);
  for (const AVUserInfo& user : exited) {
    reports.RemoveUser(user.tinyId);
    KeyPoints()->removeRemoteUser(user.tinyId);
  }
}

// Compares what the server last listed for this client with the frames that really went out. For
// big and small video it corrects a listing without frames; for the sub stream it corrects both
// directions, by releasing the seat or applying for it.
void QumoNetworkImpl::CheckSelfState() {
  if (state_ != kStateInRoom || room_.role == kRoleAudience) return;
  const uint64_t now = zof_gettickcount();
  // A stamp of 0 means no frame yet and does not count as recent.
  auto recent = [now](uint64_t at) { return at != 0 && now - at <= kRecentFrameMs; };
  const bool video_recent = recent(last_video_ms_.load());
  const bool sub_recent = recent(last_sub_video_ms_.load()) && UpStream(kStreamSubVideo) != nullptr;
  const uint32_t s = own_server_state_;
  if ((s & (AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo)) != 0 && !video_recent) {
    // The first mismatch starts the clock. The own state goes out again when kSelfStateCheckMs has
    // passed, and the clock restarts from there.
    if (self_state_check_ms_ == 0) {
      self_state_check_ms_ = now;
    } else if (now - self_state_check_ms_ >= kSelfStateCheckMs) {
      setSelfBitState();
      self_state_check_ms_ = now;
    }
  }
  if ((s & AVUserInfo::kSubVideo) != 0 && !sub_recent) RequestVideoSeatIfDue(kSeatRelease);
  if ((s & AVUserInfo::kSubVideo) == 0 && sub_recent) RequestVideoSeatIfDue(kSeatApply);
}

void QumoNetworkImpl::RequestVideoSeatIfDue(uint32_t seat_type) {
  // The type is also the index into seat_request_ms_by_type_, so the range check comes first and
  // the array needs a slot 4. Each type has its own clock, so a recent release does not hold back
  // an apply, and a stamp of 0 lets the first request out at once.
  if (seat_type < 1 || seat_type > 4) return;
  const uint64_t now = zof_gettickcount();
  uint64_t& last = seat_request_ms_by_type_[seat_type];
  if (last != 0 && now - last < kSeatRequestGapMs) return;
  last = now;
  if (signaling_) signaling_->requestVideoSeat(seat_type);
}

// Takes the members that the manager saw leave out of the AV list. Its entries are passed on to
// the listener but not added here, since AV entries are made in MergeAVUserList.
void QumoNetworkImpl::onUserListChange(const std::vector<AVUserInfo>& entered,
                                       const std::vector<AVUserInfo>& exited) {
  std::vector<AVUserInfo> removed;
  std::vector<StreamKey> cancel;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    for (const AVUserInfo& user : exited) {
      auto it = std::find_if(av_users_.begin(), av_users_.end(), [&user](const AVUserEntry& e) {
        return e.info.tinyId == user.tinyId;
      });
      if (it == av_users_.end()) continue;
      // The report uses the AV list's own record, which can differ from the manager's, and copies
      // it before the erase destroys it.
      removed.push_back(it->info);
      for (const StreamKey& key : AllStreamsOf(user.tinyId)) cancel.push_back(key);
      av_users_.erase(it);
    }
    if (!removed.empty()) LogAVUserDump(nullptr, &av_users_);
  }
  if (!cancel.empty()) CancelDownStream(cancel, 1);
  for (const AVUserInfo& user : removed) {
    QumoDataReportManager::GetInstance().RemoveUser(user.tinyId);
    KeyPoints()->removeRemoteUser(user.tinyId);
  }
  OnlineLogUsers("Remote-QumoNetwork: Exit UserList: ", removed);
  if (std::shared_ptr<QumoNetworkListener> listener = Listener()) {
    // Sent even when no AV member left, so a listener has to accept three empty groups.
    listener->onAVUserListChange({}, removed, {});
    listener->onWholeUserListChange(entered, exited);
  }
}

}  // namespace zomirel
