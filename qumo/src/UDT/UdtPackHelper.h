// Writer of media datagrams (head form 3): each call writes its field group at
// the given position and returns the position after it. The caller sizes the
// buffer; the helper keeps the ids, the datagram sequence shared by every
// datagram it writes, and where the pending zero-fill count of the frame
// being written lies.
//
// Video datagram: start byte, 30-byte head, 6-byte control head, 6-byte
// packet head, extension items, payload, end byte. Audio datagram: start byte,
// head, control head, payload, end byte. Multi-byte fields are big-endian.
#pragma once

#include <atomic>
#include <cstdint>

namespace zomirel {

class UdtPackHelper {
 public:
  static constexpr uint8_t kStx = 0x07;
  static constexpr uint8_t kEtx = 0x08;
  static constexpr uint16_t kTypeMedia = 1009;
  static constexpr uint16_t kTypeFec = 1011;
  // Stored, duplicated and resent copies of media packets.
  static constexpr uint16_t kTypeCopy = 1013;

  static constexpr uint32_t kHeadLength = 30;  // offsets 1..30
  static constexpr uint32_t kContrlPkgHeadLength = 6;
  static constexpr uint32_t kRtpPackHeadLength = 6;
  static constexpr uint32_t kExtItemLength = 4;
  static constexpr uint32_t kFrameHeadLength = 16;
  // Everything around the payload of a whole frame's datagram, and of a part
  // of a split frame (one more extension item).
  static constexpr uint32_t kWholeFrameOverhead = 48;
  static constexpr uint32_t kSplitFrameOverhead = 52;
  static constexpr uint32_t kAudioOverhead = 38;

  static constexpr uint32_t kPacketTypeOffset = 7;
  static constexpr uint32_t kPacketNumberOffset = 25;
  static constexpr uint32_t kBodyOffset = 31;

  // Extension item types, and the generator item's value for Cauchy.
  static constexpr uint8_t kExtSplit = 1;
  static constexpr uint8_t kExtGenerator = 4;
  static constexpr uint8_t kGeneratorCauchy = 1;
  // The packet head's extension code is this plus the number of items.
  static constexpr uint8_t kExtCodeBase = 10;

  UdtPackHelper();

  void Init(uint64_t tiny_id, uint32_t room_id, uint32_t location_id);

  // A host-order record length, used only inside the splitter's buffer.
  static uint8_t* WriteLength(uint8_t* p, uint16_t length);
  static uint8_t* WriteStx(uint8_t* p);
  // Offsets 1..30: size, datagram sequence (then incremented), type, ids,
  // packet number, extension length 0.
  uint8_t* WriteUdtHead(uint8_t* p, uint16_t size, uint16_t type, uint32_t packet_number);
  static uint8_t* WriteContrlPkgHead(uint8_t* p, uint32_t timestamp, uint8_t stream_type,
                                     uint8_t frame_type);
  static uint8_t* WriteRtpPackHead(uint8_t* p, uint8_t index, uint8_t raw_count,
                                   uint8_t fec_count, uint8_t ext_code, uint8_t frame_index,
                                   uint8_t gop_index);
  // The split item when part_count ≥ 2, then the Cauchy generator item.
  static uint8_t* WritePkgExtHead(uint8_t* p, uint8_t part_count, uint8_t part_index);
  // The 16-byte frame head with zero fill 0; remembers where the zero fill lies.
  uint8_t* WriteFrameHead(uint8_t* p, uint8_t ref_frame_index, uint8_t rotation,
                          uint8_t frame_kind, uint32_t origin_seq);
  // Copies payload_length bytes of the frame from `offset`; past the frame's
  // end it writes zeros instead and records the shortfall as the zero fill
  // of the remembered frame head. Always advances by payload_length.
  uint8_t* WritePayload(uint8_t* p, const uint8_t* frame, uint32_t frame_length, uint32_t offset,
                        uint32_t payload_length);
  static uint8_t* WriteEtx(uint8_t* p);

  void SetSeq(uint64_t seq) { seq_.store(seq, std::memory_order_relaxed); }
  uint64_t GetSeq() const { return seq_.load(std::memory_order_relaxed); }
  // The sequence is the nonce of the datagram's encryption: the owner gives
  // the helper its stretch of numbers, `next` up to `end` (exclusive), and
  // writes a datagram only while SeqLeft covers it. Until then the helper
  // has the numbers 0 .. 2^32 - 1 once.
  void SetSeqRange(uint64_t next, uint64_t end) {
    seq_end_.store(end, std::memory_order_relaxed);
    seq_.store(next, std::memory_order_relaxed);
  }
  uint64_t SeqEnd() const { return seq_end_.load(std::memory_order_relaxed); }
  uint64_t SeqLeft() const {
    const uint64_t next = GetSeq();
    const uint64_t end = SeqEnd();
    return end > next ? end - next : 0;
  }

  // Rewrites the packet type of a written datagram.
  static void SetPacketType(uint8_t* datagram, uint16_t type);
  // The control head's time stamp: the pts as ms since the service's day
  // start, or the pts itself while that is not known.
  static uint32_t ServerTimestamp(uint32_t pts);

  uint64_t tiny_id() const { return tiny_id_; }
  uint64_t creation_tick() const { return creation_tick_; }

 private:
  uint64_t tiny_id_ = 0;
  uint32_t room_id_ = 0;
  uint32_t location_id_ = 0;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> seq_end_{uint64_t{1} << 32};
  uint8_t* zero_fill_at_ = nullptr;
  uint64_t creation_tick_ = 0;
};

}  // namespace zomirel
