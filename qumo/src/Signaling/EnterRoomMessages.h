// Entering a room (0x2001/0x2002), the heartbeat (0x2003/0x2004) and the
// change of ability (0x2007/0x2008), with the messages they nest. Each record
// has the codec of the direction the client uses it in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/CdnMixMessages.h"

namespace zomirel {

// Members stand in wire order and take fields 1 to 7. A number goes out even when it is 0, so a
// record with both texts empty is still written as fields 1, 2, 3, 4 and 7.
struct ClientInfo {
  uint32_t uint32_terminal_type = 0;
  uint32_t uint32_sdk_version = 0;
  uint32_t uint32_param3 = 0;
  uint32_t uint32_param4 = 0;
  // Texts go out only when not empty.
  std::string str_device_name;
  std::string str_os_version;
  // Keeps field number 7 when one or both texts before it are left out; a gap in the numbers never
  // moves the later ones.
  uint32_t uint32_param7 = 0;

  static bool Encode(const ClientInfo& record, PbBuffer* out);
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// One audio format, written as fields 1 to 6 in member order. The tests fill these records by
// position, as in {1, 48000, 20, 32000, 1, 1}, so a member inserted in the middle would shift
// every value behind it.
struct ALimit {
  uint32_t codec = 0;
  uint32_t sample = 0;
  uint32_t interval = 0;
  uint32_t bits = 0;
  uint32_t channel = 0;
  uint32_t inbandfec = 0;

  static bool Encode(const ALimit& record, PbBuffer* out);
  friend bool operator==(const ALimit&, const ALimit&) = default;
};

struct VLimit {
  uint32_t rps = 0;
  uint32_t enc = 0;
  uint32_t supportAdjustRes = 0;

  static bool Encode(const VLimit& record, PbBuffer* out);
  friend bool operator==(const VLimit&, const VLimit&) = default;
};

// One specific video kind, fields 1 to 6 in member order: {2, 1200, 15, 1280, 720, 300} puts w =
// 1280 in field 4 and minBits = 300 in field 6.
struct SpeciV {
  uint32_t type = 0;
  uint32_t bits = 0;
  uint32_t fps = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t minBits = 0;

  static bool Encode(const SpeciV& record, PbBuffer* out);
  friend bool operator==(const SpeciV&, const SpeciV&) = default;
};

// The first five members of ALimit under the same field numbers, without inbandfec. The two are
// separate types, so a field added to one does not reach the other.
struct SpeciA {
  uint32_t codec = 0;
  uint32_t sample = 0;
  uint32_t interval = 0;
  uint32_t bits = 0;
  uint32_t channel = 0;

  static bool Encode(const SpeciA& record, PbBuffer* out);
  friend bool operator==(const SpeciA&, const SpeciA&) = default;
};

// Each entry of the video list becomes its own field 1, ahead of the audio part in field 2, scene
// in 3 and qos_type in 4. An empty list writes no field 1, while the audio part is still written.
struct Speci {
  std::vector<SpeciV> rpt_msg_speciv;
  SpeciA msg_specia;
  uint32_t scene = 0;
  uint32_t qos_type = 0;

  static bool Encode(const Speci& record, PbBuffer* out);
  friend bool operator==(const Speci&, const Speci&) = default;
};

// Shared by two requests: it is field 3 when entering a room and field 1 when changing ability,
// with the same inner bytes. A change to its layout therefore alters both commands.
struct Ability {
  std::vector<ALimit> rpt_msg_alimit;
  VLimit msg_vlimit;
  Speci msg_speci;

  static bool Encode(const Ability& record, PbBuffer* out);
  // One line for the logs: every limit and capability with its labels.
  static std::string ToString(const Ability& record);
  friend bool operator==(const Ability&, const Ability&) = default;
};

// Three timestamps each side fills from its own clock, for RTT and clock
// alignment.
struct TimeSyncInfo {
  uint64_t uint64_echo_ts = 0;
  uint32_t uint32_hold_ms = 0;
  uint64_t uint64_send_ts = 0;

  // Both codecs are needed because the record travels both ways: the heartbeat request writes it,
  // and the enter-room and heartbeat replies are read into it.
  static bool Encode(const TimeSyncInfo& record, PbBuffer* out);
  static bool Decode(TimeSyncInfo* record, PbBuffer* in);
  friend bool operator==(const TimeSyncInfo&, const TimeSyncInfo&) = default;
};

struct UserAccount {
  uint64_t uint64_tinyid = 0;
  std::string str_userid;
  uint32_t uint32_param3 = 0;
  uint32_t uint32_state = 0;

  static bool Decode(UserAccount* record, PbBuffer* in);
  friend bool operator==(const UserAccount&, const UserAccount&) = default;
};

// Member order is the order on the wire, but the field numbers do not simply count up: 10 is not
// used, and the room type goes out as field 45 ahead of the client tick in field 12. Reordering
// members for neatness would hide that sequence.
struct ACC_C2S_Req_EnterRoom {
  std::string str_userid;
  ClientInfo msg_client_info;
  Ability msg_ability;
  uint32_t uint32_v_mod = 0;
  uint32_t uint32_share = 0;
  // Written only when not empty.
  std::string str_businfo;
  // Unlike the text above, this one is written even when empty, as a field 7 of length 0.
  std::string str_groupid;
  // Starts at 1, and a 0 is written like any other value, so switching it off is explicit on the
  // wire and not expressed by a missing field.
  uint32_t uint32_use_rps = 1;
  // Written only when its application id is not 0.
  RelayParam msg_relay;
  uint32_t uint32_enter_reason = 1;
  uint32_t uint32_room_type = 0;
  uint64_t uint64_client_tick = 0;

  static bool Encode(const ACC_C2S_Req_EnterRoom& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_EnterRoom&, const ACC_C2S_Req_EnterRoom&) = default;
};

struct ACC_C2S_Rsp_EnterRoom {
  uint32_t uint32_param1 = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_param3 = 0;
  uint32_t uint32_locationid = 0;
  uint32_t uint32_param5 = 0;
  // Field 6 is stepped over.
  std::vector<UserAccount> rpt_msg_user_list;
  uint32_t uint32_mcumix_enable = 0;
  uint32_t uint32_param9 = 0;
  TimeSyncInfo msg_time_sync;

  static bool Decode(ACC_C2S_Rsp_EnterRoom* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_EnterRoom&, const ACC_C2S_Rsp_EnterRoom&) = default;
};

// The ability goes first as field 1, then the network type as field 2. The whole ability is sent
// each time, not just the part that changed.
struct ACC_C2S_Req_ChangeAbility {
  Ability msg_ability;
  uint32_t uint32_net_type = 0;

  static bool Encode(const ACC_C2S_Req_ChangeAbility& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_ChangeAbility&,
                         const ACC_C2S_Req_ChangeAbility&) = default;
};

// Only the head's result matters; field 1 is stepped over.
struct ACC_C2S_Rsp_ChangeAbility {
  static bool Decode(ACC_C2S_Rsp_ChangeAbility* record, PbBuffer* in);
  // With no members to compare, two of these records are equal whatever was decoded into them, so
  // equality says nothing about a reply.
  friend bool operator==(const ACC_C2S_Rsp_ChangeAbility&,
                         const ACC_C2S_Rsp_ChangeAbility&) = default;
};

// A message around a single number in field 1. The request uses it for the cpu and receive-rate
// values and the reply for two qos values, hence both codecs.
struct HeartBeatValue {
  uint32_t uint32_value = 0;

  static bool Encode(const HeartBeatValue& record, PbBuffer* out);
  static bool Decode(HeartBeatValue* record, PbBuffer* in);
  friend bool operator==(const HeartBeatValue&, const HeartBeatValue&) = default;
};

struct HeartBeatVideoEncode {
  uint32_t uint32_codec_fps = 0;
  uint32_t uint32_bitrate = 0;
  uint32_t uint32_enc_mode = 0;

  static bool Encode(const HeartBeatVideoEncode& record, PbBuffer* out);
  friend bool operator==(const HeartBeatVideoEncode&, const HeartBeatVideoEncode&) = default;
};

// Used by video as msg_resend and by audio as msg_send. The digits in the member names are not
// field numbers: rate2, rate3 and rate4 go out as fields 1, 2 and 3.
struct HeartBeatSendStat {
  uint32_t uint32_rate2 = 0;
  uint32_t uint32_rate3 = 0;
  uint32_t uint32_rate4 = 0;

  static bool Encode(const HeartBeatSendStat& record, PbBuffer* out);
  friend bool operator==(const HeartBeatSendStat&, const HeartBeatSendStat&) = default;
};

struct HeartBeatVideo {
  uint32_t uint32_stream_type = 0;
  HeartBeatVideoEncode msg_encode;
  HeartBeatSendStat msg_resend;

  static bool Encode(const HeartBeatVideo& record, PbBuffer* out);
  friend bool operator==(const HeartBeatVideo&, const HeartBeatVideo&) = default;
};

struct HeartBeatAudioEncode {
  uint32_t uint32_bitrate = 0;
  uint32_t uint32_param2 = 0;

  static bool Encode(const HeartBeatAudioEncode& record, PbBuffer* out);
  friend bool operator==(const HeartBeatAudioEncode&, const HeartBeatAudioEncode&) = default;
};

// A record of zeros still has a full wire form, with both nested messages and all their zero
// fields, so a silent client sends the same shape as a talking one.
struct HeartBeatAudio {
  HeartBeatAudioEncode msg_encode;
  HeartBeatSendStat msg_send;

  static bool Encode(const HeartBeatAudio& record, PbBuffer* out);
  friend bool operator==(const HeartBeatAudio&, const HeartBeatAudio&) = default;
};

struct HeartBeatNetwork {
  uint32_t uint32_send_bitrate = 0;
  uint32_t uint32_rtt = 0;
  uint32_t uint32_down_recv_pkg = 0;
  uint32_t uint32_down_expect_pkg = 0;
  uint32_t uint32_recv_bitrate = 0;

  static bool Encode(const HeartBeatNetwork& record, PbBuffer* out);
  friend bool operator==(const HeartBeatNetwork&, const HeartBeatNetwork&) = default;
};

// Videos come first, one field 1 per stream in vector order, then audio, network, time sync, cpu
// and receive rate as fields 2 to 6. With no video, field 1 is absent and the other five remain.
struct ACC_C2S_Req_HeartBeat {
  std::vector<HeartBeatVideo> rpt_msg_video;
  HeartBeatAudio msg_audio;
  HeartBeatNetwork msg_network;
  TimeSyncInfo msg_time_sync;
  HeartBeatValue msg_cpu;
  HeartBeatValue msg_recv_rate;

  static bool Encode(const ACC_C2S_Req_HeartBeat& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_HeartBeat&, const ACC_C2S_Req_HeartBeat&) = default;
};

// The same five counters that open Video, without its fps and type; the reply holds one of these
// for audio but a list of Video records.
struct HeartBeatAudioStat {
  uint32_t expect = 0;
  uint32_t real = 0;
  uint32_t fec = 0;
  uint32_t arq = 0;
  uint32_t final_loss = 0;

  static bool Decode(HeartBeatAudioStat* record, PbBuffer* in);
  friend bool operator==(const HeartBeatAudioStat&, const HeartBeatAudioStat&) = default;
};

// The server's view of one of the client's video streams.
struct Video {
  uint32_t expect = 0;
  uint32_t real = 0;
  uint32_t fec = 0;
  uint32_t arq = 0;
  uint32_t final_loss = 0;
  uint32_t fps = 0;
  uint32_t type = 0;

  static bool Decode(Video* record, PbBuffer* in);
  friend bool operator==(const Video&, const Video&) = default;
};

struct ACC_C2S_Rsp_HeartBeat {
  std::string str_param1;
  TimeSyncInfo msg_time_sync;
  uint32_t uint32_expect_pkg = 0;
  uint32_t uint32_real_pkg = 0;
  HeartBeatAudioStat msg_audio_stat;
  std::vector<Video> rpt_msg_video_stat;
  HeartBeatValue msg_qos_value9;
  HeartBeatValue msg_qos_value10;

  static bool Decode(ACC_C2S_Rsp_HeartBeat* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_HeartBeat&, const ACC_C2S_Rsp_HeartBeat&) = default;
};

}  // namespace zomirel
