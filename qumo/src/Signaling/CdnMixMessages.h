// Cloud commands: the CDN relay record (also carried at room entry), cloud
// mixing and publishing requests, and their text forms for the logs. The
// client only sends these; the replies carry nothing it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"

namespace zomirel {

// Shared by the start and stop publishing requests below and by the room entry request, so a
// change to its fields alters all three messages.
struct RelayParam {
  uint32_t uint32_appid = 0;
  uint32_t uint32_bizid = 0;
  std::string str_cdn_url;
  // A caller that sets no name still sends "main", since the encoder writes this field
  // unconditionally.
  std::string str_stream_name = "main";
  uint64_t uint64_client_tick = 0;

  static bool Encode(const RelayParam& record, PbBuffer* out);
  // Compares every member, the client tick included, so two relays for the same stream with
  // different ticks are unequal.
  friend bool operator==(const RelayParam&, const RelayParam&) = default;
};

struct ACC_C2S_Req_Start_Publish_CDN {
  RelayParam msg_relay;

  static bool Encode(const ACC_C2S_Req_Start_Publish_CDN& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_Start_Publish_CDN&,
                         const ACC_C2S_Req_Start_Publish_CDN&) = default;
};

struct ACC_C2S_Req_Stop_Publish_CDN {
  RelayParam msg_relay;

  static bool Encode(const ACC_C2S_Req_Stop_Publish_CDN& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_Stop_Publish_CDN&,
                         const ACC_C2S_Req_Stop_Publish_CDN&) = default;
};

// Width and height decide together whether the picture settings are sent. They are multiplied in
// 32 bits, so a product that is a multiple of 2^32 also counts as no picture.
struct Wn_McuMixOutputStream {
  std::string output_stream_id;
  uint32_t output_stream_type = 0;
  // Fields 3 to 8 and 14 go out only for a picture (width × height ≠ 0).
  uint32_t output_stream_width = 0;
  uint32_t output_stream_height = 0;
  uint32_t output_stream_framerate = 0;
  uint32_t output_stream_bitrate_kbps = 0;
  uint32_t output_stream_gop = 0;
  uint32_t output_stream_background_color = 0;
  // Starts at 2, not 0, and is sent with the picture fields although its number comes after the
  // audio ones.
  uint32_t uint32_param14 = 2;
  std::string output_stream_background_image;
  uint32_t output_stream_audio_samplerate = 0;
  uint32_t output_stream_audio_bitrate_kbps = 0;
  uint32_t output_stream_audio_channels = 0;
  std::string output_stream_extra_info;
  // Sent even without a picture, as the last field of the record.
  uint32_t uint32_param15 = 0;

  static bool Encode(const Wn_McuMixOutputStream& record, PbBuffer* out);
  friend bool operator==(const Wn_McuMixOutputStream&, const Wn_McuMixOutputStream&) = default;
};

// An aggregate that can be filled by position, so reordering the members would silently change
// what such initializers mean: stream type, width, height, x and y are all uint32_t.
struct Wn_McuMixInputStream {
  // An input without picture.
  static constexpr int32_t kInputTypeNoPicture = 4;

  std::string str_roomid;
  std::string str_userid;
  // Fields 3 to 7 go out only for a picture of non-zero size whose input
  // type is not kInputTypeNoPicture.
  uint32_t stream_type = 0;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  uint32_t location_x = 0;
  uint32_t location_y = 0;
  // Sent for every input, together with input_type, even when the position and size are left out.
  uint32_t image_zorder = 0;
  // Signed, unlike the other numbers here; the encoder and the log text both handle negative
  // values.
  int32_t input_type = 0;

  static bool Encode(const Wn_McuMixInputStream& record, PbBuffer* out);
  friend bool operator==(const Wn_McuMixInputStream&, const Wn_McuMixInputStream&) = default;
};

struct Wn_StartMcuMixReq {
  uint64_t uint64_request_time = 0;
  std::string output_session_id;
  Wn_McuMixOutputStream msg_output_stream;
  // One element per mixed input, encoded in list order. An empty list is valid and writes nothing.
  std::vector<Wn_McuMixInputStream> rpt_msg_input_stream;

  static bool Encode(const Wn_StartMcuMixReq& record, PbBuffer* out);
  static std::string ToString(const Wn_StartMcuMixReq& record);
  friend bool operator==(const Wn_StartMcuMixReq&, const Wn_StartMcuMixReq&) = default;
};

// Holds no stream list: the session id text and the output type are all that describe the mix to
// stop.
struct Wn_StopMcuMixReq {
  uint64_t uint64_request_time = 0;
  // A text, despite its name.
  std::string uint64_session_id;
  uint32_t output_stream_type = 0;

  static bool Encode(const Wn_StopMcuMixReq& record, PbBuffer* out);
  static std::string ToString(const Wn_StopMcuMixReq& record);
  friend bool operator==(const Wn_StopMcuMixReq&, const Wn_StopMcuMixReq&) = default;
};

// Positional initialization takes time, session id, stream id, stream type. The two strings are
// adjacent, so swapping them would still compile.
struct Wn_StartPublishingReq {
  uint64_t uint64_request_time = 0;
  std::string str_session_id;
  std::string str_stream_id;
  uint32_t stream_type = 0;

  static bool Encode(const Wn_StartPublishingReq& record, PbBuffer* out);
  static std::string ToString(const Wn_StartPublishingReq& record);
  friend bool operator==(const Wn_StartPublishingReq&, const Wn_StartPublishingReq&) = default;
};

// Names the session but no stream, unlike the start request.
struct Wn_StopPublishingReq {
  uint64_t uint64_request_time = 0;
  std::string str_session_id;

  static bool Encode(const Wn_StopPublishingReq& record, PbBuffer* out);
  static std::string ToString(const Wn_StopPublishingReq& record);
  friend bool operator==(const Wn_StopPublishingReq&, const Wn_StopPublishingReq&) = default;
};

}  // namespace zomirel
