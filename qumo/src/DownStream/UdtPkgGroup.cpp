/*
 * Collects the raw and parity packets of one frame part in fixed slots and turns them into a
 * frame. AddUdtPkg checks and stores a packet, then tries recovery while raw slots are open; the
 * packet that closes the last gap also triggers the parse of the frame head and completes the
 * group. GetVideoFrame needs the head length and zero fill from that parse to cut the frame bytes
 * out of the slots.
 */
#include "qumo/src/DownStream/UdtPkgGroup.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/UDT/UdtPkgParser.h"

namespace zomirel {

// Both counts are clamped to the slot arrays, so later loops and index checks stay inside raw_ and
// fec_; a raw count of 250 becomes 200.
UdtPkgGroup::UdtPkgGroup(const Params& p, FecCodec* codec)
    : codec_(codec),
      generator_(p.generator),
      payload_length_(p.payload_length),
      part_count_(p.part_count),
      part_index_(p.part_index),
      timestamp_(p.timestamp),
      stream_type_(p.stream_type),
      frame_type_(p.frame_type),
      frame_index_(p.frame_index),
      gop_index_(p.gop_index),
      raw_count_(std::min(p.raw_count, kMaxRawSlots)),
      fec_count_(std::min(p.fec_count, kMaxFecSlots)),
      arrival_ms_(p.arrival_ms),
      creation_tick_(zof_gettickcount()) {}

bool UdtPkgGroup::IsSamePart(uint32_t part_count, uint32_t part_index, uint32_t frame_index,
                             uint32_t gop_index, uint64_t timestamp) const {
  return part_index == part_index_ && IsSameFrame(part_count, frame_index, gop_index, timestamp);
}

// The part index is not compared, so different parts of one frame match here.
bool UdtPkgGroup::IsSameFrame(uint32_t part_count, uint32_t frame_index, uint32_t gop_index,
                              uint64_t timestamp) const {
  return part_count == part_count_ && frame_index == frame_index_ && gop_index == gop_index_ &&
         timestamp == timestamp_;
}

bool UdtPkgGroup::AddUdtPkg(uint32_t kind, uint64_t packet_number, uint32_t index,
                            const uint8_t* payload, uint32_t length, bool form3) {
  if (complete_) return true;
  // Every stored payload thus has exactly payload_length_ bytes, which lets recovery run over that
  // many bytes in each filled slot.
  if (payload == nullptr || length != payload_length_) {
    ZOC_LOGE("UDT PKG: invalid payload len, nPayloadLen[%d], m_nPayloadLen[%d]",
             static_cast<int>(length), static_cast<int>(payload_length_));
    return false;
  }
  if (kind == kFec) {
    if (index >= fec_count_) {
      ZOC_LOGE("FEC PKG: invalid nPkgIndex[%d] nPkgCnt[%d]", static_cast<int>(index),
               static_cast<int>(fec_count_));
      return false;
    }
    Slot& slot = fec_[index];
    if (slot.state == kEmpty) {
      slot = Slot{kReceived, index, length, std::vector<uint8_t>(payload, payload + length),
                  packet_number};
    }
    // Copies count too: they only decide when recovery is tried, and a part
    // that stays short after a copy says so in the log.
    ++fec_received_;
  } else if (kind == kRaw) {
    // Checked before anything is taken from the packet, so a stray index
    // cannot move originSeq either.
    if (index >= raw_count_) {
      ZOC_LOGE("RAW PKG: invalid nPkgIndex[%d] nPkgCnt[%d]", static_cast<int>(index),
               static_cast<int>(raw_count_));
      return false;
    }
    // The origin is the packet number of index 0, which overwrites any earlier estimate. Until it
    // arrives, another packet supplies one: number 1005 at index 5 gives 1000. Form3 packets give
    // no estimate.
    if (index == 0) {
      origin_seq_ = static_cast<uint32_t>(packet_number);
    } else if (origin_seq_ == 0 && !form3) {
      origin_seq_ = static_cast<uint32_t>(packet_number - index);
    }
    Slot& slot = raw_[index];
    if (slot.state == kEmpty) {
      slot = Slot{kReceived, index, length, std::vector<uint8_t>(payload, payload + length),
                  packet_number};
    }
    ++raw_received_;
  } else {
    ZOC_LOGE("invalid pkg type[%d]", static_cast<int>(kind));
    return false;
  }

  // Recovery may fill the last gaps, hence the second test. If it fails, the open slots stay
  // kEmpty and the next accepted packet tries again.
  if (!AllRawHeld()) DoFECRecover();
  if (AllRawHeld()) {
    ParseFrameHead();
    complete_ = true;
  }
  return true;
}

bool UdtPkgGroup::AllRawHeld() const {
  for (uint32_t i = 0; i < raw_count_; ++i) {
    const Slot& s = raw_[i];
    // The state is tested besides the data because a failed recovery can leave zero-filled buffers
    // in slots that are still kEmpty.
    if (s.state == kEmpty || s.data.empty() || s.length == 0) return false;
  }
  return true;
}

void UdtPkgGroup::DoFECRecover() {
  // With ten raw slots, 9 raw packets and 1 parity packet pass. Copies are counted too, so passing
  // does not prove that enough different slots are filled.
  if (fec_count_ == 0 || raw_received_ + fec_received_ < raw_count_) return;
  const uint32_t p = payload_length_;
  if (fec_count_ == 1) {
    uint32_t lost = 0;
    uint32_t lost_index = 0;
    for (uint32_t i = 0; i < raw_count_; ++i) {
      if (raw_[i].state == kEmpty) {
        ++lost;
        lost_index = i;
      }
    }
    if (fec_[0].state == kEmpty) {
      ZOC_LOGE("FEC Recover Failed!!! invalid fec pkg");
      return;
    }
    if (lost != 1) {
      ZOC_LOGE("FEC Recover Failed!!! nFecPkgCnt[%d] nLostPkgCnt[%d]", 1, static_cast<int>(lost));
      return;
    }
    // The single parity packet is the XOR of all raw ones: with slot 2 of four lost, parity ^ raw
    // 0 ^ raw 1 ^ raw 3 leaves raw 2.
    std::vector<uint8_t> rebuilt = fec_[0].data;
    for (uint32_t i = 0; i < raw_count_; ++i) {
      if (i != lost_index) FecCodec::XorInto(rebuilt.data(), raw_[i].data.data(), p);
    }
    raw_[lost_index] = Slot{kRebuilt, lost_index, p, std::move(rebuilt), 0};
    return;
  }

  std::vector<uint32_t> raw_indices;
  std::vector<uint32_t> fec_indices;
  for (uint32_t i = 0; i < raw_count_; ++i) {
    if (raw_[i].state == kReceived) raw_indices.push_back(i);
  }
  for (uint32_t i = 0; i < fec_count_; ++i) {
    if (fec_[i].state == kReceived) fec_indices.push_back(i);
  }
  uint8_t* data[kMaxRawSlots];
  const uint8_t* parity[kMaxFecSlots];
  for (uint32_t i = 0; i < raw_count_; ++i) {
    Slot& s = raw_[i];
    // The codec takes a buffer of p bytes for each slot, so open ones get zeroed placeholders.
    // Their state stays kEmpty until the codec succeeds, so after a failure a real packet can
    // still take the slot.
    if (s.state == kEmpty) {
      s.index = i;
      s.length = p;
      s.data.assign(p, 0);
    }
    data[i] = s.data.data();
  }
  for (uint32_t i = 0; i < fec_count_; ++i) {
    Slot& s = fec_[i];
    if (s.state == kEmpty) {
      s.index = i;
      s.length = p;
      s.data.assign(p, 0);
    }
    parity[i] = s.data.data();
  }
  if (codec_ == nullptr) return;
  // Groups share the codec, so mode and counts are set before each recovery; another group may
  // have left different ones.
  codec_->SetMode(generator_);
  if (!codec_->SetNM(static_cast<int>(raw_count_), static_cast<int>(fec_count_))) {
    ZOC_LOGE("FEC Recover Failed!!! SetNM");
    return;
  }
  if (!codec_->RecoveryFEC(static_cast<int>(raw_indices.size()), raw_indices.data(),
                          static_cast<int>(fec_indices.size()), fec_indices.data(), p, data,
                          parity)) {
    ZOC_LOGE("FEC Recover Failed!!! RecoveryFEC");
    return;
  }
  for (uint32_t i = 0; i < raw_count_; ++i) {
    if (raw_[i].state != kReceived) raw_[i].state = kRebuilt;
  }
}

// Runs once, on completion. When the head cannot be read the group still completes, with head
// length and zero fill at 0 and the other head fields unchanged.
void UdtPkgGroup::ParseFrameHead() {
  const Slot& first = raw_[0];
  FrameHead head;
  if (raw_count_ == 0 || first.length < 4 ||
      !UdtPkgParser::ReadFrameHead(first.data.data(), first.length, &head)) {
    ZOC_LOGE("ParseFrameHead Failed, the first udt pkg is invalid, nBufLen[%d] !!!!!!",
             static_cast<int>(raw_count_ == 0 ? 0 : first.length));
    frame_head_len_ = 0;
    zero_fill_number_ = 0;
    return;
  }
  ref_frame_index_ = head.ref_frame_index;
  rotation_ = head.rotation;
  frame_kind_ = head.frame_kind;
  zero_fill_number_ = head.zero_fill_number;
  frame_head_len_ = head.frame_head_length;
  // A number carried in the head replaces the one derived from packet numbers, and
  // GetRecoveredSeqs then counts from it.
  if (head.has_origin_seq) {
    if (head.origin_seq == 0) {
      ZOC_LOGI("frame may error! recv frame seq: %lu, origin: %lu",
               static_cast<unsigned long>(origin_seq_), static_cast<unsigned long>(head.origin_seq));
    }
    origin_seq_ = head.origin_seq;
  }
}

bool UdtPkgGroup::GetVideoFrame(ZoSVideoFrame* out) const {
  if (!complete_ || out == nullptr) return false;
  // Three payloads of 1000 bytes with a 20-byte head and 180 fill bytes give 2800. Signed
  // arithmetic makes an oversized head or fill a negative length, refused below.
  const int64_t frame_length = static_cast<int64_t>(raw_count_) * payload_length_ -
                               frame_head_len_ - static_cast<int64_t>(zero_fill_number_);
  if (frame_length < 1 || frame_length >= kMaxFrameLength) {
    ZOC_LOGE("invalid frame buffer length!!! rawPkgCnt[%d] payloadLen[%d] frameHeadLen[%d] "
             "zeroFillNumber[%d]",
             static_cast<int>(raw_count_), static_cast<int>(payload_length_),
             static_cast<int>(frame_head_len_), static_cast<int>(zero_fill_number_));
    return false;
  }
  ZoCopyOnWriteBuffer buffer(static_cast<size_t>(frame_length));
  uint8_t* dst = &buffer[0];
  int64_t offset = 0;
  for (uint32_t i = 0; i < raw_count_; ++i) {
    const Slot& s = raw_[i];
    // A frame with a hole would reach the decoder as good data: it is
    // dropped whole instead, and the reference finder asks for a key frame.
    if (s.data.empty()) {
      ZOC_LOGE("enter unimpossible branch, invalid udt pkg buffer!!!!!!!!!!!");
      return false;
    }
    // In that example the shares are 980, 1000 and 820 bytes; a single packet would lose both head
    // and fill.
    const int64_t skip = i == 0 ? frame_head_len_ : 0;
    int64_t share = static_cast<int64_t>(s.length) - skip;
    if (i + 1 == raw_count_) {
      const int32_t zero_fill = static_cast<int32_t>(zero_fill_number_);
      // The fill must leave at least one byte of the last packet. A value beyond int32_t turns
      // negative in the cast and is refused too.
      if (zero_fill < 0 || zero_fill >= share) {
        ZOC_LOGE("invalid zeroFillNumber[%d]!!!!!!!!!!!", zero_fill);
        return false;
      }
      share -= zero_fill;
    }
    if (share < 1 || offset + share > frame_length) {
      ZOC_LOGE("invalid pkg len!!! offset[%d] bufLen[%d] frameBufLen[%d]",
               static_cast<int>(offset), static_cast<int>(share), static_cast<int>(frame_length));
      return false;
    }
    std::memcpy(dst + offset, s.data.data() + skip, static_cast<size_t>(share));
    offset += share;
  }

  ZoSVideoFrame f;
  f.streamType = stream_type_;
  f.frameKind = frame_kind_;
  f.frameType = frame_type_;
  f.data = std::move(buffer);
  f.rotation = rotation_;
  f.gopIndex = gop_index_;
  f.gopFrameIndex = frame_index_;
  f.refFrameIndex = ref_frame_index_;
  f.pts = static_cast<uint32_t>(timestamp_);
  f.dts = static_cast<uint32_t>(timestamp_);
  f.firstPktSeq = origin_seq_;
  f.arrivalTimeMs = arrival_ms_;
  *out = std::move(f);
  return true;
}

// Appends without clearing out. With origin 1000 and slots 3 and 7 rebuilt it adds 1003 and 1007,
// summed in 64 bits.
void UdtPkgGroup::GetRecoveredSeqs(std::vector<uint64_t>* out) const {
  for (uint32_t i = 0; i < raw_count_; ++i) {
    if (raw_[i].state == kRebuilt) out->push_back(static_cast<uint64_t>(origin_seq_) + i);
  }
}

}  // namespace zomirel
