// Reads what an H.264 encoder wrote about references, for tests: the NAL
// units of an Annex-B stream with their start-code lengths, SEI payloads,
// and each slice header up to and including its reference picture marking.
// It trusts its input (our own encoder's output) only as far as a bounded
// bit reader does: a unit that runs past its end is reported as not parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace zomirel::test {

struct H264Nal {
  int type = 0;
  int ref_idc = 0;
  int start_code_bytes = 0;      // 3 or 4
  std::vector<uint8_t> rbsp;     // payload after the header byte, emulation prevention removed
};

// The units of an Annex-B byte stream, in order.
std::vector<H264Nal> SplitAnnexB(const uint8_t* data, size_t size);
inline std::vector<H264Nal> SplitAnnexB(const std::vector<uint8_t>& bytes) {
  return SplitAnnexB(bytes.data(), bytes.size());
}

struct H264SeiMessage {
  int type = 0;
  std::vector<uint8_t> payload;
};
// The messages of one SEI unit's RBSP.
std::vector<H264SeiMessage> ParseSei(const std::vector<uint8_t>& rbsp);

struct H264ListModification {
  int idc = 0;
  uint32_t value = 0;  // abs_diff_pic_num_minus1 or long_term_pic_num
};

struct H264MarkingOperation {
  int op = 0;
  uint32_t value = 0;  // the operation's argument (none for 0 and 5)
};

struct H264SliceHeader {
  bool parsed = false;
  bool idr = false;
  int nal_ref_idc = 0;
  int slice_type = 0;  // 0 P, 1 B, 2 I (mod 5)
  int qp = 0;          // pic_init_qp + slice_qp_delta (0 when not read)
  uint32_t frame_num = 0;
  uint32_t num_ref_idx_l0_active = 0;
  bool list0_modified = false;
  std::vector<H264ListModification> list0;
  bool long_term_reference_flag = false;  // IDR
  bool adaptive_marking = false;          // non-IDR
  std::vector<H264MarkingOperation> marking;  // without the closing 0
};

// Keeps the parameter sets it meets; parses the slices of an access unit.
class H264SliceHeaderReader {
 public:
  // Every slice header of the units given, in order; parameter sets among
  // them are taken first.
  std::vector<H264SliceHeader> Read(const std::vector<H264Nal>& nals);

 private:
  struct Sps {
    uint32_t log2_max_frame_num = 4;
    uint32_t poc_type = 0;
    uint32_t log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false;
    bool frame_mbs_only = true;
    uint32_t chroma_format_idc = 1;
  };
  struct Pps {
    uint32_t sps_id = 0;
    bool bottom_field_pic_order = false;
    uint32_t num_ref_idx_l0_default = 1;
    uint32_t num_ref_idx_l1_default = 1;
    bool weighted_pred = false;
    uint32_t weighted_bipred_idc = 0;
    int pic_init_qp = 26;
    bool redundant_pic_cnt = false;
    bool deblocking_filter_control = false;
    bool cabac = false;
  };
  bool ParseSps(const H264Nal& nal);
  bool ParsePps(const H264Nal& nal);
  H264SliceHeader ParseSlice(const H264Nal& nal) const;

  std::map<uint32_t, Sps> sps_;
  std::map<uint32_t, Pps> pps_;
};

}  // namespace zomirel::test
