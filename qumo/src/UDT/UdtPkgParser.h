// Reader of media datagram bodies as UdtPackHelper writes them: the control
// head, the video packet head with its extension items, and the frame head at
// the start of raw packet 0. Every read stays inside the bytes given; the
// caller logs what a refusal means in its context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

struct ContrlPkgHead {
  uint32_t timestamp = 0;
  uint8_t stream_type = 0;
  uint8_t frame_type = 0;
};

struct RtpPackHead {
  uint8_t index = 0;
  uint8_t raw_count = 0;
  uint8_t fec_count = 0;
  uint8_t ext_code = 0;
  uint8_t frame_index = 0;
  uint8_t gop_index = 0;
  // Derived from the items that follow.
  bool is_fec = false;
  uint32_t fec_index = 0;  // index − raw count, for parity packets
  uint8_t part_count = 1;
  uint8_t part_index = 0;
  uint8_t generator = 0;  // FecCodec::Mode
  uint32_t ext_length = 0;
  const uint8_t* payload = nullptr;
  uint32_t payload_length = 0;
};

struct FrameHead {
  uint8_t ref_frame_index = 0;
  uint8_t rotation = 0;
  uint8_t frame_kind = 0;
  uint32_t zero_fill_number = 0;
  uint32_t origin_seq = 0;
  bool has_origin_seq = false;  // the origin item was present
  uint32_t frame_head_length = 0;  // TLV length + 4
};

// The head of a form-3 datagram as far as a receiver needs it.
struct UdtDatagramHead {
  uint16_t size = 0;
  uint32_t sequence = 0;
  uint16_t packet_type = 0;
  uint64_t tiny_id = 0;
  uint32_t room_id = 0;
  uint32_t location_id = 0;
  uint32_t packet_number = 0;
  uint16_t ext_length = 0;
  // The bytes between the extension and the end byte.
  const uint8_t* body = nullptr;
  uint32_t body_length = 0;
};

// A received media datagram of either head form, as the down stream checks
// it: form 3 (start 0x07, end 0x08, 30-byte head) or form 2 (start 0x02, end
// 0x03, 42-byte head, received only).
struct MediaDatagram {
  bool form3 = true;
  int16_t total_length = 0;  // the head's size field, read as signed
  uint32_t sequence = 0;
  int16_t packet_type = 0;
  uint32_t packet_number = 0;
  uint16_t ext_length = 0;
  const uint8_t* contrl_head = nullptr;  // 6 bytes
  ContrlPkgHead control;
  const uint8_t* payload = nullptr;
  uint32_t payload_length = 0;  // at least 1
};

class UdtPkgParser {
 public:
  static constexpr uint8_t kMaxRawCount = 200;
  static constexpr uint8_t kMaxFecCount = 128;

  enum Result : int {
    kOk = 0,
    kNoRtpPackHead = -1,        // fewer than 6 bytes after the control head
    kBadCounts = -2,            // raw count above 200 or FEC count above 128
    kNoPayload = -3,            // nothing after the packet head
    kNoPayloadAfterExtHead = -4,  // the items leave nothing, or run past the end
  };

  enum MediaResult : int {
    kMediaOk = 0,
    kMediaEmpty = -1,            // no bytes
    kMediaNoStxEtx = -2,         // one byte only
    kMediaShortHeadV2 = -3,      // form 2 of 42 bytes or fewer
    kMediaShortHeadV3 = -4,      // form 3 of 31 bytes or fewer
    kMediaBadStxEtx = -5,        // no known start and end byte pair
    kMediaShortBuffer = -6,      // fewer bytes than the size field says
    kMediaNoContrlHead = -7,     // 0 to 5 bytes left for the control head
    kMediaNoPayload = -8,        // nothing (or less) after the control head
  };
  // The head of either form, the control head and the payload. The size
  // field may be smaller than the buffer (the rest is not read); the payload
  // ends before the byte at size − 1. On a refusal `out` keeps what was read
  // so far (the form and head fields) for the caller's message.
  static MediaResult ReadMediaDatagram(const uint8_t* d, size_t size, MediaDatagram* out);

  // Form 3 (start 0x07, end 0x08) as a whole; false when the start or end
  // byte, the size field or the extension does not fit `size`.
  static bool ReadUdtHead(const uint8_t* datagram, size_t size, UdtDatagramHead* out);
  // Six bytes; the time stamp is big-endian in form 3 and host order in
  // form 2.
  static bool ReadContrlPkgHead(const uint8_t* p, size_t size, bool form3, ContrlPkgHead* out);
  // The bytes after the control head of a video packet.
  static Result ReadRtpPackHead(const uint8_t* p, size_t size, RtpPackHead* out);
  // The start of raw packet 0's payload. False when fewer than 4 bytes are
  // given; TLV items are read while they lie inside both the declared TLV
  // area and the bytes given.
  static bool ReadFrameHead(const uint8_t* p, size_t size, FrameHead* out);
};

}  // namespace zomirel
