/*
 * Turns one encoded video frame into equal-sized datagrams plus parity datagrams and hands them to
 * a listener. SplitVideoFrame cuts a large frame into parts. For each part, SplitPart chooses the
 * packet counts, writes length-prefixed records into buffer_ and fills in the parity, then
 * SendUdtPkg walks those records and delivers them. buffer_ and the payload pointer arrays are
 * reused for every part without a lock, so SplitVideoFrame calls must not overlap. Only the FEC
 * settings are guarded by params_mutex_.
 */
#include "qumo/src/UpStream/QumoPkgSplitter.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

// Rounds up for non-negative a and positive b: CeilDiv(10, 4) is 13 / 4 = 3, and CeilDiv(0, 4) is
// 0.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The packet head's index byte must hold every raw and parity index.
constexpr int kMaxPacketsPerPart = 256;
constexpr int64_t kMaxPartCount = 255;

uint16_t ReadType(const uint8_t* datagram) {
  return static_cast<uint16_t>((datagram[UdtPackHelper::kPacketTypeOffset] << 8) |
                               datagram[UdtPackHelper::kPacketTypeOffset + 1]);
}

// Assembles the number byte by byte, most significant first, so the result depends neither on host
// byte order nor on the alignment of the datagram.
uint32_t ReadPacketNumber(const uint8_t* datagram) {
  const uint8_t* p = datagram + UdtPackHelper::kPacketNumberOffset;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

QumoPkgSplitter::QumoPkgSplitter()
    : pack_helper_(std::make_unique<UdtPackHelper>()),
      buffer_(std::make_unique<uint8_t[]>(kBufferSize)) {
  codec_.SetMode(FecCodec::kCauchy);
}

QumoPkgSplitter::~QumoPkgSplitter() = default;

void QumoPkgSplitter::SetListener(std::weak_ptr<QumoPkgSplitterListener> listener) {
  listener_ = std::move(listener);
}

void QumoPkgSplitter::InitPackHelper(uint64_t tiny_id, uint32_t room_id, uint32_t location_id) {
  if (pack_helper_) pack_helper_->Init(tiny_id, room_id, location_id);
}

void QumoPkgSplitter::SetFecParams(int fec_key, int fec_other, int min_fec_key,
                                   int min_fec_other, int min_payload_key,
                                   int min_payload_other) {
  // SplitPart copies its settings under the same lock, so a part sees either the old set or the
  // new one, never a mix. A change can still fall between two parts of one frame.
  std::lock_guard<std::mutex> lock(params_mutex_);
  key_params_.fec_percent = fec_key;
  other_params_.fec_percent = fec_other;
  key_params_.min_fec_count = min_fec_key;
  other_params_.min_fec_count = min_fec_other;
  key_params_.min_payload = min_payload_key;
  other_params_.min_payload = min_payload_other;
}

void QumoPkgSplitter::SetPacketSeq(uint64_t seq) {
  if (pack_helper_) pack_helper_->SetSeq(seq);
}

uint64_t QumoPkgSplitter::GetPacketSeq() const {
  return pack_helper_ ? pack_helper_->GetSeq() : 0;
}

void QumoPkgSplitter::SetPacketSeqRange(uint64_t next, uint64_t end) {
  if (pack_helper_) pack_helper_->SetSeqRange(next, end);
  // A new range re-arms the out-of-sequence message, which SplitPart logs only once per range.
  short_logged_.store(false);
}

uint64_t QumoPkgSplitter::GetPacketSeqLeft() const {
  return pack_helper_ ? pack_helper_->SeqLeft() : 0;
}

// Class 0 is a key frame, 1 an early frame of the group and 2 a later one: index 7 gives 1, index
// 8 gives 2.
uint32_t QumoPkgSplitter::FrameClass(const ZoSVideoFrame& frame) {
  if (ZoSVideoFrame::IsKeyFrameType(frame.frameType)) return 0;
  return frame.gopFrameIndex < 8 ? 1 : 2;
}

void QumoPkgSplitter::SplitVideoFrame(const ZoSVideoFrame& frame) {
  const uint64_t total = frame.data.size();
  int64_t parts = 1;
  if (total > kMaxPartLength) parts = CeilDiv(static_cast<int64_t>(total), kMaxPartLength);
  if (parts > kMaxPartCount) {
    // The part count travels in one byte; a wrapped count would make every
    // receiver join the wrong parts.
    ZOC_LOGE("SplitVideoFrame Failed: frame too large, size[%llu]",
             static_cast<unsigned long long>(total));
    return;
  }
  // The division rounds down and the last part takes the remainder: 10 bytes in 3 parts become 3,
  // 3 and 4 at offsets 0, 3 and 6. An empty frame still makes one part of length 0.
  const uint32_t share = static_cast<uint32_t>(total / parts);
  for (int i = 0; i < static_cast<int>(parts); ++i) {
    const uint32_t offset = share * static_cast<uint32_t>(i);
    const uint32_t length =
        i + 1 < parts ? share : static_cast<uint32_t>(total) - share * static_cast<uint32_t>(i);
    SplitPart(frame, offset, length, i, static_cast<int>(parts));
  }
}

void QumoPkgSplitter::SplitPart(const ZoSVideoFrame& frame, uint32_t offset, uint32_t length,
                                int part_index, int part_count) {
  if (!pack_helper_) {
    ZOC_LOGE("SplitVideoFrame Failed: uninited UdtPackHelper ！！！！！");
    return;
  }
  const uint32_t timestamp = UdtPackHelper::ServerTimestamp(frame.pts);
  const int64_t overhead = part_count == 1 ? UdtPackHelper::kWholeFrameOverhead
                                           : UdtPackHelper::kSplitFrameOverhead;
  ClassParams params;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params = ZoSVideoFrame::IsKeyFrameType(frame.frameType) ? key_params_ : other_params_;
  }
  const int64_t len = length;
  const int64_t head = UdtPackHelper::kFrameHeadLength;
  const int64_t f = params.fec_percent;
  const int64_t min_fec = params.min_fec_count;

  const int64_t room = static_cast<int64_t>(params.max_datagram_size) - overhead;
  // The frame head travels in packet 0 and uses up payload space, so it counts here: len + head of
  // 2500 with room 1000 needs 3 packets.
  int64_t raw = CeilDiv(len + head, room);
  if (f > 0 && min_fec > 0) {
    // The packet count at which f percent reaches min_fec: with f = 20 and min_fec = 2, it is 200
    // / 20 = 10.
    const int64_t raw_min = CeilDiv(min_fec * 100, f);
    if (raw_min > raw) {
      // Small frames go in more, shorter packets so that the parity has
      // enough packets to protect.
      const int64_t q = std::max<int64_t>(std::max<int64_t>(len / raw_min, params.min_payload), 1);
      raw = CeilDiv(len, q);
    }
  }
  // An empty part reaches 0 in the branch above, and raw is a divisor below.
  raw = std::max<int64_t>(raw, 1);
  int64_t fec = 0;
  // The percentage is rounded up, and min_fec acts as a floor that is itself capped at raw. With f
  // = 20, raw = 3 and min_fec = 2, the percentage gives 1 and the floor lifts it to 2.
  if (f > 0) fec = std::max(CeilDiv(f * raw, 100), std::min(raw, min_fec));
  // Every packet of the part gets the same size because parity is computed over payloads of equal
  // length. With len + head = 1000 and raw = 3, each payload is 334 bytes.
  const int64_t size = overhead + CeilDiv(len + head, raw);
  const int64_t payload = size - overhead;

  if (raw > kMaxRawPkgNum) {
    ZOC_LOGE("SplitVideoFrame: seriours error, nRawPkgNum = %d MaxRawPkgNum = %d",
             static_cast<int>(raw), kMaxRawPkgNum);
    return;
  }
  if (fec > kMaxFecPkgNum) {
    ZOC_LOGE("SplitVideoFrame: seriours warning, nFecPkgNum = %d MaxFecPkgNum = %d",
             kMaxFecPkgNum, kMaxFecPkgNum);
    // Too many raw packets drop the part, but too much parity is only trimmed, since the frame
    // data is complete without it.
    fec = kMaxFecPkgNum;
  }
  // Parity packets are indexed after the raw ones in one byte.
  fec = std::min<int64_t>(fec, kMaxPacketsPerPart - raw);
  // The 2 covers the length prefix of each record. This must come before any writing, as the loops
  // below do not check the buffer end.
  if ((size + 2) * (raw + fec) > kBufferSize) {
    ZOC_LOGE("SplitVideoFrame Failed: not enough memory ！！！！！");
    return;
  }

  UdtPackHelper& helper = *pack_helper_;
  // Checked for the whole part before the first header is written, so a part is never cut off
  // halfway through its numbering.
  if (helper.SeqLeft() < static_cast<uint64_t>(raw + fec)) {
    // Numbering past the stretch would reuse another stream's nonces; the
    // owner is told by the up stream and replaces the key.
    if (!short_logged_.exchange(true)) {
      ZOC_LOGE("SplitVideoFrame: no datagram sequence left, frames dropped");
    }
    return;
  }
  const uint8_t ext_code =
      static_cast<uint8_t>(UdtPackHelper::kExtCodeBase + (part_count >= 2 ? 2 : 1));
  const uint8_t* frame_bytes = frame.data.cdata() + offset;
  uint8_t* p = buffer_.get();
  // Writes everything that precedes the payload and leaves p at the payload start. Raw and parity
  // records share this layout and differ only in type, number and index.
  auto write_heads = [&](uint16_t type, uint32_t number, int index) {
    p = UdtPackHelper::WriteLength(p, static_cast<uint16_t>(size));
    p = UdtPackHelper::WriteStx(p);
    p = helper.WriteUdtHead(p, static_cast<uint16_t>(size), type, number);
    p = UdtPackHelper::WriteContrlPkgHead(p, timestamp, static_cast<uint8_t>(frame.streamType),
                                          static_cast<uint8_t>(frame.frameType));
    p = UdtPackHelper::WriteRtpPackHead(
        p, static_cast<uint8_t>(index), static_cast<uint8_t>(raw), static_cast<uint8_t>(fec),
        ext_code, static_cast<uint8_t>(frame.gopFrameIndex), static_cast<uint8_t>(frame.gopIndex));
    p = UdtPackHelper::WritePkgExtHead(p, static_cast<uint8_t>(part_count),
                                       static_cast<uint8_t>(part_index));
  };

  uint32_t read = 0;
  for (int j = 0; j < raw; ++j) {
    const uint32_t number = static_cast<uint32_t>(raw_counter_.load());
    write_heads(UdtPackHelper::kTypeMedia, number, j);
    // Taken before the frame head is written, so the parity of packet 0 covers that head as well.
    raw_payloads_[j] = p;
    uint32_t take = static_cast<uint32_t>(payload);
    if (j == 0) {
      p = helper.WriteFrameHead(p, static_cast<uint8_t>(frame.refFrameIndex),
                                static_cast<uint8_t>(frame.rotation),
                                static_cast<uint8_t>(frame.frameKind), number);
      // The head occupies part of this payload, so fewer frame bytes fit and the packet keeps the
      // common size.
      take -= UdtPackHelper::kFrameHeadLength;
    }
    p = helper.WritePayload(p, frame_bytes, length, read, take);
    read += take;
    p = UdtPackHelper::WriteEtx(p);
    raw_counter_.fetch_add(1);
  }
  if (timestamp == 0 || raw_counter_.load() == 0) {
    ZOC_LOGI("frame may error! pkg sequence:%lu, uTimestamp:%lu",
             static_cast<unsigned long>(raw_counter_.load()), static_cast<unsigned long>(timestamp));
  }
  for (int j = 0; j < fec; ++j) {
    // Parity packets are numbered from their own counter, while their index continues after the
    // raw ones: with raw = 10, the first parity index is 10.
    write_heads(UdtPackHelper::kTypeFec, static_cast<uint32_t>(fec_counter_.load()),
                static_cast<int>(raw + j));
    fec_payloads_[j] = p;
    // XorInto accumulates into this area, so it has to start at zero. The bytes left in buffer_ by
    // an earlier part would otherwise end up in the parity.
    std::memset(p, 0, static_cast<size_t>(payload));
    p += payload;
    p = UdtPackHelper::WriteEtx(p);
    fec_counter_.fetch_add(1);
  }

  // A single parity payload is the XOR of all raw payloads, enough to rebuild any one lost packet:
  // with P = A ^ B ^ C, a missing B is P ^ A ^ C. Two or more need the codec. Either way the
  // parity is computed in place, once all raw payloads are written.
  if (fec == 1) {
    for (int j = 0; j < raw; ++j) FecCodec::XorInto(fec_payloads_[0], raw_payloads_[j], payload);
  } else if (fec >= 2) {
    if (!codec_.SetNM(static_cast<int>(raw), static_cast<int>(fec)) ||
        !codec_.Encode(static_cast<uint32_t>(payload), raw_payloads_, fec_payloads_)) {
      ZOC_LOGE("SplitVideoFrame Failed: fec encode, raw[%d] fec[%d] payload[%d]",
               static_cast<int>(raw), static_cast<int>(fec), static_cast<int>(payload));
      return;
    }
  }
  SendUdtPkg(FrameClass(frame), static_cast<uint32_t>(p - buffer_.get()));
}

// Makes two passes over the records: the first checks every length, the second delivers, so a bad
// length means that nothing of the part goes out. The datagram pointers lead into buffer_, which
// the next part overwrites, so a listener must copy what it wants to keep.
void QumoPkgSplitter::SendUdtPkg(uint32_t frame_class, uint32_t used) {
  std::shared_ptr<QumoPkgSplitterListener> listener = listener_.lock();
  if (!listener) return;
  const uint8_t* base = buffer_.get();
  for (uint32_t at = 0; at < used;) {
    uint16_t size = 0;
    // The prefix is copied out because records can start at odd addresses. It does not count
    // itself, hence the step of sizeof(size) + size.
    std::memcpy(&size, base + at, sizeof(size));
    if (size < kMinRecordSize || size > kMaxRecordSize) {
      ZOC_LOGE("invalid nPkgSize: %d !!!!!!", static_cast<int>(size));
      return;
    }
    if (at + sizeof(size) + size > used) {
      ZOC_LOGE("invalid nPkgSize, out of range !!!!!!");
      return;
    }
    at += sizeof(size) + size;
  }
  for (uint32_t at = 0; at < used;) {
    uint16_t size = 0;
    std::memcpy(&size, base + at, sizeof(size));
    const uint8_t* datagram = base + at + sizeof(size);
    // The kind is read back from the datagram's own type field, and whatever is not media is
    // reported as parity.
    const uint32_t kind = ReadType(datagram) == UdtPackHelper::kTypeMedia
                              ? QumoPkgSplitterListener::kRaw
                              : QumoPkgSplitterListener::kFec;
    listener->OnSplitterPacket(frame_class, kind, ReadPacketNumber(datagram), datagram, size);
    at += sizeof(size) + size;
  }
}

}  // namespace zomirel
