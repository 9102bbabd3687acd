// The sending side: the four up-stream slots, the encoded frames of the
// audio engine and the video encoders (kept while the room is not entered),
// the sub stream's seat, muting, SEI messages and the debounced
// announcement of the local streams.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <algorithm>
#include <vector>

#include "basic/module/ZoCStatus.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Misc/QumoSEIMessage.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"

namespace zomirel {

// Hands out the address without taking up_mutex_. Callers may test it for null freely, but must
// hold the lock to read or change the slot behind it.
std::shared_ptr<QumoUpStream>* QumoNetworkImpl::Slot(uint32_t stream_type) {
  const int index = SlotIndex(stream_type);
  return index < 0 ? nullptr : &up_slots_[static_cast<size_t>(index)];
}

// Returns a shared copy made under the lock, so the caller can go on using the stream even if
// another thread empties the slot right after.
std::shared_ptr<QumoUpStream> QumoNetworkImpl::UpStream(uint32_t stream_type) const {
  const int index = SlotIndex(stream_type);
  if (index < 0) return nullptr;
  std::lock_guard<std::mutex> lock(up_mutex_);
  return up_slots_[static_cast<size_t>(index)];
}

void QumoNetworkImpl::StoreUpStream(uint32_t stream_type, std::shared_ptr<QumoUpStream> stream) {
  std::shared_ptr<QumoUpStream>* slot = Slot(stream_type);
  if (slot == nullptr) return;
  // Declared outside the locked block so that a replaced stream is destroyed after the unlock.
  // Under the lock, a destructor that called UpStream() would deadlock, as up_mutex_ isn't
  // recursive.
  std::shared_ptr<QumoUpStream> old;
  {
    std::lock_guard<std::mutex> lock(up_mutex_);
    old = std::move(*slot);
    *slot = std::move(stream);
  }
}

// Empties all four slots in one locked step. The streams are let go when `old` leaves scope, after
// the unlock, and live on as long as a sender still holds a copy.
void QumoNetworkImpl::ReleaseUpStreams() {
  std::array<std::shared_ptr<QumoUpStream>, 4> old;
  {
    std::lock_guard<std::mutex> lock(up_mutex_);
    old.swap(up_slots_);
  }
}

// The stream type is the key, so the three video types are registered separately although they
// share video_sink_. A type that is neither audio nor video is ignored.
void QumoNetworkImpl::RegisterEncodeSink(uint32_t stream_type, bool reg) {
  int32_t kind = SINK_NONE;
  uint64_t key = stream_type;
  std::weak_ptr<void> holder;
  if (stream_type == kStreamAudio) {
    kind = SINK_AUDIO_ENCODE_COMPLETE;
    holder = audio_sink_;
  } else if (IsVideoType(stream_type)) {
    kind = SINK_VIDEO_ENCODE_COMPLETE;
    holder = video_sink_;
  } else {
    return;
  }
  SinkManager& sinks = SinkManager::GetInstance();
  if (reg) {
    sinks.Reg(kind, holder, SinkManager::kLocalMemberId, key, 0);
  } else {
    sinks.Unreg(kind, holder, SinkManager::kLocalMemberId, key);
  }
}

// Returns the control sink for a video stream, or null if none is registered, so callers have to
// check. The sink manager is asked only when the cached handle no longer leads to a live object.
// There are two caches, one for the sub stream and one for every other key.
std::shared_ptr<ZoIVideoRpsCtrlSink> QumoNetworkImpl::RpsSink(uint32_t stream_key) {
  std::lock_guard<std::mutex> lock(rps_sink_mutex_);
  std::weak_ptr<SinkManager::ISink>& cached =
      stream_key == kStreamSubVideo ? sub_rps_sink_ : big_rps_sink_;
  std::shared_ptr<void> sink;
  // Two things can be gone: the handle itself, or the object it refers to. Either leaves `sink`
  // empty and leads to a new query.
  if (std::shared_ptr<SinkManager::ISink> handle = cached.lock()) sink = handle->Lock();
  if (!sink) {
    std::weak_ptr<SinkManager::ISink> found;
    uint64_t extra = 0;
    if (SinkManager::GetInstance().QuerySink(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId,
                                             stream_key, &found, &extra)) {
      cached = found;
      if (std::shared_ptr<SinkManager::ISink> handle = found.lock()) sink = handle->Lock();
    }
  }
  // The cast from void is unchecked. It relies on whatever is registered under SINK_VIDEO_RPS_CTRL
  // being a ZoIVideoRpsCtrlSink.
  return std::static_pointer_cast<ZoIVideoRpsCtrlSink>(sink);
}

// The 0 returned tells nothing about the outcome; the listener's onAddUpStream does. For the sub
// stream that call comes later, from onRequestVideoSeat.
int32_t QumoNetworkImpl::AddUpStream(const std::vector<uint32_t>& stream_types) {
  RunOnWork(ZOC_FROM_HERE, [stream_types](QumoNetworkImpl& self) {
    bool created = false;
    for (uint32_t type : stream_types) {
      // Each type is listed once, however often it is added. The sub stream is listed before its
      // seat is granted; a refusal takes it out again through RemoveUpStreamInternal.
      if (std::find(self.added_types_.begin(), self.added_types_.end(), type) ==
          self.added_types_.end()) {
        self.added_types_.push_back(type);
      }
      self.RegisterEncodeSink(type, true);
      const uint64_t now = zof_gettickcount();
      if (type == kStreamSubVideo) {
        if (self.UpStream(kStreamSubVideo)) {
          self.last_sub_video_ms_ = now;
        } else {
          // The sub stream needs the server's seat first; its reply makes it.
          if (self.signaling_) self.signaling_->requestVideoSeat(kSeatApply);
          self.seat_request_ms_ = now;
          self.last_sub_video_ms_ = now;
        }
        // Skips the creation and the listener call below, which for this type wait for the seat
        // reply.
        continue;
      }
      if (type == kStreamBigVideo || type == kStreamSmallVideo) self.last_video_ms_ = now;
      ZOC_LOGI("QumoNetwork: AddUpStream stream:%llu-%d", U64(self.tiny_id_.load()), type);
      if (self.AddUpStreamInternal(type)) created = true;
      if (auto listener = self.Listener()) listener->onAddUpStream(0, kNoMessage, type);
    }
    self.UpdateLocalStatusId();
    // Done once after the loop, so adding big and small video together recalculates the targets a
    // single time.
    if (created) self.UpdateQosTargets();
  });
  return 0;
}

// Creates and publishes one stream; false means that nothing was created. Numbering has to be in
// place before StoreUpStream, because from then on a sending thread can find the stream and use
// it.
bool QumoNetworkImpl::AddUpStreamInternal(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  if (Slot(type) == nullptr) {
    ZOC_LOGW("QumoNetwork: add unknown upstream:%d", type);
    return false;
  }
  const bool big_muted = (mute_bits_ & AVUserInfo::kBigVideoMuted) != 0;
  // Small video follows the mute state of big video, since both share one mute bit, but the black
  // stream exempts only the big one. Audio is never refused for being muted, because muting leaves
  // its stream in place.
  const bool refused = UpStream(type) != nullptr ||
                       (type == kStreamBigVideo && big_muted && !black_stream_) ||
                       (type == kStreamSmallVideo && big_muted) ||
                       (type == kStreamSubVideo && (mute_bits_ & AVUserInfo::kSubVideoMuted) != 0);
  if (refused) {
    ZOC_LOGW("QumoNetwork: repeat add upstream:%d", type);
    return false;
  }
  ZOC_LOGI("QumoNetwork: AddUpStreamInternal stream:%llu-%d room:%u location:%u",
           U64(tiny_id_.load()), type, room_num_.load(), location_id_);
  auto stream = std::make_shared<QumoUpStream>(up_looper_, channel_);
  stream->Init(type, tiny_id_, room_num_, location_id_);
  AssignSeqRange(type, stream);
  // Goes on from the counts that RemoveUpStreamInternal saved for this type, so a receiver doesn't
  // see the numbers start over.
  stream->SetRawPkgNumber(saved_counters_[1][type]);
  stream->SetFecPkgNumber(saved_counters_[2][type]);
  // Until the QoS gives its target, resends get the sender's start share of
  // the configured rate of the type when there is one, and with or without
  // it of the rate the stream really sends (a configuration can be missing
  // or low).
  uint32_t limit = 0;
  auto configured = encode_table_.find(static_cast<int32_t>(type));
  if (configured != encode_table_.end()) {
    // Worked out in double and capped at the largest int32_t value, so that a huge configured rate
    // can't overflow. A rate of 500 becomes 512000 before the share is applied.
    const double bps = static_cast<double>(configured->second.config.br) * 1024.0;
    limit = static_cast<uint32_t>(std::min(bps * QumoPkgSender::kStartResendShare, 2147483647.0));
  }
  stream->SetResendLimits(0, limit, up_loss_);
  if (type != kStreamAudio) stream->SetVideoSendTarget(0);
  StoreUpStream(type, stream);
  if (type == kStreamAudio) {
    stream->SetArqEnabled(true, true);
    // Replaces the limits set above: audio gets a fixed limit in the first argument and no share
    // of the configured rate.
    stream->SetResendLimits(kAudioResendLimit, 0, up_loss_);
    stream->SetAudioFecRatio(kAudioFecPercent);
  }
  RequestChangeAbility();
  UpdateLocalMixState();
  return true;
}

// The type is copied because the work may run after the caller's reference has ended. The encoder
// sink goes first, so that no new frames are delivered for a stream being taken down.
int32_t QumoNetworkImpl::RemoveUpStream(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  RunOnWork(ZOC_FROM_HERE, [type](QumoNetworkImpl& self) {
    self.RegisterEncodeSink(type, false);
    ZOC_LOGI("QumoNetwork: RemoveUpStream stream:%llu-%d", U64(self.tiny_id_.load()), type);
    const bool removed = self.RemoveUpStreamInternal(type);
    // The seat is given back even if no stream existed, which covers a seat that was requested but
    // not yet answered.
    if (type == kStreamSubVideo && self.signaling_) self.signaling_->requestVideoSeat(kSeatRelease);
    if (!removed) return;
    if (auto listener = self.Listener()) listener->onRemoveUpStream(0, kNoMessage, type);
    self.setSelfBitState();
    self.UpdateQosTargets();
  });
  return 0;
}

bool QumoNetworkImpl::RemoveUpStreamInternal(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  // Runs before any early return, so the type leaves the list even when its slot is empty or
  // unknown.
  added_types_.erase(std::remove(added_types_.begin(), added_types_.end(), type),
                     added_types_.end());
  ZOC_LOGI("QumoNetwork: RemoveUpStreamInternal stream:%llu-%d", U64(tiny_id_.load()), type);
  std::shared_ptr<QumoUpStream>* slot = Slot(type);
  if (slot == nullptr) {
    ZOC_LOGW("QumoNetwork: remove inexistence upstream:%d", type);
    return false;
  }
  // Keeps the stream alive after its slot is emptied, so its counters can be read below. By then
  // no new sender can fetch it; only threads that already hold a copy may still be using it.
  std::shared_ptr<QumoUpStream> taken;
  {
    std::lock_guard<std::mutex> lock(up_mutex_);
    taken = std::move(*slot);
    slot->reset();
  }
  UpdateLocalStatusId();
  if (!taken) return false;
  // The next up stream of this type goes on numbering past this one's. Its
  // datagram numbers are nonces: a frame being split on the sending thread
  // may still take any of the rest of its stretch, so none of it is handed
  // out again (the next stream draws a new one).
  const uint64_t fence = taken->GetPacketSeq() + taken->GetPacketSeqLeft();
  // With the number at 1000 and 200 left in the stretch, the fence is 1200. If the kSeqEndRow
  // entry already says 1500, that is kept, so the saved value never falls below either of them.
  saved_counters_[0][type] = std::max(fence, saved_counters_[kSeqEndRow][type]);
  // These two counts have no reserved stretch to fence off, so a fixed gap is added for packets
  // that a thread still holding the stream may number after this read.
  saved_counters_[1][type] = taken->GetRawPkgNumber() + kCounterCarry;
  saved_counters_[2][type] = taken->GetFecPkgNumber() + kCounterCarry;
  RequestChangeAbility();
  UpdateLocalMixState();
  return true;
}

// Muting audio only sets the bit and tells the QoS, and the stream stays. Muting big or sub video
// removes streams, and unmuting adds them again.
void QumoNetworkImpl::MuteUpStream(const uint32_t& stream_type, bool mute) {
  const uint32_t type = stream_type;
  RunOnWork(ZOC_FROM_HERE, [type, mute](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: MuteUpStream mute:%d stream:%llu-%d", mute ? 1 : 0,
             U64(self.tiny_id_.load()), type);
    const uint32_t bit = MuteBitOf(type);
    if (mute) {
      self.mute_bits_ |= bit;
    } else {
      // Has to happen before AddUpStream further down, which would otherwise refuse the stream as
      // still muted. An unknown type has bit 0 and leaves mute_bits_ as it is.
      self.mute_bits_ &= ~bit;
    }
    // Can come before the streams change, since the announcement is delayed and reads the slots
    // only when its timer fires.
    self.setSelfBitState();
    if (type == kStreamAudio && self.qos_) self.qos_->muteLocalAudio(mute);
    if (self.Slot(type) == nullptr) {
      ZOC_LOGW("QumoNetwork: mute unknown stream type:%d", type);
      return;
    }
    const bool exists = self.UpStream(type) != nullptr;
    if (mute) {
      if (!exists) return;
      if (type == kStreamSubVideo) {
        self.RemoveUpStream(kStreamSubVideo);
      } else if (type == kStreamBigVideo) {
        // With the black stream on, black frames keep the big stream going.
        if (!self.black_stream_) self.RemoveUpStream(kStreamBigVideo);
        // The small stream goes even when black frames keep the big one running.
        if (self.UpStream(kStreamSmallVideo)) self.RemoveUpStream(kStreamSmallVideo);
      }
      return;
    }
    std::vector<uint32_t> list;
    if (!exists) list.push_back(type);
    // Small video was removed along with big video, so unmuting big brings both back if the small
    // stream is enabled.
    if (self.small_stream_enabled_ && type == kStreamBigVideo &&
        !self.UpStream(kStreamSmallVideo)) {
      list.push_back(kStreamSmallVideo);
    }
    self.AddUpStream(list);
    if (type == kStreamBigVideo || type == kStreamSmallVideo) {
      // Receivers can't decode a restarted video stream before a key frame, so one is requested at
      // once. The request for small video goes through the big stream's sink too.
      if (std::shared_ptr<ZoIVideoRpsCtrlSink> sink = self.RpsSink(kStreamBigVideo)) {
        sink->OnRequestIFrame();
      }
    }
  });
}

// Only sets the flag. A running stream isn't touched; MuteUpStream and AddUpStreamInternal look at
// it the next time they run.
void QumoNetworkImpl::enableBlackStream(const bool& enable) {
  const bool on = enable;
  RunOnWork(ZOC_FROM_HERE, [on](QumoNetworkImpl& self) { self.black_stream_ = on; });
}

// Only sets the flag; no small stream is started or stopped here. It counts when big video is next
// unmuted.
void QumoNetworkImpl::enableSmallStream(const bool& enable) {
  const bool on = enable;
  RunOnWork(ZOC_FROM_HERE, [on](QumoNetworkImpl& self) { self.small_stream_enabled_ = on; });
}

int32_t QumoNetworkImpl::pushVideo(const ZoSVideoFrame& frame) {
  onVideoEnc(frame);
  return 0;
}

void QumoNetworkImpl::onVideoEnc(const ZoSVideoFrame& frame) {
  // The adapter below works on this copy's data, so what it leaves there is what gets held or
  // sent, and the caller's frame object isn't handed out.
  ZoSVideoFrame copy = frame;
  if (std::shared_ptr<ZoEncodedDataProcessingAdapter> adapter = encoded_data_adapter()) {
    adapter->OnLocalVideoData(copy.data, copy.streamType);
  }
  int64_t distance = 0;
  if (copy.frameKind >= 11 && copy.frameKind <= 13) {
    const uint64_t gop = copy.gopFrameIndex;
    const uint64_t ref = copy.refFrameIndex;
    // The frame index wraps at 256. Index 10 referring to 7 gives 3; index 2 referring to 250
    // gives 2 + 256 - 250 = 8. Without the correction the unsigned difference would be huge.
    distance = static_cast<int64_t>(gop < ref ? gop + 256 - ref : gop - ref);
  }
  ZoCStatus::setValue(distance, kStatusId, kStatusRefDistance,
                      static_cast<uint16_t>(copy.streamType));
  if (role_.load() == kRoleAudience) return;
  const uint32_t type = copy.streamType;
  const uint64_t now = zof_gettickcount();
  // Stamped before the room check, so frames that are merely held count as video activity too.
  if (type == kStreamBigVideo || type == kStreamSmallVideo) last_video_ms_ = now;
  if (type == kStreamSubVideo) last_sub_video_ms_ = now;

  if (state_.load() != kStateInRoom) {
    PendingFrameHolder held;
    held.stream_type = type;
    held.video = std::move(copy);
    KeepPendingFrame(std::move(held));
    return;
  }
  // Held frames have to go out before this one, or the receiver would get them out of order.
  FlushPendingFrames();
  if (!IsVideoType(type)) {
    ZOC_LOGW("QumoNetwork: onVideoEnc unknown stream type:%d", type);
    return;
  }
  // Without a stream, for example after a mute, the frame is dropped silently.
  if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) {
    NotifyFirstLocalFrame(type);
    stream->SendVideoFrame(copy);
  }
}

// Follows the same path as video: an audience member sends nothing, packets are held outside the
// room, and the backlog goes first once inside. Whichever of audio or video comes first after the
// entry flushes the frames of both.
void QumoNetworkImpl::onAudioEnc(const EncodedAudioPacket& packet) {
  if (role_.load() == kRoleAudience) return;
  if (state_.load() != kStateInRoom) {
    PendingFrameHolder held;
    held.stream_type = kStreamAudio;
    held.audio = packet;
    KeepPendingFrame(std::move(held));
    return;
  }
  FlushPendingFrames();
  if (std::shared_ptr<QumoUpStream> stream = UpStream(kStreamAudio)) {
    NotifyFirstLocalFrame(kStreamAudio);
    stream->SendAudioFrame(packet);
  }
}

// Audio is limited by age and count, video only by the overall limit at the end, which drops the
// oldest frames of whatever kind.
void QumoNetworkImpl::KeepPendingFrame(PendingFrameHolder frame) {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  const bool audio = frame.stream_type == kStreamAudio;
  // A big-stream key frame makes everything older useless to a receiver.
  if (frame.stream_type == kStreamBigVideo && frame.video.frameType == 0) pending_frames_.clear();
  // Has to be read before the move on the next line, which may leave `frame` without its content.
  const uint32_t newest_audio_ts = frame.audio.timestamp;
  pending_frames_.push_back(std::move(frame));
  if (audio) {
    // Keep only the last two seconds of audio (and at most one packet per
    // 10 ms of it), however long the room stays unreachable.
    size_t audio_count = 0;
    for (const PendingFrameHolder& held : pending_frames_) {
      audio_count += held.stream_type == kStreamAudio ? 1 : 0;
    }
    for (auto it = pending_frames_.begin(); it != pending_frames_.end();) {
      if (it->stream_type != kStreamAudio) {
        ++it;
        continue;
      }
      // With the newest packet at 5000 ms, one from 2900 is 2100 ms old and goes, while one from
      // 3000 is exactly at the limit and stays as long as no more than 200 audio packets are held.
      const bool too_old = newest_audio_ts - it->audio.timestamp > kPendingAudioMs;
      // Frames are in order of arrival, so the first audio packet that may stay ends the trimming;
      // those after it are newer.
      if (!too_old && audio_count <= kPendingAudioMs / 10) break;
      it = pending_frames_.erase(it);
      --audio_count;
    }
  }
  while (pending_frames_.size() > kPendingFrameLimit) pending_frames_.pop_front();
}

void QumoNetworkImpl::DropPendingFrames() {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  pending_frames_.clear();
}

// Sends the backlog in order while holding pending_mutex_, so a second thread arriving with a new
// frame waits here until the older ones are out. Only call it once in the room: the queue is
// cleared at the end, including frames whose type has no stream.
void QumoNetworkImpl::FlushPendingFrames() {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  if (pending_frames_.empty()) return;
  for (const PendingFrameHolder& held : pending_frames_) {
    const uint32_t type = held.stream_type;
    if (type != kStreamAudio && !IsVideoType(type)) continue;
    std::shared_ptr<QumoUpStream> stream = UpStream(type);
    if (!stream) continue;
    NotifyFirstLocalFrame(type);
    if (type == kStreamAudio) {
      stream->SendAudioFrame(held.audio);
    } else {
      stream->SendVideoFrame(held.video);
    }
  }
  pending_frames_.clear();
}

void QumoNetworkImpl::NotifyFirstLocalFrame(uint32_t stream_type) {
  const int index = SlotIndex(stream_type);
  if (index < 0) return;
  // The exchange lets just one of several threads through per slot, so the listener is told once
  // until the flag is reset. The flag is used up even when no listener is set.
  if (first_local_frame_[static_cast<size_t>(index)].exchange(true)) return;
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (!listener) return;
  if (stream_type == kStreamAudio) {
    listener->onSendFirstLocalAudioFrame();
  } else {
    listener->onSendFirstLocalVideoFrame(stream_type);
  }
}

// Queues the message on each video stream that exists. It returns 0 also for an audience member or
// when there is no video stream, so the result doesn't show whether anything was sent.
int32_t QumoNetworkImpl::sendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat_count) {
  if (role_.load() == kRoleAudience) return 0;
  for (uint32_t type : {kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) {
      stream->SendSEIMessage(payload, static_cast<int32_t>(repeat_count));
    }
  }
  return 0;
}

// The type is set through a static call, so it isn't tied to this room core or to one stream.
void QumoNetworkImpl::SetSEIPayloadType(uint32_t payload_type) {
  QumoSEIMessage::SetPayloadType(payload_type);
  ZOC_LOGI("QumoNetwork: Custom SEI payload type[%d]", payload_type);
}

// Each call restarts the delay, so a burst such as a mute followed by the removal of two streams
// ends in one message. Only an anchor announces itself.
void QumoNetworkImpl::setSelfBitState() {
  if (room_.role != kRoleAnchor) return;
  CancelTimer(&self_state_task_);
  // Without a tiny id there is nobody to announce. An announcement already waiting has been
  // cancelled by now.
  if (tiny_id_.load() == 0) return;
  self_state_task_ = PostTimer(ZOC_FROM_HERE, kSelfStateDelayMs, false, [](QumoNetworkImpl& self) {
    // This timer fires once and is spent, so its id is cleared before a later call could try to
    // cancel it.
    self.self_state_task_ = 0;
    // Mute bits and publish bits are combined when the timer fires, so the message shows the state
    // at that moment and not the one at the time of the call.
    uint32_t bits = self.mute_bits_;
    if (self.UpStream(kStreamAudio)) bits |= AVUserInfo::kAudio;
    if (self.UpStream(kStreamBigVideo)) bits |= AVUserInfo::kBigVideo;
    if (self.UpStream(kStreamSmallVideo)) bits |= AVUserInfo::kSmallVideo;
    if (self.UpStream(kStreamSubVideo)) bits |= AVUserInfo::kSubVideo;
    const uint64_t tiny_id = self.tiny_id_.load();
    ZOC_LOGI("QumoNetwork: setSelfBitState video %llu %X", U64(tiny_id), bits);
    if (!self.signaling_) return;
    VideoReceive entry;
    entry.uint64_tinyid = tiny_id;
    entry.uint32_recv_flags = bits;
    self.signaling_->requestSetVideoReceive(entry, kSetVideoReceiveRetries,
                                            kSetVideoReceiveIntervalMs);
  });
}

void QumoNetworkImpl::onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t seat_type) {
  ZOC_LOGI("QumoNetwork: request video seat ret:%d, type:%u", code, seat_type);
  if (seat_type == 1) {
    ZOC_LOGE("QumoNetwork: request video seat ERROR %u", static_cast<uint32_t>(code));
    return;
  }
  // A reply to a seat release needs no action, as RemoveUpStream has already taken the stream
  // down.
  if (seat_type != kSeatApply) return;
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (code != 0) {
    if (listener) {
      // These two codes reach the listener unchanged. Any other is reported as kErrSubStreamApply,
      // with the original code placed in the text.
      if (code == kErrSubStreamApply || code == kErrSubStreamApply2) {
        listener->onAddUpStream(code, msg, kStreamSubVideo);
      } else {
        listener->onAddUpStream(
            kErrSubStreamApply,
            msg + "[" + std::to_string(code) + "]sub stream apply failed " + msg, kStreamSubVideo);
      }
    }
    // Needed even though no stream may exist yet, because it takes the type out of added_types_.
    // The public RemoveUpStream would also ask the server to release a seat it has just refused.
    RemoveUpStreamInternal(kStreamSubVideo);
    UpdateQosTargets();
    return;
  }
  ZOC_LOGI("QumoNetwork: AddUpStream stream:%llu-%d", U64(tiny_id_.load()), kStreamSubVideo);
  // Read before the add, so that a second grant for a running stream isn't announced to the
  // listener again.
  const bool existed = UpStream(kStreamSubVideo) != nullptr;
  AddUpStreamInternal(kStreamSubVideo);
  if (listener && !existed) {
    listener->onAddUpStream(0, "STREAM_TYPE_SUB_VIDEO Apply Success", kStreamSubVideo);
  }
  UpdateQosTargets();
}

// Sets the status id when the first stream appears and clears it when the last one is gone.
// status_id_set_ limits both calls to real changes, so this can be called after any add or
// removal.
void QumoNetworkImpl::UpdateLocalStatusId() {
  bool any = false;
  for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    any = any || UpStream(type) != nullptr;
  }
  if (!any && status_id_set_) {
    status_id_set_ = false;
    status_module_.ClearID();
  } else if (any && !status_id_set_) {
    status_id_set_ = true;
    status_module_.SetID(kStatusId);
  }
}

}  // namespace zomirel
