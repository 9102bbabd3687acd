// The receiving side: one down stream per requested or arriving remote
// stream, one thread per remote member, what the core asks the server to
// send it, and the supervision that drops or asks again for streams that
// went silent.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <string>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"

namespace zomirel {
namespace {

// Each word carries its own leading space, so a log line ending in "streamType:" reads
// "streamType: audio". An unknown type adds nothing.
const char* StreamWord(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return " audio";
    case QumoNetworkImpl::kStreamBigVideo:
      return " big video";
    case QumoNetworkImpl::kStreamSmallVideo:
      return " small video";
    case QumoNetworkImpl::kStreamSubVideo:
      return " sub video";
    default:
      return "";
  }
}

}  // namespace

// Packs a stream key into ten raw bytes: the id in eight, then the type in two, low byte first in
// both. Id 0x0102 with type 3 gives 02 01, six zero bytes, then 03 00. The text can hold zero
// bytes, so it must be handled by its length and not as a C string. Only the low 16 bits of the
// type are kept.
std::string QumoNetworkImpl::StreamKeyText(uint64_t tiny_id, uint32_t stream_type) {
  std::string text(10, '\0');
  for (int i = 0; i < 8; ++i) text[i] = static_cast<char>((tiny_id >> (8 * i)) & 0xFF);
  text[8] = static_cast<char>(stream_type & 0xFF);
  text[9] = static_cast<char>((stream_type >> 8) & 0xFF);
  return text;
}

// Reverses StreamKeyText. A text of another length is refused, and the two outputs are then left
// unwritten.
bool QumoNetworkImpl::ParseStreamKeyText(const std::string& text, uint64_t* tiny_id,
                                         uint32_t* stream_type) {
  if (text.size() != 10) return false;
  uint64_t id = 0;
  // Starts from the highest byte so that each shift makes room for the next lower one. The cast to
  // uint8_t stops a byte of 0x80 or more from being sign-extended over the bits already gathered.
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>(text[i]);
  *tiny_id = id;
  *stream_type = static_cast<uint32_t>(static_cast<uint8_t>(text[8])) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(text[9])) << 8);
  return true;
}

// The caller must hold user_mutex_ for as long as it uses the result: the pointer leads into
// av_users_, and UpdateAVUserList replaces that vector as a whole. Null means that the member is
// not in the list.
QumoNetworkImpl::AVUserEntry* QumoNetworkImpl::FindUser(uint64_t tiny_id) {
  for (AVUserEntry& entry : av_users_) {
    if (entry.info.tinyId == tiny_id) return &entry;
  }
  return nullptr;
}

// Replaces the member list while keeping what this side recorded for members who stay, such as
// recvFlags and videoType. A member missing from the new list loses that record, and one who comes
// back starts afresh.
void QumoNetworkImpl::UpdateAVUserList(const std::vector<AVUserInfo>& users) {
  std::lock_guard<std::recursive_mutex> lock(user_mutex_);
  std::vector<AVUserEntry> next;
  next.reserve(users.size());
  for (const AVUserInfo& user : users) {
    AVUserEntry entry;
    // FindUser still searches the old list here, because av_users_ is replaced only after the
    // loop. The whole old entry is copied first and its info then overwritten with the new one.
    if (const AVUserEntry* kept = FindUser(user.tinyId)) entry = *kept;
    entry.info = user;
    // The text form of the id is used later as the audio key for sync and for the codec callback,
    // so it is filled in from the number when the sender left it out.
    if (entry.info.strTinyId.empty()) entry.info.strTinyId = std::to_string(user.tinyId);
    next.push_back(std::move(entry));
  }
  av_users_ = std::move(next);
}

// Returns a copy so that callers can walk the members, and call out while doing so, without
// holding user_mutex_.
std::vector<QumoNetworkImpl::AVUserEntry> QumoNetworkImpl::AVUserList() const {
  std::lock_guard<std::recursive_mutex> lock(user_mutex_);
  return av_users_;
}

// The copied entries share ownership of their streams, so a stream can outlive its removal from
// the map while a caller holds this copy.
QumoNetworkImpl::DownStreamMap QumoNetworkImpl::DownStreams() const {
  std::lock_guard<std::recursive_mutex> lock(down_mutex_);
  return down_streams_;
}

size_t QumoNetworkImpl::DownStreamLooperCount() const {
  std::lock_guard<std::recursive_mutex> lock(down_mutex_);
  return down_loopers_.size();
}

// Tells whether a member's thread is still needed. It takes no lock itself; its callers hold
// down_mutex_ so that the answer and the removal of the looper form one step.
bool QumoNetworkImpl::HasStreamOf(uint64_t tiny_id) const {
  for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    if (down_streams_.count(StreamKey{tiny_id, type}) != 0) return true;
  }
  return false;
}

// Builds a stream without starting it. A video stream gets a jitter buffer if a factory is
// configured, and only an audio stream gets the audio engine; otherwise these arguments are null.
std::shared_ptr<QumoDownStream> QumoNetworkImpl::NewDownStream(
    uint64_t tiny_id, uint32_t stream_type, const std::shared_ptr<IOLooper>& looper) {
  std::shared_ptr<ZoIVideoJitterBuffer> jitter_buffer;
  if (IsVideoType(stream_type) && services_.make_video_jitter_buffer) {
    jitter_buffer = services_.make_video_jitter_buffer(tiny_id, stream_type);
  }
  std::shared_ptr<AudioEngine> audio =
      stream_type == kStreamAudio ? services_.audio_engine : nullptr;
  auto stream = std::make_shared<QumoDownStream>(StreamKeyText(tiny_id, stream_type), looper,
                                                 std::move(jitter_buffer), std::move(audio));
  // The listener is held weakly, so the streams owned by this object do not keep it alive in turn.
  // shared_from_this requires the object to be owned by a shared pointer already.
  stream->SetListener(std::weak_ptr<QumoDownStreamListener>(shared_from_this()));
  stream->SetCommonInfo(stream_type, tiny_id);
  stream->SetKeyPointModule(KeyPoints());
  return stream;
}

// Finds the entry for a key or makes one, with down_mutex_ held by the caller. Nothing is started
// here: made_stream and made_looper tell the caller what is new and has to be started. made_looper
// is written only when a thread was created. Null means that the stream limit has been reached.
QumoNetworkImpl::DownStreamEntry* QumoNetworkImpl::EnsureDownStream(
    uint64_t tiny_id, uint32_t stream_type, std::shared_ptr<IOLooper>* made_looper,
    bool* made_stream) {
  *made_stream = false;
  const StreamKey key{tiny_id, stream_type};
  auto found = down_streams_.find(key);
  if (found != down_streams_.end()) return &found->second;
  // Checked before down_loopers_ is touched, so a refused stream leaves no idle thread entry
  // behind. Streams that already exist are returned above and are not affected by the limit.
  if (down_streams_.size() >= kMaxDownStreams) {
    if (RateLimitPassed(&last_cap_log_ms_, zof_gettickcount(), kSelfPacketLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: %u down streams already, stream:%llu-%d refused",
               static_cast<uint32_t>(down_streams_.size()), U64(tiny_id), stream_type);
    }
    return nullptr;
  }
  // The streams of one member share one looper: a member's audio and big video run on the same
  // thread, and the second stream finds the looper made for the first.
  std::shared_ptr<IOLooper>& looper = down_loopers_[tiny_id];
  if (!looper) {
    looper = std::make_shared<IOLooper>("QumoDownStreamThread", false);
    *made_looper = looper;
  }
  // The entry is inserted before the size test below, so the new stream counts towards
  // kManyDownStreams.
  DownStreamEntry& entry = down_streams_[key];
  entry.stream = NewDownStream(tiny_id, stream_type, looper);
  if (down_streams_.size() >= kManyDownStreams) {
    down_play_config_.switch_factor_by_number = kManyStreamsFrameFactor;
  }
  // Only the new stream is given the configuration here. Streams already running see a changed
  // factor the next time ApplyPlayConfig is called with true.
  entry.stream->SetCommonPlayConfig(down_play_config_);
  *made_stream = true;
  return &entry;
}

// Copies play_config_ into the configuration held for the down streams. With all false only that
// stored copy changes, which affects streams made later; with true it is also sent to the existing
// ones.
void QumoNetworkImpl::ApplyPlayConfig(bool all) {
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  QumoCommonPlayConfig config;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    // This factor follows from the number of streams and not from the server or role settings, so
    // it is carried over unchanged when the other fields are replaced.
    const uint32_t factor = down_play_config_.switch_factor_by_number;
    QumoCommonPlayConfig& c = down_play_config_;
    c.audio_min_cache = play_config_.audio_min_cache;
    c.max_cache = play_config_.max_cache;
    c.cache_frame_count_high = play_config_.cache_frame_count_high;
    c.cache_frame_count_low = play_config_.cache_frame_count_low;
    c.audio_block = play_config_.audio_block;
    c.video_block = play_config_.video_block;
    c.reserved1 = play_config_.sdk_app_id;
    c.reserved2 = play_config_.terminal_type;
    c.reserved3 = play_config_.scene;
    c.switch_factor_by_number = factor;
    c.switch_factor_by_cpu = play_config_.cpu_frame_factor;
    c.expired_duration = play_config_.expired_duration;
    c.peak_factor = play_config_.peak_factor;
    c.keep_factor = play_config_.keep_factor;
    c.limit_probability = play_config_.limit_probability;
    // The configuration and the stream pointers are copied under the lock, so the calls at the end
    // run without down_mutex_ and on streams that cannot be destroyed meanwhile.
    config = c;
    if (all) {
      for (const auto& [key, entry] : down_streams_) streams.push_back(entry.stream);
    }
  }
  for (const auto& stream : streams) stream->SetCommonPlayConfig(config);
}

// Records what is wanted from one member, then makes or switches the stream. The result says
// whether recvFlags changed, which is when the server has to be told. If big video was wanted and
// small is asked for with a zero mark, small replaces big and the result is true. With no video
// wanted before and a zero mark, only videoType is noted, no stream is made and the result is
// false.
bool QumoNetworkImpl::RequestOne(uint64_t tiny_id, uint32_t stream_type, uint8_t set_req_tick,
                                 bool* known) {
  const uint32_t type = stream_type;
  uint32_t old = 0;
  uint32_t flags = 0;
  uint32_t video_state = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    AVUserEntry* user = FindUser(tiny_id);
    *known = user != nullptr;
    if (!user) return false;
    old = user->recvFlags;
    video_state = user->info.videoState;
    if (type == kStreamBigVideo || type == kStreamSmallVideo) {
      user->videoType = type;
      if ((old & (VideoReceive::kRecvBig | VideoReceive::kRecvSmall)) != 0 || set_req_tick != 0) {
        // Big and small video exclude each other, so both bits are cleared before the wanted one
        // is set.
        user->recvFlags =
            (old & ~(VideoReceive::kRecvBig | VideoReceive::kRecvSmall)) | RecvBitOf(type);
      }
    } else if (type == kStreamAudio || type == kStreamSubVideo) {
      user->recvFlags |= RecvBitOf(type);
    }
    flags = user->recvFlags;
  }
  // Judged by the flags as they were before this call. Using the updated ones would hide whether
  // video was already being received.
  const bool had_video = (old & (VideoReceive::kRecvBig | VideoReceive::kRecvSmall)) != 0;
  if (type == kStreamBigVideo || type == kStreamSmallVideo) {
    if (had_video) {
      RequestVideoDownStream(tiny_id, type, video_state, set_req_tick != 0);
    } else if (set_req_tick != 0) {
      RequestVideoDownStream(tiny_id, type, video_state, true);
    }
  } else if (type == kStreamAudio || type == kStreamSubVideo) {
    // Audio and sub video are wanted from now on whatever the mark says. The mark only decides
    // whether the stream counts as requested; without it CreateDownStream insists that the sender
    // publishes the stream.
    CreateDownStream(tiny_id, type, set_req_tick != 0);
  }
  return flags != old;
}

int32_t QumoNetworkImpl::RequestDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                                           const uint8_t& set_req_tick) {
  // The arguments are references, and the task may run after the caller's variables are gone, so
  // it captures copies. The return value is 0 in each case and says nothing of the outcome.
  const uint64_t id = tiny_id;
  const uint32_t type = stream_type;
  const uint8_t mark = set_req_tick;
  if (id == 0 || type == 0) return 0;
  RunOnWork(ZOC_FROM_HERE, [id, type, mark](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: RequestDownStream stream:%llu-%d", U64(id), type);
    bool known = false;
    // No change in the flags means that the server already has the right list, even if a local
    // stream was made just now.
    if (!self.RequestOne(id, type, mark, &known)) return;
    const std::string line =
        "Remote-QumoNetwork: RequestDownStream stream, tinyID:" + std::to_string(id) +
        " streamType:" + StreamWord(type);
    mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());
    self.RequestVideoFullList(kRequestUpdateDelayMs);
  });
  return 0;
}

// Handles a batch in one task, so that the server gets one updated list for all the keys together
// and not one for each key.
int32_t QumoNetworkImpl::RequestDownStream(const std::vector<StreamKey>& list,
                                           const uint8_t& set_req_tick) {
  const uint8_t mark = set_req_tick;
  RunOnWork(ZOC_FROM_HERE, [list, mark](QumoNetworkImpl& self) {
    bool changed = false;
    for (const StreamKey& key : list) {
      // An incomplete key is skipped without giving up the rest of the batch.
      if (key.uint64_tinyid == 0 || key.uint32_stream_type == 0) continue;
      ZOC_LOGI("QumoNetwork: RequestDownStream stream:%llu-%d", U64(key.uint64_tinyid),
               key.uint32_stream_type);
      bool known = false;
      // A member not (yet) in the list is passed over; the rest still count.
      changed |= self.RequestOne(key.uint64_tinyid, key.uint32_stream_type, mark, &known);
      if (!known) {
        ZOC_LOGW("QumoNetwork: RequestDownStream stream:%llu-%d, no such user",
                 U64(key.uint64_tinyid), key.uint32_stream_type);
      }
    }
    if (changed) self.RequestVideoFullList(kRequestUpdateDelayMs);
  });
  return 0;
}

// Removes the local stream at once, but clears the member's receive flag only under the conditions
// below. With a zero mute the sender's own mute state can keep the flag, so the wish to receive
// outlives the stream.
int32_t QumoNetworkImpl::CancelDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                                          const uint8_t& mute) {
  const uint64_t id = tiny_id;
  const uint32_t type = stream_type;
  const bool muted = mute != 0;
  RunOnWork(ZOC_FROM_HERE, [id, type, muted](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: CancelDownStream stream:%llu-%d", U64(id), type);
    self.RemoveDownStream(id, type);
    // Success is reported even when no such stream or member existed, and after the removal, so
    // the listener no longer finds the stream in the map.
    if (auto listener = self.Listener()) listener->onCancelDownStream(0, kNoMessage, id, type);
    bool changed = false;
    {
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      AVUserEntry* user = self.FindUser(id);
      if (user) {
        const uint32_t state = user->info.videoState;
        const uint32_t old = user->recvFlags;
        if (type == kStreamAudio) {
          user->recvFlags &= ~VideoReceive::kRecvAudio;
        } else if (type == kStreamBigVideo) {
          // Without mute the flag goes only if bit 0x01 is set and bit 0x10 is clear. State 0x01
          // clears it, while 0x11 and 0x00 keep it. The small and sub video cases work the same
          // way with 0x02 against 0x10 and 0x04 against 0x20.
          if (muted || (state & 0x11) == 0x01) {
            user->recvFlags &= ~VideoReceive::kRecvBig;
            user->videoType = 0;
          }
        } else if (type == kStreamSmallVideo) {
          if (muted || (state & 0x12) == 0x02) {
            user->recvFlags &= ~VideoReceive::kRecvSmall;
            user->videoType = 0;
          }
        } else if (type == kStreamSubVideo) {
          if (muted || (state & 0x24) == 0x04) user->recvFlags &= ~VideoReceive::kRecvSub;
        }
        changed = user->recvFlags != old;
      }
    }
    // The server is told at once only for a cancel with mute. A flag cleared without it goes out
    // with the next list that something else triggers, since RequestVideoFullList reads the flags
    // when it runs.
    if (changed && muted) {
      const std::string line =
          "Remote-QumoNetwork: CancelDownStream stream, tinyID:" + std::to_string(id) +
          " streamType:" + StreamWord(type);
      mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());
      self.RequestVideoFullList(kCancelUpdateDelayMs);
    }
    self.UpdateRemoteMixState();
  });
  return 0;
}

// The batch form differs from the single one in two ways. Big and small video keep their flag only
// if the member's video is marked muted and mute is zero, and a change in the flags updates the
// server whatever mute says.
int32_t QumoNetworkImpl::CancelDownStream(const std::vector<StreamKey>& list, const uint8_t& mute) {
  const bool muted = mute != 0;
  RunOnWork(ZOC_FROM_HERE, [list, muted](QumoNetworkImpl& self) {
    bool changed = false;
    for (const StreamKey& key : list) {
      const uint64_t id = key.uint64_tinyid;
      const uint32_t type = key.uint32_stream_type;
      ZOC_LOGI("QumoNetwork: CancelDownStream stream:%llu-%d", U64(id), type);
      self.RemoveDownStream(id, type);
      if (auto listener = self.Listener()) listener->onCancelDownStream(0, kNoMessage, id, type);
      // Taken only after the stream is removed and the listener called, and released at the end of
      // each round, so that neither runs under user_mutex_.
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      AVUserEntry* user = self.FindUser(id);
      if (!user) continue;
      const uint32_t old = user->recvFlags;
      const bool keep_video = (user->info.videoState & AVUserInfo::kBigVideoMuted) != 0 && !muted;
      if (type == kStreamAudio) {
        user->recvFlags &= ~VideoReceive::kRecvAudio;
      } else if ((type == kStreamBigVideo || type == kStreamSmallVideo) && !keep_video) {
        user->recvFlags &= ~RecvBitOf(type);
        user->videoType = 0;
      } else if (type == kStreamSubVideo) {
        user->recvFlags &= ~VideoReceive::kRecvSub;
      }
      changed |= user->recvFlags != old;
    }
    // Sent once after the loop, so that cancelling many streams causes one update.
    if (changed) self.RequestVideoFullList(kCancelUpdateDelayMs);
    self.UpdateRemoteMixState();
  });
  return 0;
}

// Makes the stream if it is missing and renews its bookkeeping if it exists. A requested stream is
// made even before the sender publishes it; an unrequested one only if the member's state shows it
// as published. An unknown member gets no stream.
void QumoNetworkImpl::CreateDownStream(uint64_t tiny_id, uint32_t stream_type, bool requested) {
  std::string user_id;
  uint32_t video_state = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    const AVUserEntry* user = FindUser(tiny_id);
    if (!user) return;
    if (!requested) {
      const uint32_t bit = PublishBitOf(stream_type);
      // A type without a publish bit can never be shown as published, so it is refused unless it
      // was requested.
      if (bit == 0 || (user->info.videoState & bit) == 0) return;
    }
    user_id = user->info.userId;
    video_state = user->info.videoState;
  }
  const bool sync_user =
      !user_id.empty() && (user_id == sync_video_user_ || user_id == sync_audio_user_);
  const uint64_t now = zof_gettickcount();
  std::shared_ptr<IOLooper> made_looper;
  bool made = false;
  bool apply_sync = false;
  std::shared_ptr<QumoDownStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    DownStreamEntry* entry = EnsureDownStream(tiny_id, stream_type, &made_looper, &made);
    if (!entry) return;
    if (made) {
      // Zero in request_ms marks a stream nobody asked for. CheckRequestVideoTimeout relies on
      // this to choose between removing a silent stream and asking for it again.
      entry->request_ms = requested ? now : 0;
    } else {
      // Has to be read before request_ms is overwritten below: it catches an existing stream of a
      // synced member that had not been requested until now.
      apply_sync = entry->request_ms == 0 && sync_user;
      if (requested) {
        entry->request_ms = now;
        // A new request gets its own failure report, so the mark left by an earlier one is
        // cleared.
        entry->never_received_reported = false;
      }
    }
    // Zero means that nothing has arrived since this call, so the timeout check does not count
    // packets from before it.
    entry->last_packet_ms = 0;
    entry->sender_state = video_state;
    stream = entry->stream;
    // The thread is started before the stream that was built on it. Both start under down_mutex_,
    // so another holder of the lock does not find an entry whose stream has not been started.
    if (made_looper) made_looper->Start();
    if (made) {
      stream->Start();
      apply_sync = sync_user;
    }
  }
  // The hook looks up the member under user_mutex_, so it is installed once down_mutex_ has been
  // released.
  if (made) InstallDownStreamDataHook(stream, stream_type, tiny_id);
  // Sync is applied by looking the stream up in the map, so this has to follow the insertion
  // above. It repeats the pair already remembered and does not choose a new one.
  if (apply_sync) setAVSyncPlaySources(sync_audio_user_, sync_video_user_);
  if (requested) UpdateRemoteMixState();
}

// Leaves a member with one of the two video sizes. The wanted size is used if it is published,
// otherwise the one that is. If small is asked for and only big is published, small is dropped and
// big is made. If neither is published, only a real request does anything.
void QumoNetworkImpl::RequestVideoDownStream(uint64_t tiny_id, uint32_t stream_type,
                                             uint32_t video_state, bool requested) {
  const bool big = (video_state & AVUserInfo::kBigVideo) != 0;
  const bool small = (video_state & AVUserInfo::kSmallVideo) != 0;
  auto take = [&](uint32_t drop, uint32_t make) {
    // A request the dropped stream carried passes to its replacement.
    const uint64_t carried = RemoveDownStream(tiny_id, drop);
    CreateDownStream(tiny_id, make, carried != 0 || requested);
  };
  if (stream_type == kStreamBigVideo && big) {
    take(kStreamSmallVideo, kStreamBigVideo);
  } else if (stream_type == kStreamSmallVideo && small) {
    take(kStreamBigVideo, kStreamSmallVideo);
  } else if (big) {
    take(kStreamSmallVideo, kStreamBigVideo);
  } else if (small) {
    take(kStreamBigVideo, kStreamSmallVideo);
  } else if (requested) {
    // The wanted stream is made ahead of its publication and waits for data. The true argument is
    // what gets it past the publish check in CreateDownStream.
    RemoveDownStream(tiny_id, stream_type == kStreamBigVideo ? kStreamSmallVideo : kStreamBigVideo);
    CreateDownStream(tiny_id, stream_type, true);
  }
}

// Returns the time of the request the stream carried, or zero if it was not requested or did not
// exist, which lets a caller pass the request on to a replacement. The member's thread goes along
// with the last stream.
uint64_t QumoNetworkImpl::RemoveDownStream(uint64_t tiny_id, uint32_t stream_type) {
  std::shared_ptr<QumoDownStream> stream;
  std::shared_ptr<IOLooper> looper;
  uint64_t request_ms = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    auto found = down_streams_.find(StreamKey{tiny_id, stream_type});
    if (found != down_streams_.end()) {
      stream = std::move(found->second.stream);
      request_ms = found->second.request_ms;
      down_streams_.erase(found);
      // Below the threshold the stored factor returns to 1, undoing what EnsureDownStream set when
      // there were many streams.
      if (down_streams_.size() < kManyDownStreams) down_play_config_.switch_factor_by_number = 1;
    }
    if (!HasStreamOf(tiny_id)) {
      auto owned = down_loopers_.find(tiny_id);
      if (owned != down_loopers_.end()) {
        looper = std::move(owned->second);
        down_loopers_.erase(owned);
      }
    }
  }
  // Stopping happens outside down_mutex_, so a stream or thread that waits for its work to finish
  // does not block others needing the lock. The stream is stopped and released first, while the
  // thread it was built on is still running.
  if (stream) stream->Stop();
  stream.reset();
  if (looper) looper->Stop();
  return request_ms;
}

// Takes both lists by value, so the callers give up their references before the threads end. As in
// RemoveDownStream, the streams are stopped and released first and the loopers afterwards. Callers
// must not hold down_mutex_.
void QumoNetworkImpl::StopDownStreams(std::vector<std::shared_ptr<QumoDownStream>> streams,
                                      std::vector<std::shared_ptr<IOLooper>> loopers) {
  for (auto& stream : streams) {
    if (stream) stream->Stop();
  }
  streams.clear();
  for (auto& looper : loopers) {
    if (looper) looper->Stop();
  }
}

// With keep the streams, their threads and their request times stay, and only the packet joiners
// are cleaned. Without it the maps are emptied under the lock, and what they held is stopped after
// the lock is released.
void QumoNetworkImpl::ClearDownStreams(bool keep) {
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  std::vector<std::shared_ptr<IOLooper>> loopers;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    for (auto& [key, entry] : down_streams_) streams.push_back(entry.stream);
    if (!keep) {
      for (auto& [id, looper] : down_loopers_) loopers.push_back(looper);
      down_streams_.clear();
      down_loopers_.clear();
      // An empty map is below the threshold, so the factor goes back to 1 here too.
      down_play_config_.switch_factor_by_number = 1;
    }
  }
  if (keep) {
    for (auto& stream : streams) stream->cleanPkgJoinner();
    return;
  }
  StopDownStreams(std::move(streams), std::move(loopers));
}

int32_t QumoNetworkImpl::SetPriorRemoteVideoStreamType(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  RunOnWork(ZOC_FROM_HERE, [type](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: SetPriorRemoteVideoStreamType stream %d", type);
    // Only the two camera sizes are accepted; another type, such as audio or sub video, falls back
    // to big video.
    self.prior_video_type_ =
        type == kStreamBigVideo || type == kStreamSmallVideo ? type : kStreamBigVideo;
  });
  return 0;
}

// Ties a member's big video to another member's audio and remembers the pair by user id. Streams
// may come and go, so CreateDownStream calls this again with the remembered pair when a stream of
// either member appears.
void QumoNetworkImpl::setAVSyncPlaySources(const std::string& audio_user_id,
                                           const std::string& video_user_id) {
  RunOnWork(ZOC_FROM_HERE, [audio_user_id, video_user_id](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: setAVSyncPlaySources audioUserId:%s, videoUserId:%s",
             Text(audio_user_id), Text(video_user_id));
    // An empty video user forgets the pair, so streams made afterwards are no longer synced.
    if (video_user_id.empty()) {
      self.sync_video_user_.clear();
      self.sync_audio_user_.clear();
      return;
    }
    uint64_t video_tiny_id = 0;
    std::string audio_tiny_text;
    {
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      for (const AVUserEntry& user : self.av_users_) {
        if (user.info.userId == video_user_id) video_tiny_id = user.info.tinyId;
        if (!audio_user_id.empty() && user.info.userId == audio_user_id) {
          audio_tiny_text = user.info.strTinyId;
        }
      }
    }
    if (video_tiny_id != 0) {
      std::shared_ptr<QumoDownStream> stream;
      {
        std::lock_guard<std::recursive_mutex> lock(self.down_mutex_);
        auto found = self.down_streams_.find(StreamKey{video_tiny_id, kStreamBigVideo});
        if (found != self.down_streams_.end()) stream = found->second.stream;
      }
      // The audio id is empty if no audio user was named or the member is not in the list. It is
      // passed on in that case as well.
      if (stream) stream->SetAVSyncPlayAudioSource(audio_tiny_text);
    }
    // Stored even when the member or the stream was not found, so that the sync can be applied
    // once the stream is made.
    self.sync_video_user_ = video_user_id;
    self.sync_audio_user_ = audio_user_id;
  });
}

// Connects a new stream to the adapter for encoded data. Audio is registered with the audio engine
// under the member's text id, while video is set on the stream itself.
void QumoNetworkImpl::InstallDownStreamDataHook(const std::shared_ptr<QumoDownStream>& stream,
                                                uint32_t stream_type, uint64_t tiny_id) {
  if (!stream) return;
  std::string user_id;
  // The decimal id serves as the key if the member has left the list since the stream was made.
  std::string key = std::to_string(tiny_id);
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    if (const AVUserEntry* user = FindUser(tiny_id)) {
      user_id = user->info.userId;
      key = user->info.strTinyId;
    }
  }
  // The hooks hold the adapter weakly; without one the user id still names
  // the frames the stream hands on.
  std::shared_ptr<ZoEncodedDataProcessingAdapter> adapter = encoded_data_adapter();
  if (stream_type == kStreamAudio) {
    if (services_.audio_engine) {
      services_.audio_engine->SetRemoteAudioCodecDataProcessingCallback(
          key, std::weak_ptr<AudioCodecDataProcessingCallback>(adapter), user_id);
    }
    return;
  }
  if (!IsVideoType(stream_type)) return;
  stream->SetVideoCodecDataProcessingCallbackParams(std::weak_ptr<ZoEncodedDataListener>(adapter),
                                                    user_id);
}

// Tells the listener after a delay that a member has video, naming big video if both sizes are
// published. No video means no notice.
void QumoNetworkImpl::NotifyRemoteVideoAvailable(const AVUserInfo& user) {
  const uint32_t state = user.videoState;
  if ((state & (AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo)) == 0) return;
  const uint64_t tiny_id = user.tinyId;
  const uint32_t type = (state & AVUserInfo::kBigVideo) != 0 ? kStreamBigVideo : kStreamSmallVideo;
  // The id and type are captured by value because the member record may be gone when the timer
  // fires. The listener is looked up then too, so one set in the meantime gets the call.
  PostTimer(ZOC_FROM_HERE, kRemoteVideoDelayMs, false, [tiny_id, type](QumoNetworkImpl& self) {
    if (auto listener = self.Listener()) listener->onRecvFirstVideo(tiny_id, type);
  });
}

// Works out what to ask the server for from one member, combining the wanted flags with the
// streams that exist. If big is wanted but has no stream, the first test gives nothing and the
// later fallback still asks for big. The result has at most one of the two camera sizes.
VideoReceive QumoNetworkImpl::GetVideoReceive(const AVUserEntry& entry, uint32_t video_state,
                                              uint32_t recv_flags) const {
  const uint64_t tiny_id = entry.info.tinyId;
  bool big_exists = false;
  bool big_requested = false;
  bool small_exists = false;
  bool small_requested = false;
  bool sub_requested = false;
  bool audio_requested = false;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    auto requested = [&](uint32_t type, bool* exists) {
      auto found = down_streams_.find(StreamKey{tiny_id, type});
      if (exists) *exists = found != down_streams_.end();
      return found != down_streams_.end() && found->second.request_ms != 0;
    };
    big_requested = requested(kStreamBigVideo, &big_exists);
    small_requested = requested(kStreamSmallVideo, &small_exists);
    sub_requested = requested(kStreamSubVideo, nullptr);
    audio_requested = requested(kStreamAudio, nullptr);
  }
  uint32_t flags = 0;
  // A wish without a stream does not count at this stage, so the size that really has a stream
  // takes precedence over the recorded flag.
  if (big_exists && (big_requested || (recv_flags & VideoReceive::kRecvBig) != 0)) {
    flags = VideoReceive::kRecvBig;
  }
  if (small_exists && (small_requested || (recv_flags & VideoReceive::kRecvSmall) != 0)) {
    flags |= VideoReceive::kRecvSmall;
  }
  const uint32_t both = VideoReceive::kRecvBig | VideoReceive::kRecvSmall;
  // Happens when the member has both streams and each is requested or flagged. Small is kept only
  // if it is both wanted and published; otherwise big is kept.
  if ((flags & both) == both) {
    ZOC_LOGE("QumoNetwork: GetVideoReceive ERROR, set video receive big & small ???");
    const bool small = (recv_flags & VideoReceive::kRecvSmall) != 0 &&
                       (video_state & AVUserInfo::kSmallVideo) != 0;
    flags = small ? VideoReceive::kRecvSmall : VideoReceive::kRecvBig;
  }
  // Neither size has a stream that qualifies, so the recorded wish decides, with big before small.
  if (flags == 0 && (recv_flags & both) != 0) {
    flags = (recv_flags & VideoReceive::kRecvBig) != 0 ? VideoReceive::kRecvBig
                                                       : VideoReceive::kRecvSmall;
  }
  if ((recv_flags & VideoReceive::kRecvSub) != 0 || sub_requested) flags |= VideoReceive::kRecvSub;
  if (audio_requested) flags |= VideoReceive::kRecvAudio;
  // The comparison stands for a missing audio bit. That holds only while the other receive bits
  // have lower values than kRecvAudio, which matters when a flag is added.
  if (flags < VideoReceive::kRecvAudio && (recv_flags & VideoReceive::kRecvAudio) != 0) {
    flags |= VideoReceive::kRecvAudio;
  }
  VideoReceive setting;
  setting.uint64_tinyid = tiny_id;
  setting.uint32_recv_flags = flags;
  return setting;
}

// Schedules one update of the whole receive list and replaces an update still waiting. Two calls
// within the delay send one list, with the delay counted from the second. The members and flags
// are read when the timer fires, so later changes are included.
void QumoNetworkImpl::RequestVideoFullList(uint32_t delay_ms) {
  CancelTimer(&receive_update_task_);
  receive_update_task_ = PostTimer(ZOC_FROM_HERE, delay_ms, false, [](QumoNetworkImpl& self) {
    // The timer has fired, so its id is cleared before a later call could try to cancel it.
    self.receive_update_task_ = 0;
    const std::vector<AVUserEntry> users = self.AVUserList();
    uint32_t assist = 0;
    for (const AVUserEntry& user : users) {
      // One member with sub video wanted is enough to raise this for the whole request.
      if ((user.recvFlags & VideoReceive::kRecvSub) != 0) assist = 1;
    }
    if (self.signaling_) self.signaling_->requestVideo(assist, {});
    std::vector<VideoReceive> list;
    for (const AVUserEntry& user : users) {
      VideoReceive setting = self.GetVideoReceive(user, user.info.videoState, user.recvFlags);
      ZOC_LOGI("QumoNetwork: requestSetVideoReceive %llu %X", U64(setting.uint64_tinyid),
               setting.uint32_recv_flags);
      list.push_back(std::move(setting));
    }
    // With no members there is no receive list to send, though the request above has gone out
    // regardless.
    if (!list.empty() && self.signaling_) {
      self.signaling_->requestSetVideoReceive(list, kSetVideoReceiveRetries,
                                              kSetVideoReceiveIntervalMs);
    }
  });
}

void QumoNetworkImpl::onRequestVideoData(int32_t code, const std::string&) {
  ZOC_LOGI("QumoNetwork: request video data ret:%u", static_cast<uint32_t>(code));
}

// Takes a stream out of the map during the timeout check, with down_mutex_ held by the caller. The
// stream and, if it was the member's last, the thread are handed back to be stopped after the lock
// is released. The returned iterator lets the caller's loop go on past the erased entry.
QumoNetworkImpl::DownStreamMap::iterator QumoNetworkImpl::RemoveTimedOutDownStream(
    DownStreamMap::iterator entry, std::vector<StreamKey>* keys,
    std::vector<std::shared_ptr<QumoDownStream>>* streams,
    std::vector<std::shared_ptr<IOLooper>>* loopers) {
  // Copied because erasing the entry destroys the key that is still needed to find the thread.
  const StreamKey key = entry->first;
  if (entry->second.stream) streams->push_back(entry->second.stream);
  keys->push_back(key);
  auto next = down_streams_.erase(entry);
  if (down_streams_.size() < kManyDownStreams) down_play_config_.switch_factor_by_number = 1;
  if (!HasStreamOf(key.uint64_tinyid)) {
    auto owned = down_loopers_.find(key.uint64_tinyid);
    if (owned != down_loopers_.end()) {
      loopers->push_back(owned->second);
      down_loopers_.erase(owned);
    }
  }
  return next;
}

// Goes over the down streams in three ways: unrequested ones that fell silent are dropped,
// unrequested ones that keep flowing are dropped and the server is told again, and requested ones
// that are silent are asked for again. Changes are gathered under the locks, and the stopping and
// the listener calls follow outside them.
void QumoNetworkImpl::CheckRequestVideoTimeout() {
  if (state_.load() != kStateInRoom) return;
  // Copied before down_mutex_ is taken, so the loop needs no second lock. The member states it
  // judges by are those of this moment.
  const std::vector<AVUserEntry> users = AVUserList();
  auto user_of = [&users](uint64_t tiny_id) -> const AVUserEntry* {
    for (const AVUserEntry& user : users) {
      if (user.info.tinyId == tiny_id) return &user;
    }
    return nullptr;
  };
  const uint64_t now = zof_gettickcount();
  bool retry = false;
  std::vector<StreamKey> removed;
  std::vector<StreamKey> given_up;
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  std::vector<std::shared_ptr<IOLooper>> loopers;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    for (auto it = down_streams_.begin(); it != down_streams_.end();) {
      const uint64_t tiny_id = it->first.uint64_tinyid;
      const uint32_t type = it->first.uint32_stream_type;
      DownStreamEntry& entry = it->second;
      const bool requested = entry.request_ms != 0;
      // A stream that has had no packet yet has last_packet_ms at zero and is not dropped here, so
      // one made ahead of its data is left to wait.
      if (!requested && entry.last_packet_ms != 0 &&
          now - entry.last_packet_ms >= kUnrequestedSilenceMs) {
        ZOC_LOGW(
            "QumoNetwork: remove downStream %llu-%d: No video has been requested, and no data "
            "has been received for more than 10 seconds",
            U64(tiny_id), type);
        it = RemoveTimedOutDownStream(it, &removed, &streams, &loopers);
        continue;
      }
      const AVUserEntry* user = user_of(tiny_id);
      // Members no longer in the list, and those with the kPK bit, skip the two checks below. The
      // silence check above has already been applied to them.
      if (!user || (user->info.videoState & AVUserInfo::kPK) != 0) {
        ++it;
        continue;
      }
      // Both times are needed: media began longer ago than the window, and the last packet lies
      // within it. A stream that has only just begun gets time for its request to arrive.
      if (!requested && entry.first_media_ms != 0 &&
          now - entry.first_media_ms > kUnrequestedFlowMs && entry.last_packet_ms != 0 &&
          now - entry.last_packet_ms <= kUnrequestedFlowMs) {
        ZOC_LOGW(
            "QumoNetwork: remove downStream %llu-%d: No video requested, but still recving data",
            U64(tiny_id), type);
        it = RemoveTimedOutDownStream(it, &removed, &streams, &loopers);
        // Data still comes in, so the server's list needs correcting and not only the local map.
        retry = true;
        continue;
      }
      if (requested &&
          (entry.last_packet_ms == 0 || now - entry.last_packet_ms >= kRequestedSilenceMs)) {
        const uint32_t state = user->info.videoState;
        const bool muted = (state & MuteBitOf(type)) != 0;
        const bool published = (state & PublishBitOf(type)) != 0;
        // Setting last_packet_ms below starts a new silence period, so after an unmute the sender
        // gets the full kRequestedSilenceMs before the stream is asked for again.
        if (muted || !published) {
          // Silence is what the sender's state says to expect.
          entry.last_packet_ms = now;
        } else {
          retry = true;
          // Applies only if nothing has arrived since the request. A stream that once had data and
          // then stopped is asked for again without being reported as failed.
          if (entry.last_packet_ms == 0 && now - entry.request_ms >= kNeverReceivedMs) {
            ZOC_LOGW(
                "QumoNetwork: remove downStream %llu-%d: Requested, never receive data, more "
                "than 45s",
                U64(tiny_id), type);
            // The stream stays and is asked for again; the failure is told
            // once per request.
            entry.request_ms = now;
            if (!entry.never_received_reported) {
              entry.never_received_reported = true;
              given_up.push_back(it->first);
            }
          }
        }
      }
      ++it;
    }
  }
  {
    // Taken after down_mutex_ is released, so the two locks are not nested. The removed streams
    // lose their receive flag, or the next list would ask the server for them again.
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    for (const StreamKey& key : removed) {
      AVUserEntry* user = FindUser(key.uint64_tinyid);
      if (!user) continue;
      const uint32_t old = user->recvFlags;
      user->recvFlags &= ~RecvBitOf(key.uint32_stream_type);
      retry |= user->recvFlags != old;
    }
  }
  // Runs with neither lock held, since stopping streams and threads may take time.
  StopDownStreams(std::move(streams), std::move(loopers));
  if (!given_up.empty()) {
    std::shared_ptr<QumoNetworkListener> listener = Listener();
    for (const StreamKey& key : given_up) {
      ZOC_LOGE("QumoNetwork: request video data time out %llu-%d", U64(key.uint64_tinyid),
               key.uint32_stream_type);
      if (listener) {
        listener->onRequestDownStream(kErrRequestDownStream, "Request failed", key.uint64_tinyid,
                                      key.uint32_stream_type);
      }
    }
  }
  // Limits repeated requests to one per kRetryIntervalMs, with zero meaning that none was made
  // yet. A retry held back here is not stored; a stream that is still silent raises it again at
  // the next check.
  if (retry && (last_retry_ms_ == 0 || now - last_retry_ms_ >= kRetryIntervalMs)) {
    ZOC_LOGI("QumoNetwork: retry request video data");
    last_retry_ms_ = now;
    RequestVideoFullList(kCancelUpdateDelayMs);
  }
}

}  // namespace zomirel
