// Media control through the access server: the video seat, video requests,
// key frames and reference-picture acknowledgements, retransmission
// requests, closing video, the receive selection, the full video list and
// the server's QoS targets.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/MembershipMessages.h"

namespace zomirel {

// Sent by the client only, so it has no Decode. The same split holds for the other messages here:
// requests to the server and answers to its pushes encode, replies and pushes from the server
// decode.
struct ACC_C2S_Req_VideoSeat {
  uint32_t uint32_type = 0;

  static bool Encode(const ACC_C2S_Req_VideoSeat& record, PbBuffer* out);
  // The defaulted comparison goes member by member, so a field added to the struct is compared
  // without further work. Encode and Decode, by contrast, must be extended by hand.
  friend bool operator==(const ACC_C2S_Req_VideoSeat&, const ACC_C2S_Req_VideoSeat&) = default;
};

// One entry of the list in ACC_C2S_Req_VideoData; it is never decoded.
struct VideoReqItem {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_param2 = 0;
  uint32_t uint32_param3 = 0;

  static bool Encode(const VideoReqItem& record, PbBuffer* out);
  friend bool operator==(const VideoReqItem&, const VideoReqItem&) = default;
};

struct ACC_C2S_Req_VideoData {
  // Goes out as 0 or 1.
  bool uint32_req_assist = false;
  // Written after the flag, one field 2 per entry, in list order.
  std::vector<VideoReqItem> rpt_msg_video_req;

  static bool Encode(const ACC_C2S_Req_VideoData& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_VideoData&, const ACC_C2S_Req_VideoData&) = default;
};

// One remote stream: its sender and type. Ordered, so it can key a map.
struct StreamKey {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;

  static bool Encode(const StreamKey& record, PbBuffer* out);
  static bool Decode(StreamKey* record, PbBuffer* in);
  // Compares in declaration order, the id first and then the type, so {1, 5} sorts before {2, 0}.
  // Swapping the members would change the order of any map keyed by this. The default also
  // supplies equality.
  friend auto operator<=>(const StreamKey&, const StreamKey&) = default;
};

// Travels both ways: the client sends these in ACC_C2S_Req_IFrame and receives them in
// ACC_S2C_Req_IFrame_Push, so Encode and Decode must keep the same field numbers.
struct RpsAck {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  uint32_t uint32_gop_index = 0;
  uint32_t uint32_frame_index = 0;
  uint32_t uint32_count = 0;
  // Host order here; two bytes high byte first on the wire.
  uint16_t bytes_mask = 0;

  static bool Encode(const RpsAck& record, PbBuffer* out);
  static bool Decode(RpsAck* record, PbBuffer* in);
  friend bool operator==(const RpsAck&, const RpsAck&) = default;
};

struct ACC_C2S_Req_IFrame {
  // Values for uint32_type, and the same two the server uses in its push. The default of 0 is
  // neither, so a sender has to set the type.
  static constexpr uint32_t kTypeKeyFrame = 1;
  static constexpr uint32_t kTypeRpsAck = 2;

  uint32_t uint32_type = 0;
  std::vector<StreamKey> rpt_msg_iframe;
  std::vector<RpsAck> rpt_msg_rps_ack;

  static bool Encode(const ACC_C2S_Req_IFrame& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_IFrame&, const ACC_C2S_Req_IFrame&) = default;
};

// Carries one number and no stream list, so a reply alone does not say which streams it concerns.
struct ACC_C2S_Rsp_IFrame {
  uint32_t uint32_param1 = 0;

  static bool Decode(ACC_C2S_Rsp_IFrame* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_IFrame&, const ACC_C2S_Rsp_IFrame&) = default;
};

// Key-frame requests (type 1) or RPS acknowledgements (type 2) for the
// client's own streams.
struct ACC_S2C_Req_IFrame_Push {
  // Decode does not check this against the lists. A reader should branch on it and be ready for an
  // empty list or an unknown type.
  uint32_t uint32_type = 0;
  std::vector<StreamKey> rpt_msg_iframe;
  std::vector<RpsAck> rpt_msg_rps_ack;

  static bool Decode(ACC_S2C_Req_IFrame_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_IFrame_Push&, const ACC_S2C_Req_IFrame_Push&) = default;
};

// The client's answer to ACC_S2C_Req_IFrame_Push. It holds only a type, in the same field number
// as the push.
struct ACC_S2C_Rsp_IFrame_Push {
  uint32_t uint32_type = 0;

  static bool Encode(const ACC_S2C_Rsp_IFrame_Push& record, PbBuffer* out);
  friend bool operator==(const ACC_S2C_Rsp_IFrame_Push&, const ACC_S2C_Rsp_IFrame_Push&) = default;
};

// Names packets of one stream by sequence number. It goes out in ACC_C2S_Req_ARQ and comes in
// through ACC_S2C_Req_ARQ_Push.
struct ArqReq {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  // One varint field per number, never packed.
  std::vector<uint32_t> rpt_uint32_seq;

  static bool Encode(const ArqReq& record, PbBuffer* out);
  static bool Decode(ArqReq* record, PbBuffer* in);
  friend bool operator==(const ArqReq&, const ArqReq&) = default;
};

// Holds one entry per stream, so a single message can ask for packets of several streams.
struct ACC_C2S_Req_ARQ {
  std::vector<ArqReq> rpt_msg_arq;

  static bool Encode(const ACC_C2S_Req_ARQ& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_ARQ&, const ACC_C2S_Req_ARQ&) = default;
};

// The outcome for one packet. A fresh record has status 0 and so already reads as resent; whoever
// fills it must set another value for a packet that was not.
struct ArqSeq {
  uint32_t uint32_seq = 0;
  // 0: the packet was resent.
  uint32_t uint32_status = 0;

  static bool Encode(const ArqSeq& record, PbBuffer* out);
  static bool Decode(ArqSeq* record, PbBuffer* in);
  friend bool operator==(const ArqSeq&, const ArqSeq&) = default;
};

// Answers for one stream, with a status per packet where ArqReq has bare numbers.
struct ArqRsp {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  std::vector<ArqSeq> rpt_msg_seq;

  static bool Encode(const ArqRsp& record, PbBuffer* out);
  static bool Decode(ArqRsp* record, PbBuffer* in);
  friend bool operator==(const ArqRsp&, const ArqRsp&) = default;
};

// The server's answer to the client's own request, hence a list of ArqRsp.
struct ACC_C2S_Rsp_ARQ {
  std::vector<ArqRsp> rpt_msg_arq;

  static bool Decode(ACC_C2S_Rsp_ARQ* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_ARQ&, const ACC_C2S_Rsp_ARQ&) = default;
};

// The reverse direction: here the server asks and the client answers with ACC_S2C_Rsp_ARQ_Push, so
// the entries are ArqReq.
struct ACC_S2C_Req_ARQ_Push {
  std::vector<ArqReq> rpt_msg_arq;

  static bool Decode(ACC_S2C_Req_ARQ_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_ARQ_Push&, const ACC_S2C_Req_ARQ_Push&) = default;
};

// Has the same shape as ACC_C2S_Rsp_ARQ but is written by the client rather than read.
struct ACC_S2C_Rsp_ARQ_Push {
  std::vector<ArqRsp> rpt_msg_arq;

  static bool Encode(const ACC_S2C_Rsp_ARQ_Push& record, PbBuffer* out);
  friend bool operator==(const ACC_S2C_Rsp_ARQ_Push&, const ACC_S2C_Rsp_ARQ_Push&) = default;
};

// Has no members: Encode adds nothing to the buffer and any two compare equal.
struct ACC_C2S_Req_CloseVideo {
  static bool Encode(const ACC_C2S_Req_CloseVideo& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_CloseVideo&, const ACC_C2S_Req_CloseVideo&) = default;
};

struct VideoReceive {
  // Each constant is a single bit, so they combine with OR in uint32_recv_flags: big video plus
  // audio is 0x01 | 0x08 = 0x09.
  static constexpr uint32_t kRecvBig = 0x01;
  static constexpr uint32_t kRecvSmall = 0x02;
  static constexpr uint32_t kRecvSub = 0x04;
  static constexpr uint32_t kRecvAudio = 0x08;

  uint64_t uint64_tinyid = 0;
  std::string str_userid;
  uint32_t uint32_param3 = 0;
  // The default of 0 has none of the kRecv bits set.
  uint32_t uint32_recv_flags = 0;

  static bool Encode(const VideoReceive& record, PbBuffer* out);
  friend bool operator==(const VideoReceive&, const VideoReceive&) = default;
};

// One entry per remote user, each with its own set of receive flags.
struct ACC_C2S_Req_SetVideoReceive {
  std::vector<VideoReceive> rpt_msg_video_receive;

  static bool Encode(const ACC_C2S_Req_SetVideoReceive& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_SetVideoReceive&,
                         const ACC_C2S_Req_SetVideoReceive&) = default;
};

struct ACC_C2S_Req_VideoFullList {
  // Field 1 both here and in the reply, which lets a caller compare the two.
  uint32_t uint32_seq = 0;

  static bool Encode(const ACC_C2S_Req_VideoFullList& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_VideoFullList&,
                         const ACC_C2S_Req_VideoFullList&) = default;
};

// SyncUserState comes from the membership messages, so a change to that record also changes what
// this reply can read.
struct ACC_C2S_Rsp_VideoFullList {
  uint32_t uint32_seq = 0;
  uint32_t uint32_param2 = 0;
  // In arrival order.
  std::vector<SyncUserState> rpt_msg_user_state;

  static bool Decode(ACC_C2S_Rsp_VideoFullList* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_VideoFullList&,
                         const ACC_C2S_Rsp_VideoFullList&) = default;
};

// Audio targets from the server. Zero is the default for each, so a target that was not sent
// cannot be told from one sent as 0.
struct QosPushAudio {
  uint32_t uint32_param1 = 0;
  uint32_t uint32_bitrate = 0;
  uint32_t uint32_frame_len = 0;
  uint32_t uint32_fec = 0;
  uint32_t uint32_param5 = 0;
  uint32_t uint32_arq_max_bitrate = 0;

  static bool Decode(QosPushAudio* record, PbBuffer* in);
  friend bool operator==(const QosPushAudio&, const QosPushAudio&) = default;
};

// Targets for one video stream, told apart by its type alone; unlike StreamKey there is no sender
// id.
struct QosPushVideo {
  uint32_t uint32_stream_type = 0;
  uint32_t uint32_bitrate = 0;
  uint32_t uint32_fps = 0;
  uint32_t uint32_fec = 0;
  uint32_t uint32_arq_max_bitrate = 0;
  uint32_t uint32_rps = 0;
  uint32_t uint32_width = 0;
  uint32_t uint32_height = 0;
  uint32_t uint32_rps_nearest_mode = 0;

  static bool Decode(QosPushVideo* record, PbBuffer* in);
  friend bool operator==(const QosPushVideo&, const QosPushVideo&) = default;
};

// One audio record by value and any number of video records. The audio part exists even when the
// push carried none.
struct ACC_S2C_Req_QoS_Push {
  QosPushAudio msg_audio_qos;
  std::vector<QosPushVideo> rpt_msg_video_qos;

  static bool Decode(ACC_S2C_Req_QoS_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_QoS_Push&, const ACC_S2C_Req_QoS_Push&) = default;
};

}  // namespace zomirel
