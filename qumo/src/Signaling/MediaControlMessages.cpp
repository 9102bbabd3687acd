/*
 * Translates media-control records to and from protobuf fields. Encoders write in ascending field
 * number and stop at the first write that fails, returning false. Decoders give ReadFields a
 * callback that receives a field number, stores the value in the record and reports a Step;
 * numbers the record does not know come back as kUnlisted with the buffer untouched. Messages the
 * client sends have only Encode and those it receives only Decode, while records nested in both
 * directions have the two, and their field numbers must agree. Decoders do not clear the record
 * first, so absent fields keep what it held before.
 */
#include "qumo/src/Signaling/MediaControlMessages.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

namespace {

// Works for a record with a type and the two lists under these names. The numbers mirror
// ACC_C2S_Req_IFrame::Encode, so a change to one side has to be made to the other. Both lists are
// read whatever the type says, and fields may come in any order.
template <typename T>
bool DecodeIFrameFields(T* record, PbBuffer* in) {
  // The lambda holds the record pointer by value, and its own parameter named in hides the outer
  // one, so each case reads from the buffer ReadFields hands over.
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_type));
      case 2:
        return StepOf(GetRepeated(in, &record->rpt_msg_iframe));
      case 3:
        return StepOf(GetRepeated(in, &record->rpt_msg_rps_ack));
      default:
        return Step::kUnlisted;
    }
  });
}

// Shared by the ARQ reply and the ARQ push. Their lists hold different element types, ArqRsp and
// ArqReq, and the vector's type alone decides which one is read.
template <typename T>
bool DecodeArqList(T* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(GetRepeated(in, &record->rpt_msg_arq)) : Step::kUnlisted;
  });
}

}  // namespace

bool ACC_C2S_Req_VideoSeat::Encode(const ACC_C2S_Req_VideoSeat& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_type);
}

bool VideoReqItem::Encode(const VideoReqItem& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_tinyid) && PutUInt(out, 2, record.uint32_param2) &&
         PutUInt(out, 3, record.uint32_param3);
}

bool ACC_C2S_Req_VideoData::Encode(const ACC_C2S_Req_VideoData& record, PbBuffer* out) {
  // The flag is a bool in memory, so it is turned into an explicit 1 or 0 for the varint.
  return PutUInt(out, 1, record.uint32_req_assist ? 1 : 0) &&
         PutRepeated(out, 2, record.rpt_msg_video_req);
}

bool StreamKey::Encode(const StreamKey& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_tinyid) && PutUInt(out, 2, record.uint32_stream_type);
}

bool StreamKey::Decode(StreamKey* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_tinyid));
      case 2:
        return StepOf(GetU32(in, &record->uint32_stream_type));
      default:
        return Step::kUnlisted;
    }
  });
}

bool RpsAck::Encode(const RpsAck& record, PbBuffer* out) {
  // Split by hand so the byte order does not depend on the host: 0x1234 becomes 0x12, 0x34. Both
  // bytes go out even for a mask of 0, which keeps the field at the two bytes that Decode needs.
  const uint8_t mask[2] = {static_cast<uint8_t>(record.bytes_mask >> 8),
                           static_cast<uint8_t>(record.bytes_mask & 0xFF)};
  return PutUInt(out, 1, record.uint64_tinyid) && PutUInt(out, 2, record.uint32_stream_type) &&
         PutUInt(out, 3, record.uint32_gop_index) && PutUInt(out, 4, record.uint32_frame_index) &&
         PutUInt(out, 5, record.uint32_count) &&
         PbEncoder_WriteBytesField(out, 6, mask, sizeof(mask));
}

bool RpsAck::Decode(RpsAck* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_tinyid));
      case 2:
        return StepOf(GetU32(in, &record->uint32_stream_type));
      case 3:
        return StepOf(GetU32(in, &record->uint32_gop_index));
      case 4:
        return StepOf(GetU32(in, &record->uint32_frame_index));
      case 5:
        return StepOf(GetU32(in, &record->uint32_count));
      case 6: {
        std::string mask;
        // Only a failed read ends the decode. A mask that is merely too short leaves bytes_mask as
        // it was.
        if (!GetString(in, &mask, kScratch1024)) return Step::kFailed;
        // Bytes past the first two are ignored; fewer than two carry no mask.
        if (mask.size() >= 2) {
          // The casts to uint8_t matter where char is signed. For the bytes 0x12, 0x80 the second
          // would otherwise widen to 0xFFFFFF80 and the result would be 0xFF80, not 0x1280.
          record->bytes_mask = static_cast<uint16_t>((static_cast<uint8_t>(mask[0]) << 8) |
                                                     static_cast<uint8_t>(mask[1]));
        }
        // The field's bytes have been consumed whether or not the mask was used, so it counts as
        // read.
        return Step::kRead;
      }
      default:
        return Step::kUnlisted;
    }
  });
}

// Writes the type and both lists as they stand. Nothing here ties the type to the list that is
// filled; that is up to the caller.
bool ACC_C2S_Req_IFrame::Encode(const ACC_C2S_Req_IFrame& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_type) && PutRepeated(out, 2, record.rpt_msg_iframe) &&
         PutRepeated(out, 3, record.rpt_msg_rps_ack);
}

bool ACC_C2S_Rsp_IFrame::Decode(ACC_C2S_Rsp_IFrame* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(GetU32(in, &record->uint32_param1)) : Step::kUnlisted;
  });
}

bool ACC_S2C_Req_IFrame_Push::Decode(ACC_S2C_Req_IFrame_Push* record, PbBuffer* in) {
  // The work is in the template above; this only fixes the record type.
  return DecodeIFrameFields(record, in);
}

bool ACC_S2C_Rsp_IFrame_Push::Encode(const ACC_S2C_Rsp_IFrame_Push& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_type);
}

bool ArqReq::Encode(const ArqReq& record, PbBuffer* out) {
  if (!(PutUInt(out, 1, record.uint64_tinyid) && PutUInt(out, 2, record.uint32_stream_type))) {
    return false;
  }
  // Each number gets its own tag, so 5 and 6 go out as the bytes 18 05 18 06. An empty list writes
  // nothing for field 3.
  for (uint32_t seq : record.rpt_uint32_seq) {
    if (!PutUInt(out, 3, seq)) return false;
  }
  return true;
}

bool ArqReq::Decode(ArqReq* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_tinyid));
      case 2:
        return StepOf(GetU32(in, &record->uint32_stream_type));
      case 3: {
        // Read into a local first, so a failed read adds no entry to the list. Each occurrence of
        // field 3 appends one number, which keeps arrival order and also means a reused record
        // would grow.
        uint32_t seq = 0;
        if (!GetU32(in, &seq)) return Step::kFailed;
        record->rpt_uint32_seq.push_back(seq);
        return Step::kRead;
      }
      default:
        return Step::kUnlisted;
    }
  });
}

bool ACC_C2S_Req_ARQ::Encode(const ACC_C2S_Req_ARQ& record, PbBuffer* out) {
  return PutRepeated(out, 1, record.rpt_msg_arq);
}

// Innermost part of an ARQ answer: ArqRsp holds a list of these, and the ARQ messages hold lists
// of ArqRsp.
bool ArqSeq::Encode(const ArqSeq& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_seq) && PutUInt(out, 2, record.uint32_status);
}

bool ArqSeq::Decode(ArqSeq* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_seq));
      case 2:
        return StepOf(GetU32(in, &record->uint32_status));
      default:
        return Step::kUnlisted;
    }
  });
}

// Has the same first two fields as ArqReq, but field 3 holds nested records here and plain numbers
// there, so the two cannot share a decoder.
bool ArqRsp::Encode(const ArqRsp& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_tinyid) && PutUInt(out, 2, record.uint32_stream_type) &&
         PutRepeated(out, 3, record.rpt_msg_seq);
}

bool ArqRsp::Decode(ArqRsp* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_tinyid));
      case 2:
        return StepOf(GetU32(in, &record->uint32_stream_type));
      case 3:
        return StepOf(GetRepeated(in, &record->rpt_msg_seq));
      default:
        return Step::kUnlisted;
    }
  });
}

bool ACC_C2S_Rsp_ARQ::Decode(ACC_C2S_Rsp_ARQ* record, PbBuffer* in) {
  return DecodeArqList(record, in);
}

bool ACC_S2C_Req_ARQ_Push::Decode(ACC_S2C_Req_ARQ_Push* record, PbBuffer* in) {
  return DecodeArqList(record, in);
}

bool ACC_S2C_Rsp_ARQ_Push::Encode(const ACC_S2C_Rsp_ARQ_Push& record, PbBuffer* out) {
  return PutRepeated(out, 1, record.rpt_msg_arq);
}

// The message has no fields, so nothing is written and the empty body counts as success; returning
// false would tell the caller that encoding failed.
bool ACC_C2S_Req_CloseVideo::Encode(const ACC_C2S_Req_CloseVideo&, PbBuffer*) { return true; }

// The flags go out as one number holding the combined kRecv bits, with no check for unknown bits.
bool VideoReceive::Encode(const VideoReceive& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_tinyid) && PutString(out, 2, record.str_userid) &&
         PutUInt(out, 3, record.uint32_param3) && PutUInt(out, 4, record.uint32_recv_flags);
}

bool ACC_C2S_Req_SetVideoReceive::Encode(const ACC_C2S_Req_SetVideoReceive& record, PbBuffer* out) {
  return PutRepeated(out, 1, record.rpt_msg_video_receive);
}

bool ACC_C2S_Req_VideoFullList::Encode(const ACC_C2S_Req_VideoFullList& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_seq);
}

// Each field 3 adds one user state to the list, while a repeated field 1 or 2 overwrites the
// earlier value.
bool ACC_C2S_Rsp_VideoFullList::Decode(ACC_C2S_Rsp_VideoFullList* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_seq));
      case 2:
        return StepOf(GetU32(in, &record->uint32_param2));
      case 3:
        return StepOf(GetRepeated(in, &record->rpt_msg_user_state));
      default:
        return Step::kUnlisted;
    }
  });
}

// All six values are optional on the wire; one that is missing stays 0 in a fresh record.
bool QosPushAudio::Decode(QosPushAudio* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_param1));
      case 2:
        return StepOf(GetU32(in, &record->uint32_bitrate));
      case 3:
        return StepOf(GetU32(in, &record->uint32_frame_len));
      case 4:
        return StepOf(GetU32(in, &record->uint32_fec));
      case 5:
        return StepOf(GetU32(in, &record->uint32_param5));
      case 6:
        return StepOf(GetU32(in, &record->uint32_arq_max_bitrate));
      default:
        return Step::kUnlisted;
    }
  });
}

// The numbering is not that of QosPushAudio: the ARQ maximum is field 5 here and field 6 there.
// Copying cases between the two would mix up values without any error.
bool QosPushVideo::Decode(QosPushVideo* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_stream_type));
      case 2:
        return StepOf(GetU32(in, &record->uint32_bitrate));
      case 3:
        return StepOf(GetU32(in, &record->uint32_fps));
      case 4:
        return StepOf(GetU32(in, &record->uint32_fec));
      case 5:
        return StepOf(GetU32(in, &record->uint32_arq_max_bitrate));
      case 6:
        return StepOf(GetU32(in, &record->uint32_rps));
      case 7:
        return StepOf(GetU32(in, &record->uint32_width));
      case 8:
        return StepOf(GetU32(in, &record->uint32_height));
      case 9:
        return StepOf(GetU32(in, &record->uint32_rps_nearest_mode));
      default:
        return Step::kUnlisted;
    }
  });
}

// Audio is a single nested record and video a list. If field 1 is absent the audio part stays at
// its zeros, which looks the same as a push that sent zeros.
bool ACC_S2C_Req_QoS_Push::Decode(ACC_S2C_Req_QoS_Push* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetRecord(in, &record->msg_audio_qos));
      case 2:
        return StepOf(GetRepeated(in, &record->rpt_msg_video_qos));
      default:
        return Step::kUnlisted;
    }
  });
}

}  // namespace zomirel
