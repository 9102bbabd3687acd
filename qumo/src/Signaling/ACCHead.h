// The head of every signaling frame exchanged with an access server: the kind
// of frame and the addressing of that kind. The client writes requests (1),
// push answers (4) and custom messages (5), and reads replies (2), pushes (3)
// and custom messages.
#pragma once

#include <cstdint>
#include <string>

#include "basic/utils/zog_pb.h"

namespace zomirel {

struct ReqHead {
  uint32_t uint32_seq = 0;
  uint32_t uint32_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_roomid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;
  // Both empty except in the enter-room request.
  std::string bytes_signature;
  std::string bytes_token;

  static bool Encode(const ReqHead& head, PbBuffer* out);
  friend bool operator==(const ReqHead&, const ReqHead&) = default;
};

struct RspHead {
  uint32_t uint32_seq = 0;
  uint32_t uint32_cmd = 0;
  uint64_t uint64_tinyid = 0;
  // Non-zero is a failure.
  int32_t int32_result = 0;
  std::string bytes_msg;
  // Network byte order, as the server saw the client.
  uint32_t uint32_client_ip = 0;
  uint32_t uint32_client_port = 0;

  static bool Decode(RspHead* head, PbBuffer* in);
  friend bool operator==(const RspHead&, const RspHead&) = default;
};

struct PushHead {
  uint32_t uint32_seq = 0;
  uint32_t uint32_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_roomid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;

  static bool Decode(PushHead* head, PbBuffer* in);
  friend bool operator==(const PushHead&, const PushHead&) = default;
};

struct PushRspHead {
  uint32_t uint32_seq = 0;
  // The push code + 1.
  uint32_t uint32_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;
  // Always written empty.
  std::string bytes_param6;

  static bool Encode(const PushRspHead& head, PbBuffer* out);
  friend bool operator==(const PushRspHead&, const PushRspHead&) = default;
};

// Custom command messages, 0x2401 to 0x2404.
struct MsgHead {
  uint32_t uint32_cmdid = 0;
  uint32_t uint32_seq = 0;
  uint32_t uint32_cmd = 0;
  // The sender, on a pushed message.
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_roomid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;
  std::string bytes_text;
  uint8_t uint8_reliable = 0;
  uint8_t uint8_ordered = 0;
  // Per custom command id.
  uint32_t uint32_msgseq = 0;
  int32_t int32_result = 0;
  // Written only when not empty.
  std::string bytes_result_msg;

  static bool Encode(const MsgHead& head, PbBuffer* out);
  static bool Decode(MsgHead* head, PbBuffer* in);
  friend bool operator==(const MsgHead&, const MsgHead&) = default;
};

struct ACCHead {
  static constexpr uint32_t kTypeRequest = 1;
  static constexpr uint32_t kTypeReply = 2;
  static constexpr uint32_t kTypePush = 3;
  static constexpr uint32_t kTypePushAnswer = 4;
  static constexpr uint32_t kTypeCustomMessage = 5;

  uint32_t uint32_type = 0;
  ReqHead req_head;           // field 2, type 1
  RspHead rsp_head;           // field 3, type 2
  PushHead push_head;         // field 4, type 3
  PushRspHead push_rsp_head;  // field 5, type 4
  MsgHead msg_head;           // field 6, type 5

  // Field 1, then the sub-head the client writes for the type (none for the
  // types it only reads). False when the buffer runs out.
  static bool Encode(const ACCHead& head, PbBuffer* out);
  // Opens only the sub-head that the type read before it selects; false on a
  // malformed head.
  static bool Decode(ACCHead* head, PbBuffer* in);
  friend bool operator==(const ACCHead&, const ACCHead&) = default;
};

}  // namespace zomirel
