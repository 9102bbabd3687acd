/*
 * Writes and reads the protobuf wire bytes of the signalling heads and bodies from the service's
 * side: requests and push answers are decoded, replies and pushes encoded. Encoding runs through
 * Out, which appends tagged fields to a string, with nested messages built from the inside out.
 * Decoding runs through DecodeMessage, which walks the bytes with In and hands known fields to
 * FieldRule entries that store them straight into the target struct. The four body functions pick
 * the message by the struct's command member, so the caller sets it before the call; nothing in
 * the body bytes supplies it.
 */
#include "service/SignalMirrorCodec.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "service/StatusReportMirrorCodec.h"

namespace zomirel::test {
namespace {

// ---------------------------------------------------------------- writing

void AppendVarint(std::string& out, uint64_t value) {
  // The low seven bits go first, and a set high bit says that more follow: 300 becomes 0xAC 0x02.
  // Values below 0x80, zero included, skip the loop and take just the byte after it.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Nested messages are built in their own string and copied in with their
// length, unlike the client's in-place writer.
class Out {
 public:
  // Zero is written like other values, so a number passed to U is on the wire even at its default.
  // The returned reference allows chaining on a temporary Out, provided the chain ends in Take
  // within the same expression.
  Out& U(uint32_t field, uint64_t value) {
    Tag(field, 0);
    AppendVarint(bytes_, value);
    return *this;
  }
  // As a protobuf int32 goes out: sign-extended, ten bytes when negative.
  Out& I(uint32_t field, int32_t value) {
    return U(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  // Tag, byte count, then the raw bytes. The count and not a terminator bounds the text, so it may
  // hold zero bytes; an empty text still leaves its tag and a zero length.
  Out& S(uint32_t field, std::string_view text) {
    Tag(field, 2);
    AppendVarint(bytes_, text.size());
    bytes_.append(text);
    return *this;
  }
  // A nested message has the same wire form as text, so its finished bytes go through S. An empty
  // string makes an empty message that is still present: M(6, "") writes 0x32 0x00.
  Out& M(uint32_t field, const std::string& nested) { return S(field, nested); }
  // A repeated message is one tagged entry per element, in list order; an empty list writes
  // nothing at all.
  template <typename T, typename Encode>
  Out& Each(uint32_t field, const std::vector<T>& list, Encode encode) {
    for (const T& element : list) M(field, encode(element));
    return *this;
  }
  // Moves the bytes out, so an Out is finished after Take.
  std::string Take() { return std::move(bytes_); }

 private:
  void Tag(uint32_t field, uint32_t wire_type) {
    // The field number sits above three wire-type bits: field 1 as a varint is 0x08, field 100 as
    // a varint is 800, written 0xA0 0x06. Widening before the shift keeps the top bits of a large
    // field number.
    AppendVarint(bytes_, (uint64_t{field} << 3) | wire_type);
  }
  std::string bytes_;
};

// ---------------------------------------------------------------- reading

class In {
 public:
  // Holds a view and not a copy, so the bytes have to outlive the reader and the views that
  // Delimited hands out.
  explicit In(std::string_view bytes) : bytes_(bytes) {}
  bool AtEnd() const { return position_ >= bytes_.size(); }
  bool Varint(uint64_t* value) {
    uint64_t result = 0;
    // Ten groups of seven bits cover 64 bits; the tenth is shifted by 63, so just its lowest bit
    // survives. A tenth byte that still announces another ends in failure, with *value untouched.
    // 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
    for (int i = 0; i < 10; ++i) {
      if (AtEnd()) return false;
      const uint8_t byte = static_cast<uint8_t>(bytes_[position_++]);
      result |= uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;
  }
  bool Delimited(std::string_view* value) {
    uint64_t length = 0;
    // Varint has to run first: it moves position_ to the payload, from where the second test
    // measures. Comparing the length with the bytes left, instead of adding it to position_, keeps
    // a huge length from overflowing the sum.
    if (!Varint(&length) || length > bytes_.size() - position_) return false;
    *value = bytes_.substr(position_, length);
    position_ += length;
    return true;
  }
  bool Skip(size_t count) {
    if (count > bytes_.size() - position_) return false;
    position_ += count;
    return true;
  }

 private:
  std::string_view bytes_;
  // Never beyond bytes_.size(): Varint checks AtEnd before each byte, while Delimited and Skip
  // compare with the remainder first. The subtractions there rely on this, as an unsigned result
  // would wrap instead of going below zero.
  size_t position_ = 0;
};

// How the service reads one field: its wire type must be the expected one.
struct FieldRule {
  uint32_t field;
  uint32_t wire_type;  // 0 or 2
  // Gets the value in the argument that fits wire_type; the other one is 0 or an empty view.
  // Returning false fails the whole message. The rules built below hold raw pointers into the
  // target struct, so they must not outlive it.
  std::function<bool(uint64_t varint, std::string_view bytes)> take;
};

// Fields may come in whatever order, as they are matched by number. Empty input succeeds and
// changes nothing, and an absent field leaves its member as it was, so the result doesn't tell
// which fields were present. A scalar that comes twice keeps its last value. On false, members
// filled before the bad field stay filled, so the struct is then half written.
bool DecodeMessage(std::string_view bytes, const std::vector<FieldRule>& rules) {
  In in(bytes);
  while (!in.AtEnd()) {
    uint64_t tag = 0;
    // Field number 0 is not valid in protobuf. The upper bound makes sure that the cast below
    // drops nothing, since a 64-bit tag leaves up to 61 bits for the number.
    if (!in.Varint(&tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return false;
    const uint32_t field = static_cast<uint32_t>(tag >> 3);
    const uint32_t wire_type = static_cast<uint32_t>(tag & 7);
    const FieldRule* rule = nullptr;
    for (const FieldRule& r : rules) {
      if (r.field == field) rule = &r;
    }
    uint64_t varint = 0;
    std::string_view delimited;
    if (rule != nullptr) {
      // A known number with another wire type is an error; it is not skipped like an unknown
      // field.
      if (wire_type != rule->wire_type) return false;
      const bool read = wire_type == 0 ? in.Varint(&varint) : in.Delimited(&delimited);
      if (!read || !rule->take(varint, delimited)) return false;
      // The value has been consumed, so the skipping below must not run for it.
      continue;
    }
    // A field without a rule is stepped over by the size its wire type implies, so a sender may
    // add fields without breaking the decode. Types 3, 4, 6 and 7 are not skipped and fail the
    // message.
    switch (wire_type) {
      case 0:
        if (!in.Varint(&varint)) return false;
        break;
      case 1:
        if (!in.Skip(8)) return false;
        break;
      case 2:
        if (!in.Delimited(&delimited)) return false;
        break;
      case 5:
        if (!in.Skip(4)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Keeps the low 32 bits of a wider varint: 0x100000005 is stored as 5, without an error.
FieldRule U32(uint32_t field, uint32_t* member) {
  return {field, 0, [member](uint64_t v, std::string_view) {
            *member = static_cast<uint32_t>(v);
            return true;
          }};
}
FieldRule U64(uint32_t field, uint64_t* member) {
  return {field, 0, [member](uint64_t v, std::string_view) {
            *member = v;
            return true;
          }};
}
// Truncates as well, so 257 is stored as 1.
FieldRule U8(uint32_t field, uint8_t* member) {
  return {field, 0, [member](uint64_t v, std::string_view) {
            *member = static_cast<uint8_t>(v);
            return true;
          }};
}
// Stricter than the other number rules: 0 and 1 pass, while a 2 makes the whole message fail.
FieldRule Flag(uint32_t field, bool* member) {
  return {field, 0, [member](uint64_t v, std::string_view) {
            *member = v != 0;
            return v <= 1;
          }};
}
// Undoes the sign extension of Out::I: -1 arrives as 64 set bits, the low 32 are 0xFFFFFFFF, and
// the signed cast gives -1 back.
FieldRule I32(uint32_t field, int32_t* member) {
  return {field, 0, [member](uint64_t v, std::string_view) {
            *member = static_cast<int32_t>(static_cast<uint32_t>(v));
            return true;
          }};
}
// Copies the bytes, since v points into the input buffer. A later occurrence replaces the text and
// does not append to it.
FieldRule Str(uint32_t field, std::string* member) {
  return {field, 2, [member](uint64_t, std::string_view v) {
            member->assign(v);
            return true;
          }};
}
// For messages that carry nothing: the field may be absent, but when present its length has to be
// zero.
FieldRule Empty(uint32_t field) {
  return {field, 2, [](uint64_t, std::string_view v) { return v.empty(); }};
}
// Decodes in place, so a field that comes twice is merged: the second occurrence overwrites the
// scalars it names and extends the lists. A false from the inner decoder travels up through take
// and fails the enclosing messages too.
template <typename T>
FieldRule Sub(uint32_t field, T* member, bool (*decode)(std::string_view, T*)) {
  return {field, 2, [member, decode](uint64_t, std::string_view v) { return decode(v, member); }};
}
// Each occurrence is decoded into its own element, which joins the list only when it decodes in
// full. Elements are added to what the vector already holds, so a struct reused for a second
// decode would keep the old ones.
template <typename T>
FieldRule List(uint32_t field, std::vector<T>* list, bool (*decode)(std::string_view, T*)) {
  return {field, 2, [list, decode](uint64_t, std::string_view v) {
            T element;
            if (!decode(v, &element)) return false;
            list->push_back(std::move(element));
            return true;
          }};
}

// ------------------------------------------------ heads the client writes

bool DecReqHead(std::string_view b, ReqHead* h) {
  return DecodeMessage(
      b, {U32(1, &h->uint32_seq), U32(2, &h->uint32_cmd), U64(3, &h->uint64_tinyid),
          U32(4, &h->uint32_roomid), U32(5, &h->uint32_roomnum), U32(6, &h->uint32_locationid),
          Str(7, &h->bytes_signature), Str(8, &h->bytes_token)});
}

// The numbers differ from those of ReqHead: this head has no room id entry, so 4 is uint32_roomnum
// here and uint32_roomid there.
bool DecPushRspHead(std::string_view b, PushRspHead* h) {
  return DecodeMessage(
      b, {U32(1, &h->uint32_seq), U32(2, &h->uint32_cmd), U64(3, &h->uint64_tinyid),
          U32(4, &h->uint32_roomnum), U32(5, &h->uint32_locationid), Str(6, &h->bytes_param6)});
}

// This head travels both ways and EncMsgHead writes the same numbers, so a change to one needs the
// same change in the other.
bool DecMsgHead(std::string_view b, MsgHead* h) {
  return DecodeMessage(
      b, {U32(1, &h->uint32_cmdid), U32(2, &h->uint32_seq), U32(3, &h->uint32_cmd),
          U64(4, &h->uint64_tinyid), U32(5, &h->uint32_roomid), U32(6, &h->uint32_roomnum),
          U32(7, &h->uint32_locationid), Str(8, &h->bytes_text), U8(9, &h->uint8_reliable),
          U8(10, &h->uint8_ordered), U32(11, &h->uint32_msgseq), I32(100, &h->int32_result),
          Str(101, &h->bytes_result_msg)});
}

// ----------------------------------------------- heads the service writes

std::string EncRspHead(const RspHead& h) {
  return Out()
      .U(1, h.uint32_seq)
      .U(2, h.uint32_cmd)
      .U(3, h.uint64_tinyid)
      .I(4, h.int32_result)
      .S(5, h.bytes_msg)
      .U(6, h.uint32_client_ip)
      .U(7, h.uint32_client_port)
      .Take();
}

// Unlike PushRspHead, the head of the answer, this one carries a room id in field 4, which moves
// the room number to 5.
std::string EncPushHead(const PushHead& h) {
  return Out()
      .U(1, h.uint32_seq)
      .U(2, h.uint32_cmd)
      .U(3, h.uint64_tinyid)
      .U(4, h.uint32_roomid)
      .U(5, h.uint32_roomnum)
      .U(6, h.uint32_locationid)
      .Take();
}

std::string EncMsgHead(const MsgHead& h) {
  Out out;
  out.U(1, h.uint32_cmdid)
      .U(2, h.uint32_seq)
      .U(3, h.uint32_cmd)
      .U(4, h.uint64_tinyid)
      .U(5, h.uint32_roomid)
      .U(6, h.uint32_roomnum)
      .U(7, h.uint32_locationid)
      .S(8, h.bytes_text)
      .U(9, h.uint8_reliable)
      .U(10, h.uint8_ordered)
      .U(11, h.uint32_msgseq)
      .I(100, h.int32_result);
  // Left out when empty, unlike bytes_text, which goes out even with zero length. The number 101
  // is therefore on the wire only when there is a message.
  if (!h.bytes_result_msg.empty()) out.S(101, h.bytes_result_msg);
  return out.Take();
}

// --------------------------------------------- request bodies, by Part

bool DecRelayParam(std::string_view b, RelayParam* r) {
  return DecodeMessage(b,
                       {U32(1, &r->uint32_appid), U32(2, &r->uint32_bizid), Str(3, &r->str_cdn_url),
                        Str(4, &r->str_stream_name), U64(5, &r->uint64_client_tick)});
}

bool DecClientInfo(std::string_view b, ClientInfo* r) {
  return DecodeMessage(
      b, {U32(1, &r->uint32_terminal_type), U32(2, &r->uint32_sdk_version),
          U32(3, &r->uint32_param3), U32(4, &r->uint32_param4), Str(5, &r->str_device_name),
          Str(6, &r->str_os_version), U32(7, &r->uint32_param7)});
}

bool DecALimit(std::string_view b, ALimit* r) {
  return DecodeMessage(b, {U32(1, &r->codec), U32(2, &r->sample), U32(3, &r->interval),
                           U32(4, &r->bits), U32(5, &r->channel), U32(6, &r->inbandfec)});
}

bool DecVLimit(std::string_view b, VLimit* r) {
  return DecodeMessage(b, {U32(1, &r->rps), U32(2, &r->enc), U32(3, &r->supportAdjustRes)});
}

bool DecSpeciV(std::string_view b, SpeciV* r) {
  return DecodeMessage(b, {U32(1, &r->type), U32(2, &r->bits), U32(3, &r->fps), U32(4, &r->w),
                           U32(5, &r->h), U32(6, &r->minBits)});
}

bool DecSpeciA(std::string_view b, SpeciA* r) {
  return DecodeMessage(b, {U32(1, &r->codec), U32(2, &r->sample), U32(3, &r->interval),
                           U32(4, &r->bits), U32(5, &r->channel)});
}

// A repeated field 1 adds entries to rpt_msg_speciv, whereas a repeated field 2 merges into the
// single msg_specia.
bool DecSpeci(std::string_view b, Speci* r) {
  return DecodeMessage(b,
                       {List(1, &r->rpt_msg_speciv, DecSpeciV), Sub(2, &r->msg_specia, DecSpeciA),
                        U32(3, &r->scene), U32(4, &r->qos_type)});
}

// Read both on entering a room and in DecChangeAbility, so the two requests must agree on this
// layout.
bool DecAbility(std::string_view b, Ability* r) {
  return DecodeMessage(b, {List(1, &r->rpt_msg_alimit, DecALimit),
                           Sub(2, &r->msg_vlimit, DecVLimit), Sub(3, &r->msg_speci, DecSpeci)});
}

// Has the same three numbers as EncTimeSync. The message comes in as field 4 of the heart beat and
// goes back as field 2 of its reply.
bool DecTimeSync(std::string_view b, TimeSyncInfo* r) {
  return DecodeMessage(
      b, {U64(1, &r->uint64_echo_ts), U32(2, &r->uint32_hold_ms), U64(3, &r->uint64_send_ts)});
}

// The order of the rules has no effect, so 45 may stand between 11 and 12. Number 10 has no rule
// and would be skipped.
bool DecEnterRoom(std::string_view b, ACC_C2S_Req_EnterRoom* r) {
  return DecodeMessage(
      b, {Str(1, &r->str_userid), Sub(2, &r->msg_client_info, DecClientInfo),
          Sub(3, &r->msg_ability, DecAbility), U32(4, &r->uint32_v_mod), U32(5, &r->uint32_share),
          Str(6, &r->str_businfo), Str(7, &r->str_groupid), U32(8, &r->uint32_use_rps),
          Sub(9, &r->msg_relay, DecRelayParam), U32(11, &r->uint32_enter_reason),
          U32(45, &r->uint32_room_type), U64(12, &r->uint64_client_tick)});
}

bool DecChangeAbility(std::string_view b, ACC_C2S_Req_ChangeAbility* r) {
  return DecodeMessage(b, {Sub(1, &r->msg_ability, DecAbility), U32(2, &r->uint32_net_type)});
}

// A wrapper around one number, read for both msg_cpu and msg_recv_rate.
bool DecHbValue(std::string_view b, HeartBeatValue* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_value)});
}

bool DecHbVideoEncode(std::string_view b, HeartBeatVideoEncode* r) {
  return DecodeMessage(
      b, {U32(1, &r->uint32_codec_fps), U32(2, &r->uint32_bitrate), U32(3, &r->uint32_enc_mode)});
}

// Shared by the video entries, as field 3, and the audio part, as field 2.
bool DecHbSendStat(std::string_view b, HeartBeatSendStat* r) {
  return DecodeMessage(
      b, {U32(1, &r->uint32_rate2), U32(2, &r->uint32_rate3), U32(3, &r->uint32_rate4)});
}

bool DecHbVideo(std::string_view b, HeartBeatVideo* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_stream_type), Sub(2, &r->msg_encode, DecHbVideoEncode),
                           Sub(3, &r->msg_resend, DecHbSendStat)});
}

bool DecHbAudioEncode(std::string_view b, HeartBeatAudioEncode* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_bitrate), U32(2, &r->uint32_param2)});
}

bool DecHbAudio(std::string_view b, HeartBeatAudio* r) {
  return DecodeMessage(
      b, {Sub(1, &r->msg_encode, DecHbAudioEncode), Sub(2, &r->msg_send, DecHbSendStat)});
}

bool DecHbNetwork(std::string_view b, HeartBeatNetwork* r) {
  return DecodeMessage(
      b, {U32(1, &r->uint32_send_bitrate), U32(2, &r->uint32_rtt), U32(3, &r->uint32_down_recv_pkg),
          U32(4, &r->uint32_down_expect_pkg), U32(5, &r->uint32_recv_bitrate)});
}

// Several fields numbered 1 give one HeartBeatVideo each, in the order they arrive; the other five
// numbers fill a single struct each.
bool DecHeartBeat(std::string_view b, ACC_C2S_Req_HeartBeat* r) {
  return DecodeMessage(
      b, {List(1, &r->rpt_msg_video, DecHbVideo), Sub(2, &r->msg_audio, DecHbAudio),
          Sub(3, &r->msg_network, DecHbNetwork), Sub(4, &r->msg_time_sync, DecTimeSync),
          Sub(5, &r->msg_cpu, DecHbValue), Sub(6, &r->msg_recv_rate, DecHbValue)});
}

bool DecVideoSeat(std::string_view b, ACC_C2S_Req_VideoSeat* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_type)});
}

bool DecVideoReqItem(std::string_view b, VideoReqItem* r) {
  return DecodeMessage(
      b, {U64(1, &r->uint64_tinyid), U32(2, &r->uint32_param2), U32(3, &r->uint32_param3)});
}

// uint32_req_assist is a bool despite its name, and Flag makes a value above 1 refuse the request.
bool DecVideoData(std::string_view b, ACC_C2S_Req_VideoData* r) {
  return DecodeMessage(
      b, {Flag(1, &r->uint32_req_assist), List(2, &r->rpt_msg_video_req, DecVideoReqItem)});
}

bool DecStreamKey(std::string_view b, StreamKey* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_tinyid), U32(2, &r->uint32_stream_type)});
}

bool DecRpsAck(std::string_view b, RpsAck* r) {
  return DecodeMessage(
      b, {U64(1, &r->uint64_tinyid), U32(2, &r->uint32_stream_type), U32(3, &r->uint32_gop_index),
          U32(4, &r->uint32_frame_index), U32(5, &r->uint32_count),
          FieldRule{6, 2, [r](uint64_t, std::string_view v) {
                 // The service takes exactly two bytes, high byte first.
                 if (v.size() != 2) return false;
                 // The casts to uint8_t come first because char may be signed, and a byte such as
                 // 0x80 would otherwise spread its sign bit. The bytes 0x12 0x34 give 0x1234, in
                 // the order EncRpsAck writes them.
                 r->bytes_mask = static_cast<uint16_t>((static_cast<uint8_t>(v[0]) << 8) |
                                                       static_cast<uint8_t>(v[1]));
                 return true;
               }}});
}

// uint32_type does not decide which list is read: stream keys and acks are both taken whenever
// they are present.
bool DecIFrame(std::string_view b, ACC_C2S_Req_IFrame* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_type), List(2, &r->rpt_msg_iframe, DecStreamKey),
                           List(3, &r->rpt_msg_rps_ack, DecRpsAck)});
}

bool DecQuitRoom(std::string_view b, ACC_C2S_Req_QuitRoom* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_reason)});
}

bool DecArqReq(std::string_view b, ArqReq* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_tinyid), U32(2, &r->uint32_stream_type),
                           FieldRule{3, 0, [r](uint64_t v, std::string_view) {
                                  // A bare repeated number: each varint in field 3 adds one entry.
                                  // The packed form, with the numbers together in one delimited
                                  // field, has wire type 2 and is refused by the check in
                                  // DecodeMessage.
                                  r->rpt_uint32_seq.push_back(static_cast<uint32_t>(v));
                                  return true;
                                }}});
}

bool DecArq(std::string_view b, ACC_C2S_Req_ARQ* r) {
  return DecodeMessage(b, {List(1, &r->rpt_msg_arq, DecArqReq)});
}

bool DecVideoReceive(std::string_view b, VideoReceive* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_tinyid), Str(2, &r->str_userid),
                           U32(3, &r->uint32_param3), U32(4, &r->uint32_recv_flags)});
}

bool DecSetVideoReceive(std::string_view b, ACC_C2S_Req_SetVideoReceive* r) {
  return DecodeMessage(b, {List(1, &r->rpt_msg_video_receive, DecVideoReceive)});
}

bool DecConnectOtherRoom(std::string_view b, ACC_C2S_Req_ConnectOtherRoom* r) {
  return DecodeMessage(b, {Str(1, &r->str_roomid), Str(2, &r->str_userid), Str(3, &r->str_sign)});
}

bool DecCustomJson(std::string_view b, ACC_C2S_Req_Send_Custom_JsonCMD* r) {
  return DecodeMessage(b, {Str(1, &r->str_json)});
}

bool DecChangeRole(std::string_view b, ACC_C2S_Req_ChangeRole* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_role)});
}

bool DecStartCdn(std::string_view b, ACC_C2S_Req_Start_Publish_CDN* r) {
  return DecodeMessage(b, {Sub(1, &r->msg_relay, DecRelayParam)});
}

bool DecStopCdn(std::string_view b, ACC_C2S_Req_Stop_Publish_CDN* r) {
  return DecodeMessage(b, {Sub(1, &r->msg_relay, DecRelayParam)});
}

bool DecMixOutput(std::string_view b, Wn_McuMixOutputStream* r) {
  return DecodeMessage(
      b, {Str(1, &r->output_stream_id), U32(2, &r->output_stream_type),
          U32(3, &r->output_stream_width), U32(4, &r->output_stream_height),
          U32(5, &r->output_stream_framerate), U32(6, &r->output_stream_bitrate_kbps),
          U32(7, &r->output_stream_gop), U32(8, &r->output_stream_background_color),
          U32(14, &r->uint32_param14), Str(9, &r->output_stream_background_image),
          U32(10, &r->output_stream_audio_samplerate),
          U32(11, &r->output_stream_audio_bitrate_kbps), U32(12, &r->output_stream_audio_channels),
          Str(13, &r->output_stream_extra_info), U32(15, &r->uint32_param15)});
}

// input_type is read with I32, so a negative value from the client keeps its sign.
bool DecMixInput(std::string_view b, Wn_McuMixInputStream* r) {
  return DecodeMessage(b,
                       {Str(1, &r->str_roomid), Str(2, &r->str_userid), U32(3, &r->stream_type),
                        U32(4, &r->image_width), U32(5, &r->image_height), U32(6, &r->location_x),
                        U32(7, &r->location_y), U32(8, &r->image_zorder), I32(9, &r->input_type)});
}

// The output is a single message, while the inputs form a list that keeps the order of the wire.
bool DecStartMix(std::string_view b, Wn_StartMcuMixReq* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_request_time), Str(2, &r->output_session_id),
                           Sub(3, &r->msg_output_stream, DecMixOutput),
                           List(4, &r->rpt_msg_input_stream, DecMixInput)});
}

// uint64_session_id is read as text, whatever its name says, so a varint in field 2 makes the
// request fail.
bool DecStopMix(std::string_view b, Wn_StopMcuMixReq* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_request_time), Str(2, &r->uint64_session_id),
                           U32(3, &r->output_stream_type)});
}

bool DecStartPublishing(std::string_view b, Wn_StartPublishingReq* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_request_time), Str(2, &r->str_session_id),
                           Str(3, &r->str_stream_id), U32(4, &r->stream_type)});
}

bool DecStopPublishing(std::string_view b, Wn_StopPublishingReq* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_request_time), Str(2, &r->str_session_id)});
}

bool DecVideoFullList(std::string_view b, ACC_C2S_Req_VideoFullList* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_seq)});
}

bool DecCustomMsg(std::string_view b, ACC_C2S_Req_Custom_Cmd_Message* r) {
  return DecodeMessage(b, {Str(1, &r->str_data)});
}

// ------------------------------------------------ push answers, by Part

bool DecIFramePushRsp(std::string_view b, ACC_S2C_Rsp_IFrame_Push* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_type)});
}

bool DecArqSeq(std::string_view b, ArqSeq* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_seq), U32(2, &r->uint32_status)});
}

// EncArqRsp writes the same layout: the service sends this message in reply 0x2010 and reads it in
// push answer 0x2107.
bool DecArqRsp(std::string_view b, ArqRsp* r) {
  return DecodeMessage(b, {U64(1, &r->uint64_tinyid), U32(2, &r->uint32_stream_type),
                           List(3, &r->rpt_msg_seq, DecArqSeq)});
}

bool DecArqPushRsp(std::string_view b, ACC_S2C_Rsp_ARQ_Push* r) {
  return DecodeMessage(b, {List(1, &r->rpt_msg_arq, DecArqRsp)});
}

bool DecSubPacketRsp(std::string_view b, ACC_S2C_Rsp_SubPacket_Push* r) {
  return DecodeMessage(b, {U32(1, &r->uint32_gid), U32(2, &r->uint32_pindex)});
}

bool DecCustomMsgPushRsp(std::string_view b, ACC_S2C_Rsp_Custom_Cmd_Message* r) {
  return DecodeMessage(
      b, {U64(1, &r->uint64_tinyid), U32(2, &r->uint32_cmdid), U32(3, &r->uint32_msgseq)});
}

// -------------------------------------------------- replies and pushes

std::string EncTimeSync(const TimeSyncInfo& r) {
  return Out().U(1, r.uint64_echo_ts).U(2, r.uint32_hold_ms).U(3, r.uint64_send_ts).Take();
}

// Serves the enter-room reply and the 0x2102 push alike, so both user lists share one layout.
std::string EncUserAccount(const UserAccount& r) {
  return Out()
      .U(1, r.uint64_tinyid)
      .S(2, r.str_userid)
      .U(3, r.uint32_param3)
      .U(4, r.uint32_state)
      .Take();
}

// Field 6 goes out as an empty message, and number 10 is not written. Users follow one by one in
// field 7, which is missing when the list is empty.
std::string EncEnterRoomRsp(const ACC_C2S_Rsp_EnterRoom& r) {
  return Out()
      .U(1, r.uint32_param1)
      .U(2, r.uint32_roomnum)
      .U(3, r.uint32_param3)
      .U(4, r.uint32_locationid)
      .U(5, r.uint32_param5)
      .M(6, "")
      .Each(7, r.rpt_msg_user_list, EncUserAccount)
      .U(8, r.uint32_mcumix_enable)
      .U(9, r.uint32_param9)
      .M(11, EncTimeSync(r.msg_time_sync))
      .Take();
}

std::string EncHbValue(const HeartBeatValue& r) { return Out().U(1, r.uint32_value).Take(); }

std::string EncAudioStat(const HeartBeatAudioStat& r) {
  return Out().U(1, r.expect).U(2, r.real).U(3, r.fec).U(4, r.arq).U(5, r.final_loss).Take();
}

std::string EncVideoStat(const Video& r) {
  return Out()
      .U(1, r.expect)
      .U(2, r.real)
      .U(3, r.fec)
      .U(4, r.arq)
      .U(5, r.final_loss)
      .U(6, r.fps)
      .U(7, r.type)
      .Take();
}

// The nested statistics are written even if their numbers are zero, because Out drops no defaults.
// Only field 6 can be missing, when rpt_msg_video_stat is empty.
std::string EncHeartBeatRsp(const ACC_C2S_Rsp_HeartBeat& r) {
  return Out()
      .S(1, r.str_param1)
      .M(2, EncTimeSync(r.msg_time_sync))
      .U(3, r.uint32_expect_pkg)
      .U(4, r.uint32_real_pkg)
      .M(5, EncAudioStat(r.msg_audio_stat))
      .Each(6, r.rpt_msg_video_stat, EncVideoStat)
      .M(7, EncHbValue(r.msg_qos_value9))
      .M(8, EncHbValue(r.msg_qos_value10))
      .Take();
}

std::string EncArqSeq(const ArqSeq& r) {
  return Out().U(1, r.uint32_seq).U(2, r.uint32_status).Take();
}

std::string EncArqRsp(const ArqRsp& r) {
  return Out()
      .U(1, r.uint64_tinyid)
      .U(2, r.uint32_stream_type)
      .Each(3, r.rpt_msg_seq, EncArqSeq)
      .Take();
}

// Shared by the full list reply 0x210D, one per user, and the 0x2108 push, which carries a single
// one.
std::string EncSyncUserState(const SyncUserState& r) {
  return Out()
      .U(1, r.uint64_tinyid)
      .U(2, r.exit_reason)
      .S(3, r.str_userid)
      .U(4, r.uint32_role)
      .U(5, r.uint32_action)
      .Take();
}

std::string EncVideoFullListRsp(const ACC_C2S_Rsp_VideoFullList& r) {
  return Out()
      .U(1, r.uint32_seq)
      .U(2, r.uint32_param2)
      .Each(3, r.rpt_msg_user_state, EncSyncUserState)
      .Take();
}

std::string EncQosAudio(const QosPushAudio& r) {
  return Out()
      .U(1, r.uint32_param1)
      .U(2, r.uint32_bitrate)
      .U(3, r.uint32_frame_len)
      .U(4, r.uint32_fec)
      .U(5, r.uint32_param5)
      .U(6, r.uint32_arq_max_bitrate)
      .Take();
}

// uint32_arq_max_bitrate is field 5 here but field 6 in EncQosAudio, so the two layouts are not
// interchangeable.
std::string EncQosVideo(const QosPushVideo& r) {
  return Out()
      .U(1, r.uint32_stream_type)
      .U(2, r.uint32_bitrate)
      .U(3, r.uint32_fps)
      .U(4, r.uint32_fec)
      .U(5, r.uint32_arq_max_bitrate)
      .U(6, r.uint32_rps)
      .U(7, r.uint32_width)
      .U(8, r.uint32_height)
      .U(9, r.uint32_rps_nearest_mode)
      .Take();
}

std::string EncStreamKey(const StreamKey& r) {
  return Out().U(1, r.uint64_tinyid).U(2, r.uint32_stream_type).Take();
}

std::string EncRpsAck(const RpsAck& r) {
  // Split by hand, high byte first, so the result doesn't depend on the machine's byte order:
  // 0x1234 goes out as 0x12 0x34. The array has no terminator and may hold zero bytes, hence the
  // explicit length of 2 below.
  const char mask[2] = {static_cast<char>(r.bytes_mask >> 8),
                        static_cast<char>(r.bytes_mask & 0xFF)};
  return Out()
      .U(1, r.uint64_tinyid)
      .U(2, r.uint32_stream_type)
      .U(3, r.uint32_gop_index)
      .U(4, r.uint32_frame_index)
      .U(5, r.uint32_count)
      .S(6, std::string_view(mask, 2))
      .Take();
}

std::string EncArqReq(const ArqReq& r) {
  // A named Out, because the sequence numbers need a loop: Each writes nested messages, and these
  // are bare varints. For 7 and 8 the loop adds 0x18 0x07 0x18 0x08, the unpacked form that
  // DecArqReq reads.
  Out out;
  out.U(1, r.uint64_tinyid).U(2, r.uint32_stream_type);
  for (uint32_t seq : r.rpt_uint32_seq) out.U(3, seq);
  return out.Take();
}

}  // namespace

// The type picks the single head that is written: replies in field 3, pushes in 4 and custom
// messages in 6. Another type gives just field 1, without an error.
std::string MirrorEncodeHead(const ACCHead& head) {
  Out out;
  out.U(1, head.uint32_type);
  switch (head.uint32_type) {
    case ACCHead::kTypeReply:
      out.M(3, EncRspHead(head.rsp_head));
      break;
    case ACCHead::kTypePush:
      out.M(4, EncPushHead(head.push_head));
      break;
    case ACCHead::kTypeCustomMessage:
      out.M(6, EncMsgHead(head.msg_head));
      break;
    default:
      break;
  }
  return out.Take();
}

// Takes the client's heads from fields 2, 5 and 6. The type is stored but not compared with the
// head that arrived, so the caller has to check that the two agree. Fields 3 and 4, which
// MirrorEncodeHead writes, have no rule and are skipped.
bool MirrorDecodeHead(std::string_view bytes, ACCHead* head) {
  return DecodeMessage(
      bytes, {U32(1, &head->uint32_type), Sub(2, &head->req_head, DecReqHead),
              Sub(5, &head->push_rsp_head, DecPushRspHead), Sub(6, &head->msg_head, DecMsgHead)});
}

// A reply's command is its request's plus one, and both use the same body field: 0x2001 and 0x2002
// use 2, 0x200F and 0x2010 use 14. Field numbers can't be computed from commands, so a new
// exchange needs a case here and one in MirrorDecodeRequest.
std::string MirrorEncodeReply(const ACC_C2S_Rsp& body) {
  Out out;
  out.U(1, body.uint32_sdkappid);
  switch (body.command) {
    case 0x2002:
      out.M(2, EncEnterRoomRsp(body.msg_enter_room));
      break;
    case 0x2004:
      out.M(3, EncHeartBeatRsp(body.msg_heart_beat));
      break;
    case 0x2008:
      // The inner Out yields 0x0A 0x00, an empty field 1, so the whole body field is 0x2A 0x02
      // 0x0A 0x00.
      out.M(5, Out().M(1, "").Take());
      break;
    case 0x200C:
      out.M(7, Out().U(1, body.msg_iframe.uint32_param1).Take());
      break;
    case 0x2010:
      out.M(14, Out().Each(1, body.msg_arq.rpt_msg_arq, EncArqRsp).Take());
      break;
    case 0x2012:
      // The report's own layout belongs to the status report codec; its finished bytes are just
      // wrapped in field 16 here.
      out.M(16, MirrorEncodeStatusReportRes(body.msg_status_report));
      break;
    case 0x201C:
      out.M(23, Out().S(1, body.msg_send_custom_json_cmd.str_res).Take());
      break;
    case 0x210D:
      out.M(30, EncVideoFullListRsp(body.msg_video_full_list));
      break;
    case 0x2402:
      out.M(17, Out()
                    .U(1, body.msg_custom_cmd_msg.uint64_param1)
                    .U(2, body.msg_custom_cmd_msg.uint32_param2)
                    .U(3, body.msg_custom_cmd_msg.uint32_param3)
                    .Take());
      break;
    case 0x2006:
      // The replies from here on have no members, yet their empty body is written, so a reader
      // finds the field of the command present. Here that is 0x22 0x00.
      out.M(4, "");
      break;
    case 0x200A:
      out.M(6, "");
      break;
    case 0x200E:
      out.M(8, "");
      break;
    case 0x2014:
      out.M(18, "");
      break;
    case 0x2016:
      out.M(19, "");
      break;
    case 0x2018:
      out.M(21, "");
      break;
    case 0x201A:
      out.M(22, "");
      break;
    case 0x2022:
      out.M(28, "");
      break;
    case 0x2024:
      out.M(29, "");
      break;
    case 0x2026:
      out.M(32, "");
      break;
    case 0x2028:
      out.M(33, "");
      break;
    case 0x202A:
      out.M(34, "");
      break;
    case 0x202C:
      out.M(35, "");
      break;
    // An unlisted command yields a body with the app id alone, and the caller gets no sign of it.
    default:
      break;
  }
  return out.Take();
}

// Pushes pair with MirrorDecodePushAnswer as replies do with requests: 0x2100 and its answer
// 0x2101 both use field 9.
std::string MirrorEncodePush(const ACC_S2C_Req& body) {
  Out out;
  out.U(1, body.uint32_sdkappid);
  switch (body.command) {
    case 0x2100:
      // The audio part is written in every case, while video adds one field 2 per element and may
      // be missing.
      out.M(9, Out()
                   .M(1, EncQosAudio(body.msg_qos_push.msg_audio_qos))
                   .Each(2, body.msg_qos_push.rpt_msg_video_qos, EncQosVideo)
                   .Take());
      break;
    case 0x2102:
      out.M(10, Out().Each(1, body.msg_user_list_push.rpt_msg_user_list, EncUserAccount).Take());
      break;
    case 0x2104:
      out.M(11, Out()
                    .U(1, body.msg_iframe_push.uint32_type)
                    .Each(2, body.msg_iframe_push.rpt_msg_iframe, EncStreamKey)
                    .Each(3, body.msg_iframe_push.rpt_msg_rps_ack, EncRpsAck)
                    .Take());
      break;
    case 0x2106:
      out.M(15, Out().Each(1, body.msg_arq_push.rpt_msg_arq, EncArqReq).Take());
      break;
    case 0x2108:
      out.M(20, Out()
                    .M(1, EncSyncUserState(body.msg_inc_sync_user_status_push.msg_user_state))
                    .U(2, body.msg_inc_sync_user_status_push.uint32_seq)
                    .Take());
      break;
    case 0x210A:
      out.M(26, Out()
                    .U(1, body.msg_kick_out_push.uint32_code)
                    .S(2, body.msg_kick_out_push.str_reason)
                    .Take());
      break;
    case 0x2300:
      // bytes_data goes out unchanged whatever it holds, since S works by length.
      out.M(13, Out()
                    .U(1, body.msg_sub_packet_push.uint32_gid)
                    .U(2, body.msg_sub_packet_push.uint32_total)
                    .U(3, body.msg_sub_packet_push.uint32_pindex)
                    .S(4, body.msg_sub_packet_push.bytes_data)
                    .Take());
      break;
    case 0x2403:
      out.M(17, Out().S(1, body.msg_custom_cmd_msg_push.str_data).Take());
      break;
    default:
      break;
  }
  return out.Take();
}

// True means that the bytes were well formed, not that the command's body was there: a request
// with the app id alone decodes, and so does an unlisted command.
bool MirrorDecodeRequest(std::string_view bytes, ACC_C2S_Req* body) {
  // Starts with the field the requests share and gains at most one more rule, so the structs of
  // other commands stay untouched. A body field that belongs to another command is skipped like an
  // unknown one.
  std::vector<FieldRule> rules = {U32(1, &body->uint32_sdkappid)};
  ACC_C2S_Req& b = *body;
  switch (body->command) {
    case 0x2001:
      rules.push_back(Sub(2, &b.msg_enter_room, DecEnterRoom));
      break;
    case 0x2003:
      rules.push_back(Sub(3, &b.msg_heart_beat, DecHeartBeat));
      break;
    case 0x2005:
      rules.push_back(Sub(4, &b.msg_video_seat, DecVideoSeat));
      break;
    case 0x2007:
      rules.push_back(Sub(5, &b.msg_change_ability, DecChangeAbility));
      break;
    case 0x2009:
      rules.push_back(Sub(6, &b.msg_video_data, DecVideoData));
      break;
    case 0x200B:
      rules.push_back(Sub(7, &b.msg_iframe, DecIFrame));
      break;
    case 0x200D:
      rules.push_back(Sub(8, &b.msg_quit_room, DecQuitRoom));
      break;
    case 0x200F:
      rules.push_back(Sub(14, &b.msg_arq, DecArq));
      break;
    case 0x2011:
      // Sub accepts this decoder from the other codec because it has the same shape as those
      // above: a view in, a struct pointer to fill, false on failure.
      rules.push_back(Sub(16, &b.msg_status_report, MirrorDecodeStatusReport));
      break;
    case 0x2013:
      // Nothing is stored, but a field 18 with content fails the request.
      rules.push_back(Empty(18));
      break;
    case 0x2015:
      rules.push_back(Sub(19, &b.msg_set_video_receive, DecSetVideoReceive));
      break;
    case 0x2017:
      rules.push_back(Sub(21, &b.msg_connect_other_room, DecConnectOtherRoom));
      break;
    case 0x2019:
      rules.push_back(Empty(22));
      break;
    case 0x201B:
      rules.push_back(Sub(23, &b.msg_send_custom_json_cmd, DecCustomJson));
      break;
    case 0x201D:
      rules.push_back(Sub(24, &b.msg_change_role, DecChangeRole));
      break;
    case 0x2021:
      rules.push_back(Sub(28, &b.msg_start_publish_cdn, DecStartCdn));
      break;
    case 0x2023:
      rules.push_back(Sub(29, &b.msg_stop_publish_cdn, DecStopCdn));
      break;
    case 0x2025:
      rules.push_back(Sub(32, &b.msg_start_mcu_mix, DecStartMix));
      break;
    case 0x2027:
      rules.push_back(Sub(33, &b.msg_stop_mcu_mix, DecStopMix));
      break;
    case 0x2029:
      rules.push_back(Sub(34, &b.msg_start_publishing, DecStartPublishing));
      break;
    case 0x202B:
      rules.push_back(Sub(35, &b.msg_stop_publishing, DecStopPublishing));
      break;
    case 0x210C:
      rules.push_back(Sub(30, &b.msg_video_full_list, DecVideoFullList));
      break;
    case 0x2401:
      rules.push_back(Sub(17, &b.msg_custom_cmd_msg, DecCustomMsg));
      break;
    default:
      break;
  }
  return DecodeMessage(bytes, rules);
}

// Four of the answers are empty messages, checked to be so but leaving no trace in body; the other
// four fill a struct.
bool MirrorDecodePushAnswer(std::string_view bytes, ACC_S2C_Rsp* body) {
  std::vector<FieldRule> rules = {U32(1, &body->uint32_sdkappid)};
  ACC_S2C_Rsp& b = *body;
  switch (body->command) {
    case 0x2101:
      rules.push_back(Empty(9));
      break;
    case 0x2103:
      rules.push_back(Empty(10));
      break;
    case 0x2105:
      rules.push_back(Sub(11, &b.msg_iframe_push, DecIFramePushRsp));
      break;
    case 0x2107:
      rules.push_back(Sub(15, &b.msg_arq_push, DecArqPushRsp));
      break;
    case 0x2109:
      rules.push_back(Empty(20));
      break;
    case 0x210B:
      rules.push_back(Empty(26));
      break;
    case 0x2301:
      rules.push_back(Sub(13, &b.msg_sub_packet_push, DecSubPacketRsp));
      break;
    case 0x2404:
      rules.push_back(Sub(17, &b.msg_custom_cmd_msg_push, DecCustomMsgPushRsp));
      break;
    // For an unlisted command the app id is still read and the rest stepped over, though it has to
    // be well formed.
    default:
      break;
  }
  return DecodeMessage(bytes, rules);
}

}  // namespace zomirel::test
