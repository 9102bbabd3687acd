// Hand-made H.264 units for the tests of the QP parser and the quality
// estimator: parameter sets and slice headers with exactly the fields the
// parser reads, wrapped as Annex-B units with emulation prevention.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel::test {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  BitWriter& U(uint32_t count, uint64_t value) {
    for (uint32_t i = count; i-- > 0;) Bit((value >> i) & 1);
    return *this;
  }
  BitWriter& Ue(uint64_t value) {
    const uint64_t v = value + 1;
    uint32_t bits = 0;
    while ((v >> bits) > 1) ++bits;
    U(bits, 0);
    return U(bits + 1, v);
  }
  BitWriter& Se(int64_t value) {
    return Ue(value > 0 ? static_cast<uint64_t>(value) * 2 - 1 : static_cast<uint64_t>(-value) * 2);
  }
  // The stop bit and zeros to the byte boundary.
  Bytes Finish() {
    Bit(1);
    while (bits_ % 8 != 0) Bit(0);
    return bytes_;
  }

 private:
  void Bit(uint64_t bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  Bytes bytes_;
  uint64_t bits_ = 0;
};

// 00 00 00 01, the header byte, then the payload with 03 put after every
// 00 00 that a byte of 0..3 follows.
inline Bytes Nal(uint8_t header, const Bytes& rbsp) {
  Bytes out = {0, 0, 0, 1, header};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SpsFields {
  uint32_t profile = 66;
  uint32_t id = 0;
  uint32_t chroma_format_idc = 1;  // written for profiles 100 and up
  uint32_t bit_depth_luma_minus8 = 0;
  bool scaling_matrix = false;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 0;
  uint32_t max_num_ref_frames = 1;
  uint32_t width_mbs = 80;
  uint32_t height_mbs = 45;
  bool frame_mbs_only = true;
};

inline Bytes Sps(const SpsFields& f) {
  BitWriter w;
  w.U(8, f.profile).U(8, 0).U(8, 31).Ue(f.id);
  if (f.profile >= 100) {
    w.Ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.U(1, 0);
    w.Ue(f.bit_depth_luma_minus8).Ue(f.bit_depth_luma_minus8).U(1, 0).U(1, f.scaling_matrix);
    if (f.scaling_matrix) {
      const int lists = f.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        // Every other list present: a few deltas, then one that makes the
        // next scale 0 and ends the list.
        if (i % 2 == 0) {
          w.U(1, 1).Se(3).Se(-2).Se(-9);
        } else {
          w.U(1, 0);
        }
      }
    }
  }
  w.Ue(f.log2_max_frame_num_minus4).Ue(f.poc_type);
  if (f.poc_type == 0) w.Ue(f.log2_max_poc_lsb_minus4);
  if (f.poc_type == 1) w.U(1, 1).Se(0).Se(0).Ue(2).Se(1).Se(-1);  // delta always zero
  w.Ue(f.max_num_ref_frames).U(1, 0).Ue(f.width_mbs - 1).Ue(f.height_mbs - 1).U(1, f.frame_mbs_only);
  w.U(1, 1).U(1, 0).U(1, 0);  // direct_8x8_inference, cropping, vui
  return Nal(0x67, w.Finish());
}

struct PpsFields {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  bool cabac = false;
  bool bottom_field_poc = false;
  uint32_t ref_l0_minus1 = 0;
  uint32_t ref_l1_minus1 = 0;
  bool weighted_pred = false;
  uint32_t weighted_bipred = 0;
  int32_t pic_init_qp_minus26 = 0;
  bool redundant_pic_cnt = false;
};

inline Bytes Pps(const PpsFields& f) {
  BitWriter w;
  w.Ue(f.id).Ue(f.sps_id).U(1, f.cabac).U(1, f.bottom_field_poc).Ue(0);
  w.Ue(f.ref_l0_minus1).Ue(f.ref_l1_minus1).U(1, f.weighted_pred).U(2, f.weighted_bipred);
  w.Se(f.pic_init_qp_minus26).Se(0).Se(0).U(1, 1).U(1, 0).U(1, f.redundant_pic_cnt);
  return Nal(0x68, w.Finish());
}

// A slice header for the SPS and PPS above (their field values passed in),
// followed by a few bits standing in for the slice data.
struct SliceFields {
  uint8_t header = 0x65;  // nal_ref_idc 3, type 5
  uint32_t slice_type = 7;
  uint32_t pps_id = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t frame_num = 0;
  uint32_t log2_max_poc_lsb = 4;
  uint32_t poc_lsb = 0;
  // P slices.
  bool override_refs = false;
  uint32_t ref_l0_minus1 = 0;
  bool weights = false;   // write a weight table (the PPS asks for one)
  bool chroma = true;     // chroma_format_idc is not 0
  uint32_t refs_weighted = 1;
  bool adaptive_marking = false;
  bool cabac = false;
  int32_t qp_delta = 0;
};

inline Bytes Slice(const SliceFields& f) {
  BitWriter w;
  const uint32_t type = f.slice_type % 5;
  const bool lists = type != 2 && type != 4;
  w.Ue(0).Ue(f.slice_type).Ue(f.pps_id).U(f.log2_max_frame_num, f.frame_num);
  if ((f.header & 31) == 5) w.Ue(0);
  w.U(f.log2_max_poc_lsb, f.poc_lsb);
  if (lists) {
    if (type == 1) w.U(1, 1);
    w.U(1, f.override_refs);
    if (f.override_refs) w.Ue(f.ref_l0_minus1);
    w.U(1, 0);  // no list modification
    if (f.weights) {
      w.Ue(5);
      if (f.chroma) w.Ue(4);
      for (uint32_t i = 0; i < f.refs_weighted; ++i) {
        w.U(1, 1).Se(40).Se(-3);
        if (f.chroma) w.U(1, 1).Se(17).Se(2).Se(-17).Se(-2);
      }
    }
  }
  if ((f.header >> 5) != 0) {
    if ((f.header & 31) == 5) {
      w.U(2, 0);
    } else {
      w.U(1, f.adaptive_marking);
      if (f.adaptive_marking) w.Ue(1).Ue(0).Ue(0);
    }
  }
  if (lists && f.cabac) w.Ue(1);
  w.Se(f.qp_delta);
  w.U(12, 0xB5D);
  return Nal(f.header, w.Finish());
}

}  // namespace zomirel::test
