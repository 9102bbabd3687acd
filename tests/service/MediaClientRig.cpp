/*
 * Plays one client of the loopback service with the product's own up streams, down streams and UDP
 * channel. Start introduces the client in the clear, switches to a key of its own and enters the
 * room; Publish and Receive then add the streams. Encoded frames go through SendVideo and
 * SendAudio to the up streams, while the channel hands media to OnRecvUDT and control frames to
 * OnRecvPb, which answers resend pushes and passes encoder requests on. Callbacks come on
 * different threads, so the stream maps and counters are guarded by mutex_, which is released
 * before a stream, an encoder or the channel is called.
 */
#include "tests/service/MediaClientRig.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "service/MediaPacket.h"
#include "service/UdpServerSocket.h"
#include "tests/support/LooperSync.h"

namespace zomirel::test {
namespace {

// These commands select the body of a control frame. The answer to a push carries the push's
// number plus one, so a resend push 0x2106 is answered with 0x2107.
constexpr uint32_t kMediaClientRigArqRequest = 0x200F;
constexpr uint32_t kArqReply = 0x2010;
constexpr uint32_t kMediaClientRigIFrameRequest = 0x200B;
constexpr uint32_t kMediaClientRigIFramePush = 0x2104;
constexpr uint32_t kMediaClientRigArqPush = 0x2106;
// Larger than the largest UDP payload over IPv4 (65507 bytes), so a record that fits in one
// datagram also fits here.
constexpr size_t kEncodeRoom = 64 * 1024;

// The encoded bytes of a client record.
template <typename Record>
std::string Encoded(const Record& record) {
  std::vector<uint8_t> bytes(kEncodeRoom);
  PbBuffer out{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  if (!Record::Encode(record, &out)) return std::string();
  // position is where the encoder stopped, so just the written part of the 64 KB buffer is copied
  // out.
  return std::string(reinterpret_cast<const char*>(bytes.data()), out.position);
}

}  // namespace

// Keeps the audio packets by sequence number and the ones still missing,
// as the audio jitter buffer tracks them for its retransmission list.
class MediaClientRig::Audio : public AudioEngine {
 public:
  // Sequence numbers are 16 bits wide and wrap, so they are compared by the sign of their 16-bit
  // difference. With newest_ at 65534 and packet 1 arriving, the loop lists 65535 and 0 as missing
  // and newest_ becomes 1. A late packet leaves newest_ alone, as its difference is negative.
  void PushRemoteAudioPacket(const std::string&, const EncodedAudioPacket& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint16_t seq = packet.sequence_number;
    const int64_t now = static_cast<int64_t>(zof_gettickcount());
    if (!packets_.empty()) {
      // Everything between the newest so far and this one is missing.
      for (uint16_t s = static_cast<uint16_t>(newest_ + 1);
           static_cast<int16_t>(seq - s) > 0; ++s) {
        // emplace keeps an entry that is already there, so a number's give-up time runs from when
        // the gap was first noticed.
        if (packets_.count(s) == 0) missing_.emplace(s, Missing{now, 0});
      }
      if (static_cast<int16_t>(seq - newest_) > 0) newest_ = seq;
    } else {
      // The first packet sets the starting point; nothing before it counts as missing.
      newest_ = seq;
    }
    // The first copy of a packet is kept and later duplicates are ignored. Any arrival, late or
    // resent, ends the asking for that number.
    packets_.emplace(seq, packet);
    missing_.erase(seq);
  }
  // The remaining calls of the interface have no effect here; the jitter info struct is left as
  // the caller passed it.
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, RemoteAudioJitterInfo*) override {}
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}

  // The numbers to ask for now.
  std::vector<uint32_t> Due(int64_t now) {
    // Calling this is itself the act of asking: the numbers returned are stamped with `now` and
    // stay out of the list until the repeat interval has passed. `now` must come from the same
    // tick count as found_ms. The list is in numeric order, so across a wrap 0 stands before
    // 65535.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> due;
    for (auto it = missing_.begin(); it != missing_.end();) {
      // The age counts from the discovery of the gap, not from the last request, so repeated
      // asking cannot keep a number alive. erase returns the next entry, hence the continue past
      // the increment below.
      if (now - it->second.found_ms > kAudioGiveUpMs) {
        it = missing_.erase(it);
        continue;
      }
      // Zero means not asked yet, so a new gap is reported on the first check after it is found.
      if (it->second.asked_ms == 0 || now - it->second.asked_ms >= kAudioAskAgainMs) {
        it->second.asked_ms = now;
        due.push_back(it->first);
      }
      ++it;
    }
    return due;
  }
  std::map<uint16_t, EncodedAudioPacket> Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  struct Missing {
    int64_t found_ms = 0;
    int64_t asked_ms = 0;
  };
  mutable std::mutex mutex_;
  std::map<uint16_t, EncodedAudioPacket> packets_;
  std::map<uint16_t, Missing> missing_;
  // Has a meaning only while packets_ is not empty.
  uint16_t newest_ = 0;
};

// Nothing runs until Start. The destructor's Stop still calls into the room state, so that has to
// outlive the rig.
MediaClientRig::MediaClientRig(uint64_t tiny_id, LoopbackService& service,
                               LoopbackRoomState& rooms, size_t socket_index)
    : tiny_id_(tiny_id), service_(service), rooms_(rooms), socket_index_(socket_index) {}

// Harmless after an explicit Stop, since started_ is already false and the sink map is empty by
// then.
MediaClientRig::~MediaClientRig() { Stop(); }

// Ten bytes in host byte order: eight of the tiny id, then the low two of the stream type. On a
// little-endian machine id 5 with type 2 gives 05, seven zero bytes, 02, 00. A type above 65535
// loses its upper bits, so types must fit in 16 bits for ParseTag to give them back.
std::string MediaClientRig::Tag(uint64_t tiny_id, uint32_t type) {
  std::string tag(10, '\0');
  const uint16_t low = static_cast<uint16_t>(type);
  std::memcpy(tag.data(), &tiny_id, 8);
  std::memcpy(tag.data() + 8, &low, 2);
  return tag;
}

// The inverse of Tag. A tag shorter than ten bytes yields id 0 and type 0 rather than a partial
// read; bytes past the tenth are ignored.
void MediaClientRig::ParseTag(const std::string& tag, uint64_t* tiny_id, uint32_t* type) {
  uint16_t low = 0;
  *tiny_id = 0;
  if (tag.size() >= 10) {
    std::memcpy(tiny_id, tag.data(), 8);
    std::memcpy(&low, tag.data() + 8, 2);
  }
  *type = low;
}

bool MediaClientRig::Start() {
  // The net looper serves the channel and the status collection, the up looper the up streams, and
  // the member looper the down streams and the audio check.
  net_looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
  up_looper_ = std::make_shared<IOLooper>("QumoUpThread", true);
  member_looper_ = std::make_shared<IOLooper>("QumoDownStreamThread", true);
  for (auto* looper : {net_looper_.get(), up_looper_.get(), member_looper_.get()}) {
    if (!looper->Start()) return false;
  }
  // Set before the introduction, so that Stop also tears down the loopers and channel of a Start
  // that fails further on.
  started_ = true;
  // Replaces whatever jitter buffer was set before, so PlayVideoThrough takes effect only when
  // called after Start.
  jitter_ = std::make_shared<RecordingVideoJitterBuffer>();
  audio_ = std::make_shared<Audio>();
  channel_ = std::make_shared<QumoUDPChannel>(net_looper_, true);
  // A shared_ptr must already own the rig here: otherwise weak_from_this is empty and neither the
  // channel's callbacks nor the period tasks below would reach it.
  channel_->SetListener(weak_from_this());
  channel_->SetDefaultToAddr(service_.SocketAddress(socket_index_));
  channel_->Start();

  // Introduce this client: the service learns its address from a clear
  // datagram carrying its tiny id, sent again while the service has not
  // seen it, as any datagram can be lost.
  MediaPacketFields hello;
  hello.tiny_id = tiny_id_;
  hello.room_id = kRoom;
  hello.body = "hello";
  // Datagrams the service took before this point are not searched; the count marks where the
  // search begins.
  size_t seen = service_.Received().size();
  bool found = false;
  for (int attempt = 0; attempt < kIntroductionTries && !found; ++attempt) {
    channel_->Send(MakeUdtV3(hello), 0, 0, nullptr);
    // The wait is bounded by real time on the steady clock, not by the tick count used for media
    // times.
    const auto deadline = std::chrono::steady_clock::now() + kIntroductionWait;
    while (!found) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !service_.WaitForReceived(seen + 1, left)) break;
      const auto received = service_.Received();
      for (size_t i = seen; i < received.size() && !found; ++i) {
        UdtDatagramHead head;
        const auto* bytes = reinterpret_cast<const uint8_t*>(received[i].plain.data());
        // Other clients may be sending to the same service, so a new datagram alone proves
        // nothing; its head must carry this client's tiny id. The address noted is the one the
        // service saw, which the key and the room entry below are tied to.
        if (UdtPkgParser::ReadUdtHead(bytes, received[i].plain.size(), &head) &&
            head.tiny_id == tiny_id_) {
          address_ = received[i].from;
          found = true;
        }
      }
      // Everything up to here has been looked at, so the next wait asks for one datagram more than
      // this.
      seen = received.size();
    }
  }
  if (!found) return false;

  // A key of this client's own from now on.
  SessionKey key;
  // Byte i is byte i mod 8 of the tiny id plus 37 i, cut to eight bits. For tiny id 1 that gives 1
  // at index 0, 37 at 1, 3 at 7 (259 - 256) and 41 at 8 (297 - 256). The key is thus the same in
  // each run and differs between tiny ids.
  key.key.resize(16);
  for (size_t i = 0; i < key.key.size(); ++i) {
    key.key[i] = static_cast<char>((tiny_id_ >> (8 * (i % 8))) + i * 37);
  }
  key.tag_length = 16;
  // The service gets the key first, under the address just learned, and the channel encrypts only
  // afterwards. The other way round, a datagram could reach the service before it could open it.
  service_.SetClientKey(address_, key);
  channel_->SetEncryptKey(ToBuffer(key.key), key.tag_length);
  channel_->SetEncrypt(true);

  LoopbackRoomState::Member member;
  member.tiny_id = tiny_id_;
  member.room_num = kRoom;
  member.location_id = kLocation;
  member.address = address_;
  rooms_.Enter(member);

  // The tasks hold a weak pointer, so the loopers, which the rig owns, do not keep the rig alive
  // in turn.
  std::weak_ptr<MediaClientRig> weak = weak_from_this();
  // The room core's status collection: among else it closes the down
  // streams' loss windows.
  status_task_ = net_looper_->PostPeriodTask(
      ZOC_FROM_HERE, kStatusPeriodMs,
      [weak] {
        if (auto self = weak.lock()) self->CollectStatus();
      },
      true);
  audio_task_ = member_looper_->PostPeriodTask(
      ZOC_FROM_HERE, kAudioCheckPeriodMs,
      [weak] {
        if (auto self = weak.lock()) self->CheckAudio();
      },
      true);
  return true;
}

void MediaClientRig::Stop() {
  // The encoder sinks go first and regardless of started_, as SendEncodedVideo can register them
  // without a Start. They are swapped out under the lock but unregistered outside it, because the
  // encoder's callback, SendVideo, takes mutex_ too.
  std::map<uint32_t, std::shared_ptr<void>> encode_sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encode_sinks.swap(encode_sinks_);
  }
  for (const auto& [type, sink] : encode_sinks) {
    SinkManager::GetInstance().Unreg(SINK_VIDEO_ENCODE_COMPLETE, std::weak_ptr<void>(sink),
                                     SinkManager::kLocalMemberId, type);
  }
  if (!started_) return;
  started_ = false;
  rooms_.Leave(address_);
  if (channel_) channel_->Close();
  std::map<uint32_t, std::shared_ptr<QumoUpStream>> up;
  std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<QumoDownStream>> down;
  {
    // Once the maps are empty, a callback still under way finds no stream and drops its packet or
    // frame. One that looked its stream up earlier holds a shared pointer of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    up.swap(up_);
    down.swap(down_);
  }
  // A negative id means the task was never posted, as when the introduction failed.
  if (audio_task_ >= 0) member_looper_->CancelPeriodTask(audio_task_);
  if (status_task_ >= 0) net_looper_->CancelPeriodTask(status_task_);
  for (auto& [key, stream] : down) stream->Stop();
  // Released on their loopers, where their tasks may still hold them.
  RunOnLooper(*member_looper_, [&] { down.clear(); });
  RunOnLooper(*up_looper_, [&] { up.clear(); });
  // The loopers stop last because the releases above have to run on them; the channel, which uses
  // the net looper, is let go after that.
  for (auto* looper : {net_looper_.get(), up_looper_.get(), member_looper_.get()}) {
    if (looper) looper->Stop();
  }
  channel_.reset();
}

// Needs Start first, for the up looper and the channel. Type 1 is audio and every other type is
// treated as video; the FEC percentage applies to video alone.
void MediaClientRig::Publish(const std::vector<uint32_t>& types, uint32_t video_fec_percent) {
  for (uint32_t type : types) {
    auto stream = std::make_shared<QumoUpStream>(up_looper_, channel_);
    stream->Init(type, tiny_id_, kRoom, kLocation);
    // Numbered as the room core numbers its streams under one key.
    MediaSeqAllocator::Range range;
    // All up streams draw from one allocator. When it has no range to give, the stream stays with
    // its own default numbering.
    if (seq_allocator_.Draw(&range)) stream->SetPacketSeqRange(range.start, range.end);
    if (type != 1) stream->SetVideoFecRatio(video_fec_percent);
    stream->SetArqEnabled(true, true);
    // The room core's budgets without an encode configuration: audio's
    // fixed one, video's half of what the stream is measured to send.
    if (type == 1) {
      stream->SetResendLimits(kAudioResendLimit, 0, 0);
    } else {
      stream->SetResendLimits(0, 0, 0);
      stream->SetVideoSendTarget(video_target_bps_);
    }
    // The stream enters the map fully configured, so a frame sent from another thread cannot meet
    // one that is half set up. Publishing a type again replaces the earlier stream.
    std::lock_guard<std::mutex> lock(mutex_);
    up_[type] = stream;
  }
}

void MediaClientRig::PlayVideoThrough(std::shared_ptr<ZoIVideoJitterBuffer> player,
                                      bool decode_here) {
  // Receive hands the current buffer to each video stream it makes, so this must come before
  // Receive; streams made earlier keep the old buffer, and Frames reads the new one only.
  jitter_ = std::make_shared<RecordingVideoJitterBuffer>(std::move(player), decode_here);
}

void MediaClientRig::Receive(uint64_t member, const std::vector<uint32_t>& types,
                             uint32_t rtt_ms) {
  for (uint32_t type : types) {
    // The tag made here comes back in the stream's requests, where ParseTag turns it into the
    // member and type to ask for. Audio streams get no video jitter buffer.
    auto stream = std::make_shared<QumoDownStream>(Tag(member, type), member_looper_,
                                                   type == 1 ? nullptr : jitter_, audio_);
    stream->SetKeyPointModule(&key_points_);
    stream->SetListener(weak_from_this());
    stream->SetCommonInfo(type, member);
    stream->Start();
    // Zero means that no round-trip time is given and the stream keeps its own default.
    if (rtt_ms != 0) stream->SetHeartBeatInfo(rtt_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    down_[{member, type}] = stream;
  }
}

void MediaClientRig::SendVideo(const ZoSVideoFrame& frame) {
  std::shared_ptr<QumoUpStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = up_.find(frame.streamType);
    if (found != up_.end()) {
      // Frames count as sent only when their type has been published; others are dropped without a
      // trace in the counters.
      stream = found->second;
      ++counters_.video_frames_out;
      if (ZoSVideoFrame::IsKeyFrameType(frame.frameType)) ++counters_.key_frames_out;
      // Keyed by pts alone, and the first time stays: when two streams send a frame with the same
      // pts, the later one does not move it.
      sent_video_ms_.emplace(frame.pts, static_cast<int64_t>(zof_gettickcount()));
    }
  }
  if (stream) stream->SendVideoFrame(frame);
}

void MediaClientRig::SendAudio(const EncodedAudioPacket& packet) {
  std::shared_ptr<QumoUpStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = up_.find(1);
    if (found != up_.end()) stream = found->second;
  }
  if (stream) stream->SendAudioFrame(packet);
}

// Null when Receive was not called for this pair. The shared pointer keeps the stream alive for
// the caller even if Stop empties the map meanwhile.
std::shared_ptr<QumoDownStream> MediaClientRig::down(uint64_t member, uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = down_.find({member, type});
  return found == down_.end() ? nullptr : found->second;
}

std::shared_ptr<QumoUpStream> MediaClientRig::up(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = up_.find(type);
  return found == up_.end() ? nullptr : found->second;
}

void MediaClientRig::OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage&,
                               uint64_t tiny_id, uint32_t stream_type, uint64_t receive_ms) {
  std::shared_ptr<QumoDownStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.datagrams_in;
    const auto found = down_.find({tiny_id, stream_type});
    if (found != down_.end()) stream = found->second;
    // This parsing serves the test's bookkeeping only. A datagram that fails it still goes to the
    // stream below, and one with no stream is still counted.
    MediaDatagram m;
    RtpPackHead rtp;
    if (stream_type != 1 &&
        UdtPkgParser::ReadMediaDatagram(packet.cdata(), packet.size(), &m) ==
            UdtPkgParser::kMediaOk &&
        UdtPkgParser::ReadRtpPackHead(m.payload, m.payload_length, &rtp) == UdtPkgParser::kOk) {
      // Packets are grouped by media timestamp alone, without member or type, so video streams
      // with equal timestamps share an entry.
      FramePackets& frame = video_packets_[m.control.timestamp];
      frame.raw_count = rtp.raw_count;
      if (rtp.is_fec) {
        ++frame.parity;
      } else if (QumoDownStream::IsRetransmittedType(m.packet_type)) {
        ++counters_.video_resent_in;
        // An index counts as resent only when its original had not come by then. If packet 3
        // arrives and is then resent, video_resent_in rises but the set does not; if the resent
        // copy comes first and the original later, index 3 is in both sets.
        if (frame.originals.count(rtp.index) == 0) frame.resent.insert(rtp.index);
      } else {
        frame.originals.insert(rtp.index);
      }
    }
  }
  // Called without the lock: the stream reports back to this rig as its listener, and those
  // methods take mutex_ themselves.
  if (stream) stream->ReceiveUdtPkg(packet, receive_ms);
}

void MediaClientRig::OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.datagrams_in;
}

// Handles three kinds of control frame: resend replies, encoder pushes and resend pushes. Anything
// else, and any frame that does not split or decode, is counted as a datagram and then dropped.
void MediaClientRig::OnRecvPb(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage&,
                              uint64_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.datagrams_in;
  }
  std::string head_bytes;
  std::string body_bytes;
  if (!SplitFrame(ToString(packet), &head_bytes, &body_bytes)) return;
  std::vector<uint8_t> h(head_bytes.begin(), head_bytes.end());
  std::vector<uint8_t> b(body_bytes.begin(), body_bytes.end());
  PbBuffer head_in{h.data(), static_cast<uint32_t>(h.size()), 0};
  PbBuffer body_in{b.data(), static_cast<uint32_t>(b.size()), 0};
  ACCHead head;
  if (!ACCHead::Decode(&head, &head_in)) return;

  if (head.uint32_type == ACCHead::kTypeReply && head.rsp_head.uint32_cmd == kArqReply) {
    ACC_C2S_Rsp reply;
    // The command is known from the head, so it is set on the record before the body is decoded.
    reply.command = kArqReply;
    if (!ACC_C2S_Rsp::Decode(&reply, &body_in)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.arq_replies;
    }
    // Resent packets come on their own: take them off the lost list.
    for (const ArqRsp& entry : reply.msg_arq.rpt_msg_arq) {
      std::vector<uint32_t> resent;
      for (const ArqSeq& seq : entry.rpt_msg_seq) {
        // Status 0 marks a number whose packet is being resent. The others stay on the stream's
        // lost list, so it can ask for them again.
        if (seq.uint32_status == 0) resent.push_back(seq.uint32_seq);
      }
      // down takes mutex_, so the lock for the counter above has to be released by now.
      const auto stream = down(entry.uint64_tinyid, entry.uint32_stream_type);
      if (!stream || resent.empty()) continue;
      if (entry.uint32_stream_type == 1) {
        stream->ReceiveAudioARQResponse(resent);
      } else {
        stream->ReceiveVideoARQResponse(resent);
      }
    }
    return;
  }
  if (head.uint32_type != ACCHead::kTypePush) return;
  ACC_S2C_Req push;
  push.command = head.push_head.uint32_cmd;
  if (!ACC_C2S_Req::Decode(&push, &body_in)) return;
  if (push.command == kMediaClientRigIFramePush) {
    PassToEncoder(push.msg_iframe_push);
    return;
  }
  if (push.command != kMediaClientRigArqPush) return;
  // Resend what the up streams still hold; answer with what they do not.
  ACC_S2C_Rsp answer;
  answer.command = kMediaClientRigArqPush + 1;
  for (const ArqReq& entry : push.msg_arq_push.rpt_msg_arq) {
    // A push may list streams of several senders; this client can resend only its own.
    if (entry.uint64_tinyid != tiny_id_) continue;
    std::shared_ptr<QumoUpStream> stream;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = up_.find(entry.uint32_stream_type);
      if (found != up_.end()) stream = found->second;
    }
    if (!stream) continue;
    std::vector<uint32_t> gone;
    if (entry.uint32_stream_type == 1) {
      stream->OnAudioARQRequest(entry.rpt_uint32_seq, &gone);
    } else {
      stream->OnVideoARQRequest(entry.rpt_uint32_seq, &gone);
    }
    // A stream that still held everything adds no entry. The answer below goes out all the same,
    // with an empty list if need be.
    if (gone.empty()) continue;
    ArqRsp missing;
    missing.uint64_tinyid = entry.uint64_tinyid;
    missing.uint32_stream_type = entry.uint32_stream_type;
    for (uint32_t number : gone) missing.rpt_msg_seq.push_back(ArqSeq{number, 0});
    answer.msg_arq_push.rpt_msg_arq.push_back(missing);
  }
  ACCHead answer_head;
  answer_head.uint32_type = ACCHead::kTypePushAnswer;
  // The push's sequence number is echoed, so that the answer can be matched to its push.
  answer_head.push_rsp_head.uint32_seq = head.push_head.uint32_seq;
  answer_head.push_rsp_head.uint32_cmd = kMediaClientRigArqPush + 1;
  answer_head.push_rsp_head.uint64_tinyid = tiny_id_;
  answer_head.push_rsp_head.uint32_roomnum = kRoom;
  answer_head.push_rsp_head.uint32_locationid = kLocation;
  channel_->Send(ToBuffer(MakeFrame(Encoded(answer_head), Encoded(answer))), 0, 0, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.arq_pushes;
}

void MediaClientRig::SendRequest(uint32_t command, const ACC_C2S_Req& body) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeRequest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests start from several threads, so the number is drawn under the lock and no two
    // requests share one.
    head.req_head.uint32_seq = ++request_seq_;
  }
  head.req_head.uint32_cmd = command;
  head.req_head.uint64_tinyid = tiny_id_;
  head.req_head.uint32_roomnum = kRoom;
  head.req_head.uint32_locationid = kLocation;
  channel_->Send(ToBuffer(MakeFrame(Encoded(head), Encoded(body))), 0, 0, nullptr);
}

void MediaClientRig::SendArq(const std::string& tag, const std::vector<uint32_t>& seqs) {
  ACC_C2S_Req body;
  body.command = kMediaClientRigArqRequest;
  ArqReq entry;
  ParseTag(tag, &entry.uint64_tinyid, &entry.uint32_stream_type);
  entry.rpt_uint32_seq = seqs;
  body.msg_arq.rpt_msg_arq.push_back(entry);
  SendRequest(kMediaClientRigArqRequest, body);
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts requests, not the sequence numbers asked for in them.
  ++counters_.arq_requests;
}

void MediaClientRig::OnSendAudioARQRequest(const std::string& tag,
                                           const std::vector<uint32_t>& seqs) {
  SendArq(tag, seqs);
}

void MediaClientRig::OnSendVideoARQRequest(const std::string& tag,
                                           const std::vector<uint32_t>& seqs) {
  SendArq(tag, seqs);
  const int64_t now = static_cast<int64_t>(zof_gettickcount());
  std::lock_guard<std::mutex> lock(mutex_);
  // Each request adds its time, so a number asked for three times has three entries. They are
  // keyed by sequence number alone, whichever stream asked.
  for (const uint32_t seq : seqs) video_arq_ms_[seq].push_back(now);
}

std::map<uint32_t, std::vector<int64_t>> MediaClientRig::VideoArqTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_arq_ms_;
}

void MediaClientRig::OnSendRPSAckInfo(const std::string& tag, uint32_t gop, uint32_t index,
                                      uint32_t count, uint16_t mask) {
  ACC_C2S_Req body;
  body.command = kMediaClientRigIFrameRequest;
  // Acknowledgements and key frame requests share one command; this type field tells them apart
  // and says which of the two lists is filled.
  body.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeRpsAck;
  RpsAck ack;
  ParseTag(tag, &ack.uint64_tinyid, &ack.uint32_stream_type);
  ack.uint32_gop_index = gop;
  ack.uint32_frame_index = index;
  ack.uint32_count = count;
  ack.bytes_mask = mask;
  body.msg_iframe.rpt_msg_rps_ack.push_back(ack);
  SendRequest(kMediaClientRigIFrameRequest, body);
}

void MediaClientRig::OnSendVideoKeyFrameRequest(const std::string& tag) {
  ACC_C2S_Req body;
  body.command = kMediaClientRigIFrameRequest;
  body.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeKeyFrame;
  StreamKey key;
  ParseTag(tag, &key.uint64_tinyid, &key.uint32_stream_type);
  body.msg_iframe.rpt_msg_iframe.push_back(key);
  SendRequest(kMediaClientRigIFrameRequest, body);
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.key_frame_requests;
}

void MediaClientRig::CheckAudio() {
  // Due marks the numbers as asked even when no audio down stream exists to carry the request.
  const std::vector<uint32_t> due = audio_->Due(static_cast<int64_t>(zof_gettickcount()));
  if (due.empty()) return;
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the checks that found something due, not the numbers in them.
    ++counters_.audio_asks;
    for (const auto& [key, stream] : down_) {
      if (key.second == 1) streams.push_back(stream);
    }
  }
  // The audio jitter buffer asks through the member's audio down stream.
  for (const auto& stream : streams) stream->OnSendAudioARQRequest(due);
}

void MediaClientRig::CollectStatus() {
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the streams are worked on without the lock.
    for (const auto& [key, stream] : down_) streams.push_back(stream);
  }
  for (const auto& stream : streams) stream->CollectStatus();
}

void MediaClientRig::PassToEncoder(const ACC_S2C_Req_IFrame_Push& push) {
  std::vector<uint32_t> key_frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (push.uint32_type == ACC_C2S_Req_IFrame::kTypeKeyFrame) {
      ++counters_.key_frame_pushes;
      for (const StreamKey& key : push.rpt_msg_iframe) {
        if (key.uint64_tinyid != tiny_id_) continue;
        // Remembered for TakeKeyFrameRequest whether or not an encoder is registered, so a test
        // can play the encoder itself.
        key_frame_asked_ = true;
        key_frames.push_back(key.uint32_stream_type);
      }
    } else if (push.uint32_type == ACC_C2S_Req_IFrame::kTypeRpsAck) {
      // All acknowledgements in the push are counted here, including those for other senders,
      // which the loop below skips.
      counters_.rps_ack_pushes += push.rpt_msg_rps_ack.size();
    }
  }
  // As the room core does: the local encoder of the stream, found where it
  // registered its control face, follows the request or the acknowledgement.
  for (uint32_t type : key_frames) {
    // The lock is released by now, because an encoder that delivers a frame in response enters
    // SendVideo, which takes it.
    if (const auto encoder = EncoderControl(type)) encoder->OnRequestIFrame();
  }
  if (push.uint32_type != ACC_C2S_Req_IFrame::kTypeRpsAck) return;
  const uint64_t now = zof_gettickcount();
  for (const RpsAck& ack : push.rpt_msg_rps_ack) {
    if (ack.uint64_tinyid != tiny_id_) continue;
    if (const auto encoder = EncoderControl(ack.uint32_stream_type)) {
      // The frame index is cut to eight bits, so 300 would arrive as 44. All acknowledgements of
      // one push carry the same time.
      encoder->OnRpsAck(ack.uint32_gop_index, static_cast<uint8_t>(ack.uint32_frame_index),
                        ack.bytes_mask, now);
    }
  }
}

std::shared_ptr<ZoIVideoRpsCtrlSink> MediaClientRig::EncoderControl(uint32_t type) {
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  if (!SinkManager::GetInstance().QuerySink(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, type,
                                            &found, &extra)) {
    return nullptr;
  }
  // Two steps can fail: the registration's handle may have expired, or the object behind it may be
  // gone. Both give null, which the callers skip. The cast is unchecked and relies on this sink id
  // being registered with a ZoIVideoRpsCtrlSink.
  const std::shared_ptr<SinkManager::ISink> handle = found.lock();
  return std::static_pointer_cast<ZoIVideoRpsCtrlSink>(handle ? handle->Lock() : nullptr);
}

void MediaClientRig::SendEncodedVideo(uint32_t type) {
  auto sink = std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(
      weak_from_this(), &MediaClientRig::SendVideo);
  // The manager is given only a weak pointer, so encode_sinks_ must hold the sink or it would
  // expire when this method returns. The sink in turn refers weakly to the rig.
  SinkManager::GetInstance().Reg(SINK_VIDEO_ENCODE_COMPLETE, std::weak_ptr<void>(sink),
                                 SinkManager::kLocalMemberId, type, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  encode_sinks_[type] = sink;
}

bool MediaClientRig::TakeKeyFrameRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading clears the flag in the same step, so several requests since the last call give a
  // single true.
  return std::exchange(key_frame_asked_, false);
}

std::vector<MediaClientRig::ReceivedFrame> MediaClientRig::Frames() const {
  // Empty before Start, as the buffer does not exist yet.
  return jitter_ ? jitter_->Received() : std::vector<ReceivedFrame>();
}

std::map<uint16_t, EncodedAudioPacket> MediaClientRig::AudioPackets() const {
  return audio_ ? audio_->Packets() : std::map<uint16_t, EncodedAudioPacket>();
}

std::map<uint32_t, MediaClientRig::FramePackets> MediaClientRig::VideoPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_packets_;
}

std::map<uint32_t, int64_t> MediaClientRig::SentVideoTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_video_ms_;
}

MediaClientRig::Counters MediaClientRig::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool MediaClientRig::Sync() {
  bool ok = true;
  for (auto* looper : {up_looper_.get(), net_looper_.get(), member_looper_.get()}) {
    // SyncLooper stands before `&& ok` so that the remaining loopers are still synced after one
    // has failed. The loopers are dereferenced unchecked, so Start must have made them.
    ok = SyncLooper(*looper) && ok;
  }
  return ok;
}

void MediaClientRig::ReadWork(QuietWait::Round& round) const {
  // The tiny id in the names tells several clients apart when a wait reports which looper kept
  // going.
  const std::string who = "client " + std::to_string(tiny_id_);
  round.Looper(who + " up", up_looper_);
  round.Looper(who + " net", net_looper_);
  round.Looper(who + " member", member_looper_);
}

// Zero before Start and again after Stop, which releases the channel; a test that wants the total
// reads it before stopping.
uint64_t MediaClientRig::SentBytes() const { return channel_ ? channel_->GetSendBytes() : 0; }

}  // namespace zomirel::test
