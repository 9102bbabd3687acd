// One client's media transport against the loopback service, without a room
// core: the real UDP channel, up streams and down streams, and in the core's
// place the little that joins them to the service — the down streams'
// retransmission and key-frame requests go out as signaling requests, the
// service's retransmission replies go back to the down stream, its
// retransmission pushes are served by the up streams and answered, and its
// key-frame requests and reference acknowledgements reach the local video
// encoder where it registered its control face. Received
// video frames and audio packets are recorded as a jitter buffer and an
// audio engine would get them; the audio side asks again for missing audio
// as the audio jitter buffer's retransmission list does.
//
// The client makes itself known to the service with a clear datagram (the
// relay refuses it: the client is not yet a member), sent again until the
// service has seen it, then turns on its key and enters the room state at
// the address the service saw. Like the room core, it collects its down
// streams' statistics every second.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/DownStream/AudioEngine.h"
#include "qumo/src/DownStream/QumoDownStream.h"
#include "qumo/src/DownStream/QumoDownStreamListener.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/MediaSeqAllocator.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"
#include "qumo/src/UpStream/QumoUpStream.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "service/LoopbackRoomState.h"
#include "service/LoopbackService.h"
#include "tests/service/RecordingVideoJitterBuffer.h"
#include "tests/support/QuietWait.h"

namespace zomirel::test {

class MediaClientRig : public QumoUDPChannelListener,
                       public QumoDownStreamListener,
                       public std::enable_shared_from_this<MediaClientRig> {
 public:
  static constexpr uint32_t kRoom = 4242;
  static constexpr uint32_t kLocation = 77;
  // The audio side asks again for a missing packet after this long, and
  // gives it up after kAudioGiveUpMs.
  static constexpr int64_t kAudioAskAgainMs = 60;
  static constexpr int64_t kAudioGiveUpMs = 1000;
  static constexpr int32_t kAudioCheckPeriodMs = 20;
  // The introduction is sent this often at most, each time waited for this
  // long.
  static constexpr int kIntroductionTries = 25;
  static constexpr std::chrono::milliseconds kIntroductionWait{200};
  // The room core collects its down streams' statistics this often.
  static constexpr int32_t kStatusPeriodMs = 1000;
  // The room core's audio resend budget.
  static constexpr uint32_t kAudioResendLimit = 51200;

  using ReceivedFrame = RecordingVideoJitterBuffer::ReceivedFrame;
  // How the packets of one video frame (by its time stamp) reached this
  // client.
  struct FramePackets {
    uint32_t raw_count = 0;
    std::set<uint32_t> originals;  // raw packet indexes, first delivery
    std::set<uint32_t> resent;     // raw packet indexes that came as resends only
    uint32_t parity = 0;
  };
  struct Counters {
    uint64_t datagrams_in = 0;
    uint64_t video_resent_in = 0;  // video datagrams that came as resends
    uint64_t arq_requests = 0;       // retransmission requests sent
    uint64_t arq_replies = 0;
    uint64_t arq_pushes = 0;         // retransmission pushes served
    uint64_t key_frame_requests = 0;
    uint64_t key_frame_pushes = 0;
    uint64_t rps_ack_pushes = 0;     // acknowledgements in them
    uint64_t audio_asks = 0;
    uint64_t video_frames_out = 0;   // handed to an up stream
    uint64_t key_frames_out = 0;     // of them key frames
  };

  MediaClientRig(uint64_t tiny_id, LoopbackService& service, LoopbackRoomState& rooms,
                 size_t socket_index = 0);
  ~MediaClientRig() override;

  // Loopers, channel, introduction and key, room entry. False when any of it
  // failed (the service never saw the client).
  bool Start();
  // Streams, channel and loopers, in that order; safe to call twice.
  void Stop();

  // What the video up streams are told they send (bits per second), as the
  // QoS target would tell them; 0 (the default): nothing, as without an
  // encode configuration. For streams published after the call.
  void SetVideoTarget(uint32_t target_bps) { video_target_bps_ = target_bps; }
  // Up streams of these types; `video_fec_percent` for the video ones.
  void Publish(const std::vector<uint32_t>& types, uint32_t video_fec_percent);
  // Received video goes on to `player` (a real jitter buffer), which plays
  // it out and tells the down streams what it played, as in a call; the
  // frames it refuses are recorded as refused. Before Receive; by default
  // video is recorded and never played.
  // `decode_here`: what the player plays goes to a counting decoder of the
  // rig's own; false leaves it to the decoder registered for the member's
  // stream (a render-and-decode module).
  void PlayVideoThrough(std::shared_ptr<ZoIVideoJitterBuffer> player, bool decode_here = true);
  // Down streams for these types of a member's media; they pace their
  // retransmission requests by `rtt_ms`, as the heartbeat tells them.
  void Receive(uint64_t member, const std::vector<uint32_t>& types, uint32_t rtt_ms = 0);

  void SendVideo(const ZoSVideoFrame& frame);
  // From now until Stop, the local encoder's frames of stream `type` (handed
  // to the encode-complete sink, as the room core takes them) go out as
  // SendVideo sends them.
  void SendEncodedVideo(uint32_t type);
  void SendAudio(const EncodedAudioPacket& packet);

  // True once per key-frame push for one of this client's streams since the
  // last call: what the local encoder would answer with a key frame.
  bool TakeKeyFrameRequest();

  std::vector<ReceivedFrame> Frames() const;
  std::map<uint16_t, EncodedAudioPacket> AudioPackets() const;
  std::map<uint32_t, FramePackets> VideoPackets() const;
  Counters counters() const;
  // When each video frame sent (by its time stamp) was handed to its up
  // stream, on the engine's clock.
  std::map<uint32_t, int64_t> SentVideoTimes() const;
  // When this client's video down streams asked for each packet number, on
  // the engine's clock.
  std::map<uint32_t, std::vector<int64_t>> VideoArqTimes() const;

  // Waits until every looper of this client has run what was posted to it
  // and has taken a step of its timers.
  bool Sync();
  // This client's loopers, for a wait for quiet.
  void ReadWork(QuietWait::Round& round) const;
  // Datagrams the channel has sent, and their bytes (without the IP and UDP
  // headers the channel counts).
  uint64_t SentBytes() const;
  uint64_t tiny_id() const { return tiny_id_; }
  const sockaddr_storage& address() const { return address_; }
  std::shared_ptr<QumoDownStream> down(uint64_t member, uint32_t type) const;
  std::shared_ptr<QumoUpStream> up(uint32_t type) const;

  // QumoUDPChannelListener
  void OnStatus(uint32_t, uint32_t) override {}
  void OnRecvPb(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from,
                uint64_t receive_ms) override;
  void OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from, uint64_t tiny_id,
                 uint32_t stream_type, uint64_t receive_ms) override;
  void OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) override;

  // QumoDownStreamListener
  void OnSendAudioARQRequest(const std::string& tag, const std::vector<uint32_t>& seqs) override;
  void OnSendVideoARQRequest(const std::string& tag, const std::vector<uint32_t>& seqs) override;
  void OnSendRPSAckInfo(const std::string& tag, uint32_t gop, uint32_t index, uint32_t count,
                        uint16_t mask) override;
  void OnSendVideoKeyFrameRequest(const std::string& tag) override;
  void OnReceiveSEIMessage(const std::string&, const ZoCopyOnWriteBuffer&) override {}
  void OnRecvFirstIFrame(const std::string&) override {}

 private:
  class Audio;

  void SendRequest(uint32_t command, const ACC_C2S_Req& body);
  void SendArq(const std::string& tag, const std::vector<uint32_t>& seqs);
  void PassToEncoder(const ACC_S2C_Req_IFrame_Push& push);
  static std::shared_ptr<ZoIVideoRpsCtrlSink> EncoderControl(uint32_t type);
  void CheckAudio();
  void CollectStatus();
  static std::string Tag(uint64_t tiny_id, uint32_t type);
  static void ParseTag(const std::string& tag, uint64_t* tiny_id, uint32_t* type);

  const uint64_t tiny_id_;
  LoopbackService& service_;
  LoopbackRoomState& rooms_;
  const size_t socket_index_;
  sockaddr_storage address_ = {};

  std::shared_ptr<IOLooper> net_looper_;
  std::shared_ptr<IOLooper> up_looper_;
  std::shared_ptr<IOLooper> member_looper_;
  std::shared_ptr<QumoUDPChannel> channel_;
  ZoCKeyPointReportModule key_points_;
  std::shared_ptr<RecordingVideoJitterBuffer> jitter_;
  std::shared_ptr<Audio> audio_;
  int32_t audio_task_ = -1;
  int32_t status_task_ = -1;

  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<QumoUpStream>> up_;
  MediaSeqAllocator seq_allocator_ = MediaSeqAllocator::Fresh();
  std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<QumoDownStream>> down_;
  std::map<uint32_t, FramePackets> video_packets_;
  uint32_t request_seq_ = 0;
  bool key_frame_asked_ = false;
  std::map<uint32_t, std::shared_ptr<void>> encode_sinks_;
  std::map<uint32_t, int64_t> sent_video_ms_;
  std::map<uint32_t, std::vector<int64_t>> video_arq_ms_;
  Counters counters_;
  bool started_ = false;
  uint32_t video_target_bps_ = 0;
};

}  // namespace zomirel::test
