// Media datagrams from the access server handed to the down stream of their
// sender and type, and the feedback both ways: retransmission requests,
// reference-picture acknowledgements and key-frame requests.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"

namespace zomirel {
namespace {

// Shared by every core of the process.
std::atomic<uint64_t> g_no_room_log_ms{0};

}  // namespace

// Hands OnRecvUDT the address it checks senders against, copied under acc_mutex_. Sharing a server
// that is not usable() makes OnRecvUDT drop media datagrams until a usable one is shared.
void QumoNetworkImpl::ShareAccessServer(const Wn_Server& server) {
  std::lock_guard<std::mutex> lock(acc_mutex_);
  shared_acc_ = server;
}

void QumoNetworkImpl::OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from,
                                uint64_t tiny_id, uint32_t stream_type, uint64_t receive_ms) {
  if (closed_.load()) return;
  // Read for the log lines only: bytes 7 and 8, high byte first, so 0x01 0x02 gives 258. A packet
  // shorter than nine bytes gives -1 instead of a read past its end.
  const int packet_type = packet.size() >= 9 ? (packet.cdata()[7] << 8 | packet.cdata()[8]) : -1;
  if (stream_type == 0) {
    ZOC_LOGE("QumoNetwork: recv unkown UDT stream:[%llu-%d] cmd:%d", U64(tiny_id), 0, packet_type);
    return;
  }
  const uint64_t now = zof_gettickcount();
  if (SlotIndex(stream_type) < 0) {
    // Only the four media stream types exist; anything else is not ours to
    // make a stream (and a thread) for.
    if (RateLimitPassed(&last_type_log_ms_, now, kSelfPacketLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: recv UDT unknown stream type:%llu-%d cmd:%d", U64(tiny_id),
               stream_type, packet_type);
    }
    return;
  }
  // Id 0 names no sender, and the own id would mean a down stream for media this core sent itself.
  // Both are dropped before EnsureDownStream can make an entry for them.
  if (tiny_id == 0 || tiny_id == tiny_id_.load()) {
    if (RateLimitPassed(&last_self_packet_log_ms_, now, kSelfPacketLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: recv UDT tinyid self or 0:%llu-%d cmd:%d", U64(tiny_id), stream_type,
               packet_type);
    }
    return;
  }
  const uint32_t state = state_.load();
  // Both conditions must hold for the drop: no room number and a state below entering. Media that
  // arrives while the entry is under way goes on to the address check.
  if (room_num_.load() == 0 && state < kStateEntering) {
    if (RateLimitPassed(&g_no_room_log_ms, now, kNoRoomLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: recv UDT, but statu[%d] error!!!", state);
    }
    return;
  }
  // Media comes from the access server of the room and from nowhere else;
  // while none is known (before the entry reply, during a role change)
  // nothing is taken.
  const Wn_Server sender = Wn_Server::FromSockAddr(from, 0);
  Wn_Server access;
  {
    std::lock_guard<std::mutex> lock(acc_mutex_);
    access = shared_acc_;
  }
  if (!access.usable() || !Wn_Server::compare(sender, access)) {
    if (RateLimitPassed(&last_foreign_log_ms_, now, kSelfPacketLogIntervalMs)) {
      ZOC_LOGW("QumoNetwork: recv UDT from %s, not the access server, dropped",
               Text(sender.ToString()));
    }
    return;
  }

  // Filled by EnsureDownStream and acted on further down: looper and stream are started inside the
  // lock, while the data hook and the listener calls come after it.
  std::shared_ptr<IOLooper> made_looper;
  bool made = false;
  bool first = false;
  uint64_t request_ms = 0;
  std::shared_ptr<QumoDownStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    DownStreamEntry* entry = EnsureDownStream(tiny_id, stream_type, &made_looper, &made);
    if (!entry) return;
    // The shared pointer keeps the stream alive once the lock is released, even if its entry
    // leaves the map before ReceiveUdtPkg runs.
    stream = entry->stream;
    // The time is 0 until the stream's first datagram and is set before the lock is released, so
    // for one entry a single thread sees first become true.
    if (entry->last_packet_ms == 0) {
      first = true;
      ZOC_LOGI("QumoNetwork: recv UDT stream:[%llu-%d]", U64(tiny_id), stream_type);
      request_ms = entry->request_ms;
      // Audio has its first media with its first datagram; for video the time is set by
      // OnRecvFirstIFrame.
      if (stream_type == kStreamAudio) entry->first_media_ms = now;
    }
    entry->last_packet_ms = now;
    // Started while down_mutex_ is still held: another thread that wants this entry has to wait
    // for the lock, so it cannot pass a packet to a stream that is not started yet.
    if (made_looper) made_looper->Start();
    if (made) stream->Start();
  }
  if (made) InstallDownStreamDataHook(stream, stream_type, tiny_id);
  if (first) {
    // Called without down_mutex_, so a slow listener does not hold up threads that need the map.
    // For a video stream that was asked for, the first datagram serves as the success answer; with
    // request_ms at 0 nothing is reported.
    if (std::shared_ptr<QumoNetworkListener> listener = Listener()) {
      if (stream_type == kStreamAudio) {
        listener->onRecvFirstAudio(tiny_id);
      } else if (request_ms != 0) {
        listener->onRequestDownStream(0, kNoMessage, tiny_id, stream_type);
      }
    }
  }
  receive_rate_.Add(receive_ms, static_cast<uint16_t>(packet.size()));
  stream->ReceiveUdtPkg(packet, receive_ms);
}

// ---------------------------------------------------------------------------
// Media feedback

void QumoNetworkImpl::OnSendAudioARQRequest(const std::string& tag,
                                            const std::vector<uint32_t>& seqs) {
  // The tag already holds the stream type, so audio and video can share one path.
  OnSendVideoARQRequest(tag, seqs);
}

// Sends one request for the stream named by the tag; a tag that does not parse is dropped. The
// sequence numbers are copied because the task may run after the caller's vector is gone, and
// signaling_ is tested when the task runs, not here.
void QumoNetworkImpl::OnSendVideoARQRequest(const std::string& tag,
                                            const std::vector<uint32_t>& seqs) {
  ArqReq request;
  if (!ParseStreamKeyText(tag, &request.uint64_tinyid, &request.uint32_stream_type)) return;
  // Keeps the low 16 bits of the type: 0x10002 goes out as 2.
  request.uint32_stream_type &= 0xFFFF;
  request.rpt_uint32_seq = seqs;
  RunOnWork(ZOC_FROM_HERE, [request](QumoNetworkImpl& self) {
    if (self.signaling_) self.signaling_->requestARQ({request});
  });
}

// Takes the same path as the ARQ request: the fields are packed into one RpsAck by value and sent
// from the work thread. Without signaling_ the acknowledgement is dropped.
void QumoNetworkImpl::OnSendRPSAckInfo(const std::string& tag, uint32_t gop, uint32_t index,
                                       uint32_t count, uint16_t mask) {
  RpsAck ack;
  if (!ParseStreamKeyText(tag, &ack.uint64_tinyid, &ack.uint32_stream_type)) return;
  ack.uint32_gop_index = gop;
  ack.uint32_frame_index = index;
  ack.uint32_count = count;
  ack.bytes_mask = mask;
  RunOnWork(ZOC_FROM_HERE, [ack](QumoNetworkImpl& self) {
    if (self.signaling_) self.signaling_->requestSendRpsAck({ack});
  });
}

void QumoNetworkImpl::OnSendVideoKeyFrameRequest(const std::string& tag) {
  uint64_t tiny_id = 0;
  uint32_t type = 0;
  if (!ParseStreamKeyText(tag, &tiny_id, &type)) return;
  // The result of RequestKeyFrame can be ignored: a throttled request is remembered there and goes
  // out later.
  RunOnWork(ZOC_FROM_HERE,
            [tiny_id, type](QumoNetworkImpl& self) { self.RequestKeyFrame(tiny_id, type); });
}

void QumoNetworkImpl::OnReceiveSEIMessage(const std::string& tag,
                                          const ZoCopyOnWriteBuffer& payload) {
  uint64_t tiny_id = 0;
  uint32_t type = 0;
  if (!ParseStreamKeyText(tag, &tiny_id, &type)) return;
  // Captured by value, since the payload has to outlive this call. The listener is looked up when
  // the task runs.
  RunOnWork(ZOC_FROM_HERE, [tiny_id, type, payload](QumoNetworkImpl& self) {
    if (auto listener = self.Listener()) listener->onRecvSEIMsg(tiny_id, type, payload);
  });
}

void QumoNetworkImpl::OnRecvFirstIFrame(const std::string& tag) {
  uint64_t tiny_id = 0;
  uint32_t type = 0;
  if (!ParseStreamKeyText(tag, &tiny_id, &type)) return;
  ZOC_LOGI("QumoNetwork: OnRecvFirstIFrame %llu-%d", U64(tiny_id), type);
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (!listener) return;
  // The stream calls with its own locks held; the map's lock is taken on
  // the work thread, so the two are never taken in the other order.
  const uint64_t now = zof_gettickcount();
  RunOnWork(ZOC_FROM_HERE, [tiny_id, type, now](QumoNetworkImpl& self) {
    std::lock_guard<std::recursive_mutex> lock(self.down_mutex_);
    // The entry may have been removed by the time the task runs; the time is then dropped, and no
    // new entry is made for it.
    auto found = self.down_streams_.find(StreamKey{tiny_id, type});
    if (found != self.down_streams_.end()) found->second.first_media_ms = now;
  });
  listener->onRecvFirstVideo(tiny_id, type);
}

// Returns 0 when this call sends the request and -1 when it is put off. With T as the throttle and
// the last request at 1000, a call at 1010 is deferred for T - 10 ms. A key_frame_ms_ of 0 means
// nothing was sent yet, so the call passes.
int32_t QumoNetworkImpl::RequestKeyFrame(const uint64_t& tiny_id, const uint32_t& stream_type) {
  const uint64_t now = zof_gettickcount();
  const StreamKey key{tiny_id, stream_type};
  // One throttle for the whole core: whoever passes it first sends. A
  // request inside it is not lost: a stream that cannot be decoded stays so
  // until a key frame comes, so it goes out at the throttle's end.
  uint64_t last = key_frame_ms_.load();
  // A failed exchange reloads last with the value another thread stored, and the throttle is
  // checked against it again. Of two calls at the same moment one sends and the other is deferred.
  do {
    if (last != 0 && now - last < kKeyFrameThrottleMs) {
      DeferKeyFrame(key, last + kKeyFrameThrottleMs - now);
      return -1;
    }
  } while (!key_frame_ms_.compare_exchange_weak(last, now));
  // Whoever passes the throttle takes along what was deferred, so one request covers all of it.
  // The key asked for goes to the front unless the list already holds it.
  std::vector<StreamKey> keys = TakeDeferredKeyFrames();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.insert(keys.begin(), key);
  RunOnWork(ZOC_FROM_HERE, [keys = std::move(keys)](QumoNetworkImpl& self) mutable {
    self.SendKeyFrameRequest(std::move(keys), 0);
  });
  return 0;
}

// Merges, sends, and arms the timer that calls it again with resends + 1. A new request comes in
// with 0, so streams taken over from an unanswered one get the full number of rounds again.
// Without signaling_ the keys are dropped.
void QumoNetworkImpl::SendKeyFrameRequest(std::vector<StreamKey> keys, uint32_t resends) {
  // The old timer has to go first: the streams it watched are merged below, and it would otherwise
  // resend beside this request.
  CancelTimer(&key_frame_answer_task_);
  // The streams of an earlier request still unanswered go along.
  for (const StreamKey& key : std::exchange(unanswered_key_frames_, {})) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  if (!signaling_) return;
  // Sent twice: a request lost on its way leaves the stream undecodable
  // until the next one gets through. The sender takes copies that come
  // together as one request.
  for (int copy = 0; copy < kKeyFrameRequestCopies; ++copy) signaling_->requestIFrame(keys);
  // After the last round nothing is kept and no timer is armed. An unanswered request thus goes
  // out in kKeyFrameRequestResends + 1 rounds of kKeyFrameRequestCopies each.
  if (resends >= kKeyFrameRequestResends) return;
  // Nothing repeats a request the service never saw: without its answer
  // within the wait, every copy was lost (or every answer, and the sender
  // makes one key frame more).
  unanswered_key_frames_ = std::move(keys);
  key_frame_answer_task_ =
      PostTimer(ZOC_FROM_HERE, KeyFrameAnswerWaitMs(), false, [resends](QumoNetworkImpl& core) {
        // This timer has fired, so its id is cleared before SendKeyFrameRequest, which cancels
        // whatever the id names.
        core.key_frame_answer_task_ = 0;
        if (core.unanswered_key_frames_.empty()) return;
        ZOC_LOGW("QumoNetwork: key frame request unanswered, sent again (%u)", resends + 1);
        core.SendKeyFrameRequest(std::exchange(core.unanswered_key_frames_, {}), resends + 1);
      });
}

// Two round trips plus a margin, held between the minimum and the maximum: an rtt_ of 100 gives
// 200 plus kKeyFrameAnswerMarginMs before the limits apply. An rtt_ of 0 selects the default. The
// sum is made in 64 bits, so a huge rtt_ is clamped and does not wrap.
uint32_t QumoNetworkImpl::KeyFrameAnswerWaitMs() const {
  if (rtt_ == 0) return kKeyFrameAnswerDefaultWaitMs;
  const uint64_t wait = 2 * uint64_t{rtt_} + kKeyFrameAnswerMarginMs;
  return static_cast<uint32_t>(
      std::clamp<uint64_t>(wait, kKeyFrameAnswerMinWaitMs, kKeyFrameAnswerMaxWaitMs));
}

// Empties the list but leaves key_frame_deferred_ and the timer alone; a timer that then finds no
// keys sends nothing.
std::vector<StreamKey> QumoNetworkImpl::TakeDeferredKeyFrames() {
  std::lock_guard<std::mutex> lock(key_frame_mutex_);
  return std::exchange(deferred_key_frames_, {});
}

// Adds the key once and keeps a single timer for the whole list. While key_frame_deferred_ is set,
// a further key just joins the list, because the pending timer picks it up.
void QumoNetworkImpl::DeferKeyFrame(const StreamKey& key, uint64_t wait_ms) {
  {
    std::lock_guard<std::mutex> lock(key_frame_mutex_);
    if (std::find(deferred_key_frames_.begin(), deferred_key_frames_.end(), key) ==
        deferred_key_frames_.end()) {
      deferred_key_frames_.push_back(key);
    }
    if (key_frame_deferred_) return;
    key_frame_deferred_ = true;
  }
  const uint32_t wait = static_cast<uint32_t>(std::max<uint64_t>(wait_ms, 1));
  RunOnWork(ZOC_FROM_HERE, [wait](QumoNetworkImpl& self) {
    self.CancelTimer(&self.key_frame_task_);
    self.key_frame_task_ = self.PostTimer(ZOC_FROM_HERE, wait, false, [](QumoNetworkImpl& core) {
      core.key_frame_task_ = 0;
      core.SendDeferredKeyFrames();
    });
  });
}

void QumoNetworkImpl::SendDeferredKeyFrames() {
  std::vector<StreamKey> keys;
  {
    std::lock_guard<std::mutex> lock(key_frame_mutex_);
    key_frame_deferred_ = false;
    // Copied, not taken: the RequestKeyFrame that passes collects the list itself through
    // TakeDeferredKeyFrames. If it is throttled instead, the keys are still listed, and
    // DeferKeyFrame arms a new timer because the flag was cleared above.
    keys = deferred_key_frames_;
  }
  // Each goes through the throttle again; the first takes the rest along,
  // and should another request have just passed, they wait for its end.
  for (const StreamKey& key : keys) {
    if (RequestKeyFrame(key.uint64_tinyid, key.uint32_stream_type) == 0) break;
  }
}

// A failing code ends the resending as well: it is logged, and the request is not repeated.
void QumoNetworkImpl::onRequestIFrame(int32_t code, const std::string&,
                                      const std::vector<StreamKey>&) {
  if (code != 0) ZOC_LOGE("QumoNetwork: request I frame ret:%d", code);
  // Any answer shows the request reached the service.
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    self.CancelTimer(&self.key_frame_answer_task_);
    self.unanswered_key_frames_.clear();
  });
}

void QumoNetworkImpl::onRequestSendRpsAck(int32_t code, const std::string&,
                                          const std::vector<RpsAck>&) {
  if (code != 0) ZOC_LOGE("QumoNetwork: request rps ack ret:%d", code);
}

// Passes the sequence numbers the server served to the down streams they belong to. The map is
// locked for the lookup alone, and a stream that has gone in the meantime is skipped.
void QumoNetworkImpl::onRequestARQ(int32_t code, const std::string&, const ACC_C2S_Rsp_ARQ* reply) {
  if (code != 0 || reply == nullptr) {
    ZOC_LOGE("QumoNetwork: recv arq push err:%d %p", code, static_cast<const void*>(reply));
    return;
  }
  for (const ArqRsp& entry : reply->rpt_msg_arq) {
    std::shared_ptr<QumoDownStream> stream;
    {
      std::lock_guard<std::recursive_mutex> lock(down_mutex_);
      auto found = down_streams_.find(StreamKey{entry.uint64_tinyid, entry.uint32_stream_type});
      if (found != down_streams_.end()) stream = found->second.stream;
    }
    if (!stream) continue;
    // Status 0 only: the server resent those; anything else stays lost.
    std::vector<uint32_t> served;
    for (const ArqSeq& seq : entry.rpt_msg_seq) {
      // With statuses 0, 1 and 0 for packets 10, 11 and 12, served holds 10 and 12.
      if (seq.uint32_status == 0) served.push_back(seq.uint32_seq);
    }
    if (served.empty()) continue;
    if (entry.uint32_stream_type == kStreamAudio) {
      stream->ReceiveAudioARQResponse(served);
    } else {
      stream->ReceiveVideoARQResponse(served);
    }
  }
}

// Passes key-frame requests for the own big and sub video to their sinks. An error code is logged
// and the list is still worked through; entries for another id, another stream type or a missing
// sink are skipped.
void QumoNetworkImpl::onReceiveIFramePush(int32_t code, const std::string&,
                                          const std::vector<StreamKey>& requests) {
  if (code != 0) ZOC_LOGE("QumoNetwork: recv Req IFrame push error:%d", code);
  if (room_num_.load() == 0) {
    ZOC_LOGW("QumoNetwork: recv Req IFrame, room id == 0, exiting room");
    return;
  }
  std::shared_ptr<ZoIVideoRpsCtrlSink> big = RpsSink(kStreamBigVideo);
  std::shared_ptr<ZoIVideoRpsCtrlSink> sub = RpsSink(kStreamSubVideo);
  const uint64_t own = tiny_id_.load();
  for (const StreamKey& entry : requests) {
    if (entry.uint64_tinyid != own) {
      ZOC_LOGW("QumoNetwork: recv request I frame, but tinyid[%llu] != self tinyid[%llu]",
               U64(entry.uint64_tinyid), U64(own));
      continue;
    }
    std::shared_ptr<ZoIVideoRpsCtrlSink> sink;
    std::atomic<uint64_t>* last = nullptr;
    if (entry.uint32_stream_type == kStreamBigVideo) {
      sink = big;
      last = &big_key_push_ms_;
    } else if (entry.uint32_stream_type == kStreamSubVideo) {
      sink = sub;
      last = &sub_key_push_ms_;
    }
    if (!sink) continue;
    const uint64_t now = zof_gettickcount();
    const uint64_t before = last->load();
    // Copies of one request collapse here. With W as the window and a request served at 5000, one
    // at 5000 + W - 1 is dropped and one at 5000 + W is served. A dropped copy does not store its
    // time, so it does not lengthen the window.
    if (before != 0 && now < before + kKeyFramePushCopyMs) continue;
    last->store(now);
    sink->OnRequestIFrame();
  }
}

void QumoNetworkImpl::onReceiveRPSACKPush(int32_t code, const std::string&,
                                          const std::vector<RpsAck>& acks) {
  if (code != 0) ZOC_LOGE("QumoNetwork: recv RPS ack push error:%d", code);
  if (room_num_.load() == 0) {
    ZOC_LOGW("QumoNetwork: recv RPS ack push, room id == 0, exiting room");
    return;
  }
  std::shared_ptr<ZoIVideoRpsCtrlSink> big = RpsSink(kStreamBigVideo);
  const uint64_t own = tiny_id_.load();
  const uint64_t now = zof_gettickcount();
  for (const RpsAck& ack : acks) {
    if (ack.uint64_tinyid != own) {
      ZOC_LOGW("QumoNetwork: recv RPS ack push, but tinyid[%llu] != self tinyid[%llu]",
               U64(ack.uint64_tinyid), U64(own));
      continue;
    }
    std::shared_ptr<ZoIVideoRpsCtrlSink> sink;
    if (ack.uint32_stream_type == kStreamBigVideo) sink = big;
    if (ack.uint32_stream_type == kStreamSubVideo) sink = RpsSink(kStreamSubVideo);
    if (sink) {
      // The sink gets the frame index as eight bits, so 260 arrives as 4. The acknowledgements of
      // one push share the same receive time.
      sink->OnRpsAck(ack.uint32_gop_index, static_cast<uint8_t>(ack.uint32_frame_index),
                     ack.bytes_mask, now);
    }
  }
}

// Gives the requested sequence numbers to the own up streams and reports back what they put into
// gone. Requests for another id, or for a type without an up stream, add nothing, yet the answer
// still goes out under push_seq. A push with an error code or a null body is not answered.
void QumoNetworkImpl::onReceiveARQPush(int32_t code, const std::string&, uint32_t push_seq,
                                       const ACC_S2C_Req_ARQ_Push* push) {
  if (code != 0 || push == nullptr) {
    ZOC_LOGE("QumoNetwork: recv arq push err:%d %p", code, static_cast<const void*>(push));
    return;
  }
  const uint64_t own = tiny_id_.load();
  std::vector<ArqRsp> answer;
  for (const ArqReq& request : push->rpt_msg_arq) {
    if (request.uint64_tinyid != own) continue;
    std::shared_ptr<QumoUpStream> stream = UpStream(request.uint32_stream_type);
    if (!stream) continue;
    std::vector<uint32_t> gone;
    if (request.uint32_stream_type == kStreamAudio) {
      stream->OnAudioARQRequest(request.rpt_uint32_seq, &gone);
    } else {
      stream->OnVideoARQRequest(request.rpt_uint32_seq, &gone);
    }
    if (gone.empty()) continue;
    ArqRsp entry;
    entry.uint64_tinyid = request.uint64_tinyid;
    entry.uint32_stream_type = request.uint32_stream_type;
    for (uint32_t seq : gone) entry.rpt_msg_seq.push_back(ArqSeq{seq, 0});
    answer.push_back(std::move(entry));
  }
  // The server waits for an answer, also when there is nothing to say.
  if (signaling_) signaling_->answerARQPush(push_seq, answer);
}

}  // namespace zomirel
