/*
 * Writes CDN relay, cloud mixing and publishing records as numbered protobuf fields, and renders
 * four of the requests as one-line log text. Every Encode is a chain of Put calls joined by &&, so
 * the order in the chain is the order on the wire, and the first failure stops the rest and
 * returns false. By then the earlier fields have already been put, so a false result means an
 * incomplete message. Requests nest stream or relay records through PutRecord and PutRepeated. The
 * ToString functions read the same records independently of the encoders, so a new field has to be
 * added in both places.
 */
#include "qumo/src/Signaling/CdnMixMessages.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

namespace {

// Label and value run together, without separators, as the logs expect.
void Add(std::string& text, const char* label, uint64_t value) {
  // A uint32_t argument would convert equally well to uint64_t and int32_t, making the call
  // ambiguous. Callers therefore widen it with uint64_t{...}, which the compiler accepts because
  // nothing can be lost.
  text += label;
  text += std::to_string(value);
}
// Keeps the sign: an input_type of -1 is logged as "-1", where the unsigned overload would print a
// huge number.
void Add(std::string& text, const char* label, int32_t value) {
  text += label;
  text += std::to_string(value);
}
// An empty value leaves the label standing alone, as in "str_session_id:)".
void Add(std::string& text, const char* label, const std::string& value) {
  text += label;
  text += value;
}

}  // namespace

// All five fields are written even when they are zero or empty; an unset URL still goes out as a
// zero-length field 3.
bool RelayParam::Encode(const RelayParam& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_appid) && PutUInt(out, 2, record.uint32_bizid) &&
         PutString(out, 3, record.str_cdn_url) && PutString(out, 4, record.str_stream_name) &&
         PutUInt(out, 5, record.uint64_client_tick);
}

// The relay is written whatever its app id is, unlike in the room entry request, which leaves it
// out when the app id is 0.
bool ACC_C2S_Req_Start_Publish_CDN::Encode(const ACC_C2S_Req_Start_Publish_CDN& record,
                                           PbBuffer* out) {
  return PutRecord(out, 1, record.msg_relay);
}

// Has the same layout as the start request, so the encoded bytes alone don't tell the two commands
// apart.
bool ACC_C2S_Req_Stop_Publish_CDN::Encode(const ACC_C2S_Req_Stop_Publish_CDN& record,
                                          PbBuffer* out) {
  return PutRecord(out, 1, record.msg_relay);
}

// With a picture the fields go out in the order 1, 2, 3 to 8, 14, 9 to 13, 15. Without one, 3 to 8
// and 14 are missing and the rest is unchanged.
bool Wn_McuMixOutputStream::Encode(const Wn_McuMixOutputStream& record, PbBuffer* out) {
  if (!(PutString(out, 1, record.output_stream_id) && PutUInt(out, 2, record.output_stream_type))) {
    return false;
  }
  // 32-bit product, as the service computes it.
  const uint32_t area = record.output_stream_width * record.output_stream_height;
  // A zero area skips the group without being an error; false is returned only when a Put inside
  // fails. 0 × 720 gives 0, and so does 65536 × 65536, because 2^32 wraps to 0 in uint32_t.
  if (area != 0 && !(PutUInt(out, 3, record.output_stream_width) &&
                     PutUInt(out, 4, record.output_stream_height) &&
                     PutUInt(out, 5, record.output_stream_framerate) &&
                     PutUInt(out, 6, record.output_stream_bitrate_kbps) &&
                     PutUInt(out, 7, record.output_stream_gop) &&
                     PutUInt(out, 8, record.output_stream_background_color) &&
                     PutUInt(out, 14, record.uint32_param14))) {
    return false;
  }
  // Sent with or without a picture, including the background image, so an audio-only mix still
  // carries its audio settings.
  return PutString(out, 9, record.output_stream_background_image) &&
         PutUInt(out, 10, record.output_stream_audio_samplerate) &&
         PutUInt(out, 11, record.output_stream_audio_bitrate_kbps) &&
         PutUInt(out, 12, record.output_stream_audio_channels) &&
         PutString(out, 13, record.output_stream_extra_info) &&
         PutUInt(out, 15, record.uint32_param15);
}

// The room and user ids come first and are written even for an input that has no picture.
bool Wn_McuMixInputStream::Encode(const Wn_McuMixInputStream& record, PbBuffer* out) {
  if (!(PutString(out, 1, record.str_roomid) && PutString(out, 2, record.str_userid))) {
    return false;
  }
  const uint32_t area = record.image_width * record.image_height;
  // Either condition alone drops fields 3 to 7: a 320 × 180 input of type 4 loses them, and so
  // does a 0 × 180 input of type 0.
  if (area != 0 && record.input_type != kInputTypeNoPicture &&
      !(PutUInt(out, 3, record.stream_type) && PutUInt(out, 4, record.image_width) &&
        PutUInt(out, 5, record.image_height) && PutUInt(out, 6, record.location_x) &&
        PutUInt(out, 7, record.location_y))) {
    return false;
  }
  // The input type is signed and goes through PutInt32, which writes -1 as the five bytes FF FF FF
  // FF 0F instead of the ten bytes standard protobuf uses for a negative int32.
  return PutUInt(out, 8, record.image_zorder) && PutInt32(out, 9, record.input_type);
}

// Each input stream becomes its own field 4, so an empty list leaves no trace on the wire.
bool Wn_StartMcuMixReq::Encode(const Wn_StartMcuMixReq& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_request_time) &&
         PutString(out, 2, record.output_session_id) &&
         PutRecord(out, 3, record.msg_output_stream) &&
         PutRepeated(out, 4, record.rpt_msg_input_stream);
}

// The request time and session id are printed inside the "outputStream(" parentheses, together
// with the output's own fields. uint32_param14 and uint32_param15 are sent but not printed.
std::string Wn_StartMcuMixReq::ToString(const Wn_StartMcuMixReq& record) {
  const Wn_McuMixOutputStream& o = record.msg_output_stream;
  std::string text = "Wn_StartMcuMixReq outputStream(";
  Add(text, " uint64_request_time:", record.uint64_request_time);
  Add(text, " output_session_id:", record.output_session_id);
  Add(text, " output_stream_id:", o.output_stream_id);
  Add(text, " output_stream_type:", uint64_t{o.output_stream_type});
  Add(text, " output_stream_width:", uint64_t{o.output_stream_width});
  Add(text, " output_stream_height:", uint64_t{o.output_stream_height});
  Add(text, " output_stream_framerate:", uint64_t{o.output_stream_framerate});
  Add(text, " output_stream_bitrate_kbps:", uint64_t{o.output_stream_bitrate_kbps});
  Add(text, " output_stream_gop:", uint64_t{o.output_stream_gop});
  Add(text, " output_stream_background_color:", uint64_t{o.output_stream_background_color});
  Add(text, " output_stream_background_image:", o.output_stream_background_image);
  Add(text, " output_stream_audio_samplerate:", uint64_t{o.output_stream_audio_samplerate});
  Add(text, " output_stream_audio_bitrate_kbps:", uint64_t{o.output_stream_audio_bitrate_kbps});
  Add(text, " output_stream_audio_channels:", uint64_t{o.output_stream_audio_channels});
  Add(text, " output_stream_extra_info:", o.output_stream_extra_info);
  text += ")";
  // Sizes and positions are printed even when Encode leaves them out, so a logged width is no
  // proof that it was sent. The groups follow each other without a separator.
  for (const Wn_McuMixInputStream& in : record.rpt_msg_input_stream) {
    text += "inputStream(";
    Add(text, " str_roomid:", in.str_roomid);
    Add(text, " str_userid:", in.str_userid);
    Add(text, " stream_type:", uint64_t{in.stream_type});
    Add(text, " image_width:", uint64_t{in.image_width});
    Add(text, " image_height:", uint64_t{in.image_height});
    Add(text, " location_x:", uint64_t{in.location_x});
    Add(text, " location_y:", uint64_t{in.location_y});
    Add(text, " image_zorder:", uint64_t{in.image_zorder});
    Add(text, " input_type:", in.input_type);
    text += ")";
  }
  return text;
}

// The session id is written as a string field, in line with its type and not with its name.
bool Wn_StopMcuMixReq::Encode(const Wn_StopMcuMixReq& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_request_time) &&
         PutString(out, 2, record.uint64_session_id) && PutUInt(out, 3, record.output_stream_type);
}

std::string Wn_StopMcuMixReq::ToString(const Wn_StopMcuMixReq& record) {
  std::string text = "Wn_StopMcuMixReq(";
  Add(text, " uint64_request_time:", record.uint64_request_time);
  Add(text, " uint64_session_id:", record.uint64_session_id);
  Add(text, " output_stream_type:", uint64_t{record.output_stream_type});
  return text + ")";
}

// Field 4 is the stream type here, while the stop-mixing request carries its type in field 3.
bool Wn_StartPublishingReq::Encode(const Wn_StartPublishingReq& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_request_time) && PutString(out, 2, record.str_session_id) &&
         PutString(out, 3, record.str_stream_id) && PutUInt(out, 4, record.stream_type);
}

std::string Wn_StartPublishingReq::ToString(const Wn_StartPublishingReq& record) {
  std::string text = "Wn_StartPublishingReq(";
  Add(text, " uint64_request_time:", record.uint64_request_time);
  Add(text, " str_session_id:", record.str_session_id);
  Add(text, " str_stream_id:", record.str_stream_id);
  Add(text, " stream_type:", uint64_t{record.stream_type});
  return text + ")";
}

bool Wn_StopPublishingReq::Encode(const Wn_StopPublishingReq& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint64_request_time) && PutString(out, 2, record.str_session_id);
}

// A default record gives "Wn_StopPublishingReq( uint64_request_time:0 str_session_id:)".
std::string Wn_StopPublishingReq::ToString(const Wn_StopPublishingReq& record) {
  std::string text = "Wn_StopPublishingReq(";
  Add(text, " uint64_request_time:", record.uint64_request_time);
  Add(text, " str_session_id:", record.str_session_id);
  return text + ")";
}

}  // namespace zomirel
