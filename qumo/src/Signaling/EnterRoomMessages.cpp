/*
 * Encodes the room entry, ability change and heartbeat requests and decodes their responses, with
 * the nested records they are built from. Encoders chain Put calls with &&, so they write in
 * source order and stop at the first failure. Decoders hand ReadFields a lambda that maps each
 * field number to a member; StepOf turns the outcome of a read into a step, and numbers without a
 * case are reported as kUnlisted. Nothing here resets a record before decoding, so a member whose
 * field is absent keeps its earlier value. Time sync data travels in both directions, which is why
 * that record has both an encoder and a decoder.
 */
#include "qumo/src/Signaling/EnterRoomMessages.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

// The device name and OS version are left out when empty, while the numbers are written even when
// 0. The empty() test comes first in each pair, so an omitted string counts as success and the
// chain goes on.
bool ClientInfo::Encode(const ClientInfo& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_terminal_type) &&
         PutUInt(out, 2, record.uint32_sdk_version) && PutUInt(out, 3, record.uint32_param3) &&
         PutUInt(out, 4, record.uint32_param4) &&
         (record.str_device_name.empty() || PutString(out, 5, record.str_device_name)) &&
         (record.str_os_version.empty() || PutString(out, 6, record.str_os_version)) &&
         PutUInt(out, 7, record.uint32_param7);
}

// One entry of the repeated list in Ability. Its first five fields match SpeciA in number and
// meaning of member names; inbandfec is the extra sixth.
bool ALimit::Encode(const ALimit& record, PbBuffer* out) {
  return PutUInt(out, 1, record.codec) && PutUInt(out, 2, record.sample) &&
         PutUInt(out, 3, record.interval) && PutUInt(out, 4, record.bits) &&
         PutUInt(out, 5, record.channel) && PutUInt(out, 6, record.inbandfec);
}

bool VLimit::Encode(const VLimit& record, PbBuffer* out) {
  return PutUInt(out, 1, record.rps) && PutUInt(out, 2, record.enc) &&
         PutUInt(out, 3, record.supportAdjustRes);
}

// The wire order is bits, fps, then size, with minBits last; a size given by position must keep w
// before h.
bool SpeciV::Encode(const SpeciV& record, PbBuffer* out) {
  return PutUInt(out, 1, record.type) && PutUInt(out, 2, record.bits) &&
         PutUInt(out, 3, record.fps) && PutUInt(out, 4, record.w) && PutUInt(out, 5, record.h) &&
         PutUInt(out, 6, record.minBits);
}

bool SpeciA::Encode(const SpeciA& record, PbBuffer* out) {
  return PutUInt(out, 1, record.codec) && PutUInt(out, 2, record.sample) &&
         PutUInt(out, 3, record.interval) && PutUInt(out, 4, record.bits) &&
         PutUInt(out, 5, record.channel);
}

// The video entries repeat as field 1, whereas the single audio entry is written as field 2 even
// if it holds only zeros.
bool Speci::Encode(const Speci& record, PbBuffer* out) {
  return PutRepeated(out, 1, record.rpt_msg_speciv) && PutRecord(out, 2, record.msg_specia) &&
         PutUInt(out, 3, record.scene) && PutUInt(out, 4, record.qos_type);
}

// Used by both the room entry and the ability change request, so a new field here reaches both
// messages.
bool Ability::Encode(const Ability& record, PbBuffer* out) {
  return PutRepeated(out, 1, record.rpt_msg_alimit) && PutRecord(out, 2, record.msg_vlimit) &&
         PutRecord(out, 3, record.msg_speci);
}

// Flattens the nested records into one line: audio limits, video limit, then the contents of
// msg_speci without a heading of its own. Empty lists add nothing, so a default record starts
// "Ability:VLimit:(rps:0".
std::string Ability::ToString(const Ability& record) {
  auto n = [](uint32_t value) { return std::to_string(value); };
  std::string text = "Ability:";
  for (const ALimit& a : record.rpt_msg_alimit) {
    text += "ALimit:(codec:" + n(a.codec) + " sample:" + n(a.sample) + " interval:" +
            n(a.interval) + " bits:" + n(a.bits) + " channel:" + n(a.channel) +
            " inbandfec:" + n(a.inbandfec) + ")";
  }
  const VLimit& v = record.msg_vlimit;
  text += "VLimit:(rps:" + n(v.rps) + " enc:" + n(v.enc) +
          " supportAdjustRes:" + n(v.supportAdjustRes) + ")";
  // Prints one group per video entry, in the order in which they are encoded.
  for (const SpeciV& s : record.msg_speci.rpt_msg_speciv) {
    text += "SpeciV:(type:" + n(s.type) + " bits:" + n(s.bits) + " fps:" + n(s.fps) +
            " w:" + n(s.w) + " h:" + n(s.h) + " minBits:" + n(s.minBits) + ")";
  }
  const SpeciA& a = record.msg_speci.msg_specia;
  text += "SpeciA:(codec:" + n(a.codec) + " sample:" + n(a.sample) + " interval:" +
          n(a.interval) + " bits:" + n(a.bits) + " channel:" + n(a.channel) + ")";
  // Scene and QoS type belong to msg_speci but stand outside any parentheses, hence the leading
  // space.
  text += " scene:" + n(record.msg_speci.scene) + " qos_type:" + n(record.msg_speci.qos_type);
  return text;
}

// The two timestamps are 64-bit and the hold time between them is 32-bit; Decode below has to keep
// the same numbers and widths.
bool TimeSyncInfo::Encode(const TimeSyncInfo& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_echo_ts) && PutUInt(out, 2, record.uint32_hold_ms) &&
         PutUInt(out, 3, record.uint64_send_ts);
}

// The fields may arrive in any order, since each one is dispatched by its number.
bool TimeSyncInfo::Decode(TimeSyncInfo* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_echo_ts));
      case 2:
        return StepOf(GetU32(in, &record->uint32_hold_ms));
      case 3:
        return StepOf(GetU64(in, &record->uint64_send_ts));
      default:
        return Step::kUnlisted;
    }
  });
}

// One entry of the user list in the room entry response. The tiny id needs the 64-bit read; the
// other numbers are 32-bit.
bool UserAccount::Decode(UserAccount* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_tinyid));
      case 2:
        return StepOf(GetString(in, &record->str_userid, kScratch1024));
      case 3:
        return StepOf(GetU32(in, &record->uint32_param3));
      case 4:
        return StepOf(GetU32(in, &record->uint32_state));
      default:
        return Step::kUnlisted;
    }
  });
}

// Business info is left out when empty and the relay when its app id is 0, so a request without
// CDN relaying has no field 9 at all. The user id and group id are written even when empty.
bool ACC_C2S_Req_EnterRoom::Encode(const ACC_C2S_Req_EnterRoom& record, PbBuffer* out) {
  // Field 45 goes before field 12: the service expects this order.
  return PutString(out, 1, record.str_userid) && PutRecord(out, 2, record.msg_client_info) &&
         PutRecord(out, 3, record.msg_ability) && PutUInt(out, 4, record.uint32_v_mod) &&
         PutUInt(out, 5, record.uint32_share) &&
         (record.str_businfo.empty() || PutString(out, 6, record.str_businfo)) &&
         PutString(out, 7, record.str_groupid) && PutUInt(out, 8, record.uint32_use_rps) &&
         (record.msg_relay.uint32_appid == 0 || PutRecord(out, 9, record.msg_relay)) &&
         PutUInt(out, 11, record.uint32_enter_reason) &&
         PutUInt(out, 45, record.uint32_room_type) && PutUInt(out, 12, record.uint64_client_tick);
}

// Fills the record from the room entry response. There is no case for field 10, so it is reported
// as unlisted like any unknown number.
bool ACC_C2S_Rsp_EnterRoom::Decode(ACC_C2S_Rsp_EnterRoom* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_param1));
      case 2:
        return StepOf(GetU32(in, &record->uint32_roomnum));
      case 3:
        return StepOf(GetU32(in, &record->uint32_param3));
      case 4:
        return StepOf(GetU32(in, &record->uint32_locationid));
      case 5:
        return StepOf(GetU32(in, &record->uint32_param5));
      case 6:
        // Steps over a nested message without storing it. The case keeps the field among the known
        // ones instead of letting it fall to kUnlisted.
        return StepOf(SkipMessage(in));
      case 7:
        // In protobuf each element of a repeated message is a field of its own, so this case runs
        // once per user.
        return StepOf(GetRepeated(in, &record->rpt_msg_user_list));
      case 8:
        return StepOf(GetU32(in, &record->uint32_mcumix_enable));
      case 9:
        return StepOf(GetU32(in, &record->uint32_param9));
      case 11:
        return StepOf(GetRecord(in, &record->msg_time_sync));
      default:
        return Step::kUnlisted;
    }
  });
}

// Sends the complete ability record again, not just the part that changed, followed by the network
// type.
bool ACC_C2S_Req_ChangeAbility::Encode(const ACC_C2S_Req_ChangeAbility& record, PbBuffer* out) {
  return PutRecord(out, 1, record.msg_ability) && PutUInt(out, 2, record.uint32_net_type);
}

// The record parameter is unnamed because nothing is stored: success tells the caller only that
// the message could be read.
bool ACC_C2S_Rsp_ChangeAbility::Decode(ACC_C2S_Rsp_ChangeAbility* /*record*/, PbBuffer* in) {
  return ReadFields(in, [](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(SkipMessage(in)) : Step::kUnlisted;
  });
}

// A wrapper around a single number. Encode and Decode both use field 1 and must change together.
bool HeartBeatValue::Encode(const HeartBeatValue& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_value);
}

bool HeartBeatValue::Decode(HeartBeatValue* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(GetU32(in, &record->uint32_value)) : Step::kUnlisted;
  });
}

bool HeartBeatVideoEncode::Encode(const HeartBeatVideoEncode& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_codec_fps) && PutUInt(out, 2, record.uint32_bitrate) &&
         PutUInt(out, 3, record.uint32_enc_mode);
}

// The digits in the member names are not the field numbers: uint32_rate2 is field 1, uint32_rate3
// field 2 and uint32_rate4 field 3.
bool HeartBeatSendStat::Encode(const HeartBeatSendStat& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_rate2) && PutUInt(out, 2, record.uint32_rate3) &&
         PutUInt(out, 3, record.uint32_rate4);
}

// One entry per video stream in the heartbeat; the stream type in field 1 tells the entries apart.
bool HeartBeatVideo::Encode(const HeartBeatVideo& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_stream_type) && PutRecord(out, 2, record.msg_encode) &&
         PutRecord(out, 3, record.msg_resend);
}

bool HeartBeatAudioEncode::Encode(const HeartBeatAudioEncode& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_bitrate) && PutUInt(out, 2, record.uint32_param2);
}

// Unlike video, audio has no stream type and appears once per heartbeat.
bool HeartBeatAudio::Encode(const HeartBeatAudio& record, PbBuffer* out) {
  return PutRecord(out, 1, record.msg_encode) && PutRecord(out, 2, record.msg_send);
}

// The send bitrate is field 1 but the receive bitrate is field 5, after the packet counts, so the
// two must not be grouped when editing.
bool HeartBeatNetwork::Encode(const HeartBeatNetwork& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_send_bitrate) && PutUInt(out, 2, record.uint32_rtt) &&
         PutUInt(out, 3, record.uint32_down_recv_pkg) &&
         PutUInt(out, 4, record.uint32_down_expect_pkg) &&
         PutUInt(out, 5, record.uint32_recv_bitrate);
}

// Only the video list can vary in number. The five other records are written in every heartbeat,
// even when they hold nothing but defaults.
bool ACC_C2S_Req_HeartBeat::Encode(const ACC_C2S_Req_HeartBeat& record, PbBuffer* out) {
  return PutRepeated(out, 1, record.rpt_msg_video) && PutRecord(out, 2, record.msg_audio) &&
         PutRecord(out, 3, record.msg_network) && PutRecord(out, 4, record.msg_time_sync) &&
         PutRecord(out, 5, record.msg_cpu) && PutRecord(out, 6, record.msg_recv_rate);
}

// Video::Decode below uses the same numbers 1 to 5 for the same members, but through a separate
// switch, so a change here does not carry over.
bool HeartBeatAudioStat::Decode(HeartBeatAudioStat* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->expect));
      case 2:
        return StepOf(GetU32(in, &record->real));
      case 3:
        return StepOf(GetU32(in, &record->fec));
      case 4:
        return StepOf(GetU32(in, &record->arq));
      case 5:
        return StepOf(GetU32(in, &record->final_loss));
      default:
        return Step::kUnlisted;
    }
  });
}

// Adds the frame rate and the type to the five loss counters; the type arrives last, so it is not
// known while the counters are being read.
bool Video::Decode(Video* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->expect));
      case 2:
        return StepOf(GetU32(in, &record->real));
      case 3:
        return StepOf(GetU32(in, &record->fec));
      case 4:
        return StepOf(GetU32(in, &record->arq));
      case 5:
        return StepOf(GetU32(in, &record->final_loss));
      case 6:
        return StepOf(GetU32(in, &record->fps));
      case 7:
        return StepOf(GetU32(in, &record->type));
      default:
        return Step::kUnlisted;
    }
  });
}

// Fills the record from the heartbeat response, combining the echoed time sync, packet counts and
// per-stream statistics. A response may carry any subset of the fields.
bool ACC_C2S_Rsp_HeartBeat::Decode(ACC_C2S_Rsp_HeartBeat* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetString(in, &record->str_param1, kScratch1024));
      case 2:
        return StepOf(GetRecord(in, &record->msg_time_sync));
      case 3:
        return StepOf(GetU32(in, &record->uint32_expect_pkg));
      case 4:
        return StepOf(GetU32(in, &record->uint32_real_pkg));
      case 5:
        return StepOf(GetRecord(in, &record->msg_audio_stat));
      case 6:
        // Runs once per video entry in the response, while the audio statistics above are a single
        // record.
        return StepOf(GetRepeated(in, &record->rpt_msg_video_stat));
      case 7:
        // Here too the name misleads: msg_qos_value9 is field 7 and msg_qos_value10 is field 8.
        return StepOf(GetRecord(in, &record->msg_qos_value9));
      case 8:
        return StepOf(GetRecord(in, &record->msg_qos_value10));
      default:
        return Step::kUnlisted;
    }
  });
}

}  // namespace zomirel
