// The packets of one frame part as they arrive: raw packets in their slots,
// parity packets in theirs, lost raw packets rebuilt from parity as soon as
// enough packets are here, and the frame bytes put back together once every
// raw slot holds data. Used by the packet joiner on the down stream's thread
// only.
#pragma once

#include <cstdint>
#include <vector>

#include "qumo/src/UDT/FecCodec.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class UdtPkgGroup {
 public:
  enum Kind : uint32_t {
    kRaw = 1,
    kFec = 2,
  };
  enum SlotState : uint32_t {
    kEmpty = 0,
    kReceived = 1,
    kRebuilt = 2,
  };
  static constexpr uint32_t kMaxRawSlots = 200;
  static constexpr uint32_t kMaxFecSlots = 128;
  // Frames of this length or more are refused.
  static constexpr int64_t kMaxFrameLength = 3110400;

  struct Params {
    uint32_t payload_length = 0;
    uint32_t part_count = 1;
    uint32_t part_index = 0;
    uint8_t generator = FecCodec::kVandermonde;
    uint64_t timestamp = 0;
    uint32_t stream_type = 0;
    uint32_t frame_type = 0;
    uint32_t frame_index = 0;
    uint32_t gop_index = 0;
    uint32_t raw_count = 0;
    uint32_t fec_count = 0;
    uint64_t arrival_ms = 0;
  };

  // `codec` is the joiner's, shared by its groups (its tables are built once;
  // groups use it one at a time on the joiner's thread) and outlives them.
  UdtPkgGroup(const Params& params, FecCodec* codec);
  UdtPkgGroup(const UdtPkgGroup&) = delete;
  UdtPkgGroup& operator=(const UdtPkgGroup&) = delete;

  // Files one packet (kind kRaw or kFec, `index` within its kind). False,
  // logged and with nothing changed, for a payload length other than the
  // group's, an index outside its kind's count or an unknown kind. Once the
  // group is complete packets are ignored (true).
  bool AddUdtPkg(uint32_t kind, uint64_t packet_number, uint32_t index, const uint8_t* payload,
                 uint32_t length, bool form3);
  // The frame of a complete group; false (logged) when it is incomplete or
  // its bytes cannot be put together whole. May be called again.
  bool GetVideoFrame(ZoSVideoFrame* out) const;
  bool IsSamePart(uint32_t part_count, uint32_t part_index, uint32_t frame_index,
                  uint32_t gop_index, uint64_t timestamp) const;
  bool IsSameFrame(uint32_t part_count, uint32_t frame_index, uint32_t gop_index,
                   uint64_t timestamp) const;
  // originSeq + index of every raw packet that parity rebuilt.
  void GetRecoveredSeqs(std::vector<uint64_t>* out) const;

  bool complete() const { return complete_; }
  uint32_t part_index() const { return part_index_; }
  uint32_t part_count() const { return part_count_; }
  uint32_t raw_count() const { return raw_count_; }
  uint32_t fec_count() const { return fec_count_; }
  uint32_t payload_length() const { return payload_length_; }
  uint64_t arrival_ms() const { return arrival_ms_; }
  uint64_t creation_tick() const { return creation_tick_; }
  uint32_t origin_seq() const { return origin_seq_; }
  uint32_t frame_type() const { return frame_type_; }
  uint32_t gop_index() const { return gop_index_; }

 private:
  struct Slot {
    uint32_t state = kEmpty;
    uint32_t index = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    uint64_t packet_number = 0;
  };

  void DoFECRecover();
  void ParseFrameHead();
  // Every raw slot holds data.
  bool AllRawHeld() const;

  FecCodec* codec_ = nullptr;
  uint8_t generator_ = FecCodec::kVandermonde;
  uint32_t payload_length_ = 0;
  uint32_t part_count_ = 1;
  uint32_t part_index_ = 0;
  uint64_t timestamp_ = 0;
  uint32_t stream_type_ = 0;
  uint32_t frame_type_ = 0;
  uint32_t frame_index_ = 0;
  uint32_t gop_index_ = 0;
  uint32_t raw_count_ = 0;
  uint32_t fec_count_ = 0;
  uint32_t ref_frame_index_ = 0;
  uint32_t rotation_ = 0;
  uint32_t frame_kind_ = 0;
  uint32_t zero_fill_number_ = 0;
  uint32_t origin_seq_ = 0;
  uint32_t frame_head_len_ = 0;
  uint32_t raw_received_ = 0;
  uint32_t fec_received_ = 0;
  Slot raw_[kMaxRawSlots];
  Slot fec_[kMaxFecSlots];
  bool complete_ = false;
  uint64_t arrival_ms_ = 0;
  uint64_t creation_tick_ = 0;
};

}  // namespace zomirel
