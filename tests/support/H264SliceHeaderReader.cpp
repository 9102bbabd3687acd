/*
 * Turns an Annex-B stream into slice headers in two stages: one pass finds the start codes and
 * strips emulation prevention bytes, the next reads the resulting payloads bit by bit. Parameter
 * sets are stored by id and looked up by each slice, because they decide which header fields are
 * present and how wide they are. Fields of no interest are still read, since one skipped bit would
 * shift everything after it. Reading past the end sets a lasting failure flag, which the parsers
 * check before they accept a result.
 */
#include "tests/support/H264SliceHeaderReader.h"

namespace zomirel::test {

namespace {

class SliceBitReader {
 public:
  explicit SliceBitReader(const std::vector<uint8_t>& data) : data_(data) {}

  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  // Most significant bit first. Past the end it gives 0 and sets failed_, which is never cleared,
  // so callers may read on and check once at the end.
  uint32_t Bit() {
    if (pos_ >= data_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }
  // Unsigned Exp-Golomb: n zeros, a one, then n more bits. For 00101, n is 2 and the last bits are
  // 01, so the value is 4 - 1 + 1 = 4. More than 31 zeros would not fit 32 bits and counts as
  // failure.
  uint32_t Ue() {
    int zeros = 0;
    while (!failed_ && Bit() == 0) {
      if (++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (failed_) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  // Signed values alternate around zero: codes 1, 2, 3, 4 give 1, -1, 2, -2.
  int32_t Se() {
    const uint32_t k = Ue();
    return k % 2 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed() const { return failed_; }
  size_t bytes_used() const { return (pos_ + 7) / 8; }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Only moves the reader past the list. Once next becomes 0 the remaining entries repeat the last
// value and have no bits in the stream, so nothing more is read.
void SkipSliceScalingList(SliceBitReader& bits, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !bits.failed(); ++j) {
    if (next != 0) next = (last + bits.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::vector<H264Nal> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<H264Nal> nals;
  size_t i = 0;
  auto start_at = [&](size_t at) { return at + 2 < size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1; };
  while (i < size && !start_at(i)) ++i;
  while (i < size) {
    // The three-byte pattern also matches inside 00 00 00 01, one byte late; a zero just before it
    // shows the longer form.
    const int start_bytes = (i > 0 && data[i - 1] == 0) ? 4 : 3;
    size_t begin = i + 3;
    size_t end = begin;
    while (end < size && !start_at(end)) ++end;
    size_t payload_end = end;
    // A zero before the next start code belongs to that code.
    if (end < size && payload_end > begin && data[payload_end - 1] == 0) --payload_end;
    if (begin < payload_end) {
      H264Nal nal;
      nal.type = data[begin] & 0x1f;
      nal.ref_idc = (data[begin] >> 5) & 3;
      nal.start_code_bytes = start_bytes;
      int zeros = 0;
      for (size_t k = begin + 1; k < payload_end; ++k) {
        // After two zeros a 3 is only stuffing: 00 00 03 01 becomes 00 00 01. The zero count
        // starts afresh after it.
        if (zeros >= 2 && data[k] == 3) {
          zeros = 0;
          continue;
        }
        zeros = data[k] == 0 ? zeros + 1 : 0;
        nal.rbsp.push_back(data[k]);
      }
      nals.push_back(std::move(nal));
    }
    i = end;
  }
  return nals;
}

// Type and size are each a run of 0xff bytes plus one last byte, all added up: ff 05 means 260. A
// message whose size runs past the end is dropped and ends the parse, but those before it are
// kept.
std::vector<H264SeiMessage> ParseSei(const std::vector<uint8_t>& rbsp) {
  std::vector<H264SeiMessage> messages;
  size_t i = 0;
  // The last byte holds the trailing bits.
  while (i + 1 < rbsp.size()) {
    int type = 0, size = 0;
    while (i < rbsp.size() && rbsp[i] == 0xff) type += rbsp[i++];
    if (i >= rbsp.size()) break;
    type += rbsp[i++];
    while (i < rbsp.size() && rbsp[i] == 0xff) size += rbsp[i++];
    if (i >= rbsp.size()) break;
    size += rbsp[i++];
    if (i + size > rbsp.size()) break;
    messages.push_back({type, std::vector<uint8_t>(rbsp.begin() + i, rbsp.begin() + i + size)});
    i += size;
  }
  return messages;
}

bool H264SliceHeaderReader::ParseSps(const H264Nal& nal) {
  SliceBitReader bits(nal.rbsp);
  const uint32_t profile = bits.Bits(8);
  bits.Bits(16);  // constraint flags, level
  const uint32_t id = bits.Ue();
  Sps sps;
  // Only these profiles carry the chroma format, bit depths and scaling lists here; for others the
  // defaults of Sps stand.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128) {
    sps.chroma_format_idc = bits.Ue();
    if (sps.chroma_format_idc == 3) bits.Bit();
    bits.Ue();
    bits.Ue();
    bits.Bit();
    if (bits.Bit()) {
      // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; 4:4:4 has six of the
      // latter instead of two.
      for (int i = 0; i < (sps.chroma_format_idc != 3 ? 8 : 12); ++i) {
        if (bits.Bit()) SkipSliceScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }
  sps.log2_max_frame_num = bits.Ue() + 4;
  sps.poc_type = bits.Ue();
  if (sps.poc_type == 0) {
    sps.log2_max_poc_lsb = bits.Ue() + 4;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = bits.Bit();
    bits.Se();
    bits.Se();
    const uint32_t cycle = bits.Ue();
    for (uint32_t i = 0; i < cycle && !bits.failed(); ++i) bits.Se();
  }
  bits.Ue();  // max_num_ref_frames
  bits.Bit();
  bits.Ue();
  bits.Ue();
  sps.frame_mbs_only = bits.Bit();
  // A set that fails is not stored, so an earlier one with the same id stays in force.
  if (bits.failed() || id > 31) return false;
  sps_[id] = sps;
  return true;
}

bool H264SliceHeaderReader::ParsePps(const H264Nal& nal) {
  SliceBitReader bits(nal.rbsp);
  const uint32_t id = bits.Ue();
  Pps pps;
  pps.sps_id = bits.Ue();
  pps.cabac = bits.Bit();
  pps.bottom_field_pic_order = bits.Bit();
  if (bits.Ue() > 0) return false;  // slice groups: not written by the encoders tested
  pps.num_ref_idx_l0_default = bits.Ue() + 1;
  pps.num_ref_idx_l1_default = bits.Ue() + 1;
  pps.weighted_pred = bits.Bit();
  pps.weighted_bipred_idc = bits.Bits(2);
  pps.pic_init_qp = 26 + bits.Se();
  bits.Se();
  bits.Se();
  pps.deblocking_filter_control = bits.Bit();
  bits.Bit();  // constrained_intra_pred
  pps.redundant_pic_cnt = bits.Bit();
  if (bits.failed() || id > 255) return false;
  pps_[id] = pps;
  return true;
}

// Reads the fields in the order of the slice header syntax. When a parameter set is unknown it
// returns early with parsed false and only the fields filled so far.
H264SliceHeader H264SliceHeaderReader::ParseSlice(const H264Nal& nal) const {
  H264SliceHeader sh;
  sh.idr = nal.type == 5;
  sh.nal_ref_idc = nal.ref_idc;
  SliceBitReader bits(nal.rbsp);
  bits.Ue();  // first_mb_in_slice
  sh.slice_type = static_cast<int>(bits.Ue() % 5);
  const auto pps_at = pps_.find(bits.Ue());
  if (pps_at == pps_.end()) return sh;
  const Pps& pps = pps_at->second;
  const auto sps_at = sps_.find(pps.sps_id);
  if (sps_at == sps_.end()) return sh;
  const Sps& sps = sps_at->second;
  sh.frame_num = bits.Bits(static_cast<int>(sps.log2_max_frame_num));
  bool field = false;
  if (!sps.frame_mbs_only) {
    field = bits.Bit();
    if (field) bits.Bit();
  }
  if (sh.idr) bits.Ue();
  if (sps.poc_type == 0) {
    bits.Bits(static_cast<int>(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order && !field) bits.Se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    bits.Se();
    if (pps.bottom_field_pic_order && !field) bits.Se();
  }
  if (pps.redundant_pic_cnt) bits.Ue();
  if (sh.slice_type == 1) bits.Bit();  // direct_spatial_mv_pred
  // The defaults of the picture parameter set hold unless the slice overrides them. The list 1
  // count is needed only to walk the weight table below.
  sh.num_ref_idx_l0_active = pps.num_ref_idx_l0_default;
  uint32_t l1_active = pps.num_ref_idx_l1_default;
  if (sh.slice_type == 0 || sh.slice_type == 1) {
    if (bits.Bit()) {
      sh.num_ref_idx_l0_active = bits.Ue() + 1;
      if (sh.slice_type == 1) l1_active = bits.Ue() + 1;
    }
  }
  if (sh.slice_type != 2) {
    sh.list0_modified = bits.Bit();
    if (sh.list0_modified) {
      for (int n = 0; n < 33 && !bits.failed(); ++n) {
        const uint32_t idc = bits.Ue();
        if (idc == 3) break;
        sh.list0.push_back({static_cast<int>(idc), bits.Ue()});
      }
    }
    if (sh.slice_type == 1 && bits.Bit()) {
      for (int n = 0; n < 33 && !bits.failed(); ++n) {
        if (bits.Ue() == 3) break;
        bits.Ue();
      }
    }
  }
  // The weight table is not kept, but its length depends on the reference counts and flags, and
  // the marking that follows can be found only by walking it.
  if ((pps.weighted_pred && sh.slice_type == 0) || (pps.weighted_bipred_idc == 1 && sh.slice_type == 1)) {
    bits.Ue();
    if (sps.chroma_format_idc != 0) bits.Ue();
    const int lists = sh.slice_type == 1 ? 2 : 1;
    for (int list = 0; list < lists; ++list) {
      const uint32_t count = list == 0 ? sh.num_ref_idx_l0_active : l1_active;
      for (uint32_t i = 0; i < count && !bits.failed(); ++i) {
        if (bits.Bit()) {
          bits.Se();
          bits.Se();
        }
        if (sps.chroma_format_idc != 0 && bits.Bit()) {
          // A weight and an offset for each of the two chroma planes.
          for (int j = 0; j < 4; ++j) bits.Se();
        }
      }
    }
  }
  if (nal.ref_idc != 0) {
    if (sh.idr) {
      bits.Bit();  // no_output_of_prior_pics
      sh.long_term_reference_flag = bits.Bit();
    } else {
      sh.adaptive_marking = bits.Bit();
      if (sh.adaptive_marking) {
        for (int n = 0; n < 66 && !bits.failed(); ++n) {
          const uint32_t op = bits.Ue();
          if (op == 0) break;
          H264MarkingOperation operation{static_cast<int>(op), 0};
          if (op == 1 || op == 2 || op == 4 || op == 6) operation.value = bits.Ue();
          // Operation 3 has two arguments; the second is read to keep the position but not stored.
          if (op == 3) {
            operation.value = bits.Ue();
            bits.Ue();
          }
          sh.marking.push_back(operation);
        }
      }
    }
  }
  if (pps.cabac && sh.slice_type != 2) bits.Ue();
  sh.qp = pps.pic_init_qp + bits.Se();
  sh.parsed = !bits.failed();
  return sh;
}

// Units are taken in order, so a slice sees the parameter sets that came before it, including
// those of earlier calls. A slice that cannot be parsed still gets an entry, with parsed false.
std::vector<H264SliceHeader> H264SliceHeaderReader::Read(const std::vector<H264Nal>& nals) {
  std::vector<H264SliceHeader> slices;
  for (const H264Nal& nal : nals) {
    if (nal.type == 7) {
      ParseSps(nal);
    } else if (nal.type == 8) {
      ParsePps(nal);
    } else if (nal.type == 1 || nal.type == 5) {
      slices.push_back(ParseSlice(nal));
    }
  }
  return slices;
}

}  // namespace zomirel::test
