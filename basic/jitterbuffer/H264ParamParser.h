// Reads the quantiser of each H.264 access unit without decoding it: walks
// the Annex-B units, keeps every sequence and picture parameter set it meets
// and parses each slice header as far as slice_qp_delta. The bytes come from
// a remote peer: every value that sizes a later read is bounded, and a unit
// that breaks a bound or runs past its end fails alone, leaving the QP of
// the last slice that parsed. Not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zomirel {

class H264ParamParser {
 public:
  H264ParamParser();
  ~H264ParamParser();
  H264ParamParser(const H264ParamParser&) = delete;
  H264ParamParser& operator=(const H264ParamParser&) = delete;

  // The QP after parsing the access unit: that of its last slice that
  // parsed, or of an earlier unit's (0 before any). -1 for no data.
  int32_t ParseFrameQp(const uint8_t* data, uint64_t length);

  // The lowest set bit of a unit's last byte, counted from 1; 0 for 0.
  static uint32_t TrailingBits(uint8_t last);

 private:
  struct Sps {
    uint32_t chroma_format_idc = 1;
    uint32_t log2_max_frame_num = 4;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb = 4;
    uint32_t delta_pic_order_always_zero_flag = 0;
    uint32_t frame_mbs_only_flag = 1;
    uint32_t bit_depth_luma = 8;
  };
  struct Pps {
    uint32_t seq_parameter_set_id = 0;
    uint32_t entropy_coding_mode_flag = 0;
    uint32_t bottom_field_pic_order_in_frame_present_flag = 0;
    std::array<uint32_t, 2> default_ref_count = {1, 1};
    uint32_t weighted_pred_flag = 0;
    uint32_t weighted_bipred_idc = 0;
    int64_t pic_init_qp = 26;
    uint32_t redundant_pic_cnt_present_flag = 0;
  };
  class BitReader;

  // The payload of the unit whose header byte is at `data`, emulation
  // prevention removed, into rbsp_; answers the bytes the unit takes.
  uint64_t ExtractRbsp(const uint8_t* data, uint64_t length);
  bool ParseSps(BitReader& bits);
  bool ParsePps(BitReader& bits);
  bool ParseSliceHeader(BitReader& bits);
  static bool SkipScalingList(BitReader& bits, uint32_t size);
  bool SkipRefPicListModification(BitReader& bits, bool field);
  bool SkipPredWeightTable(BitReader& bits, uint32_t slice_type);
  bool SkipDecRefPicMarking(BitReader& bits, bool field);

  Sps active_sps_;
  Pps active_pps_;
  std::array<uint32_t, 2> ref_count_ = {0, 0};
  uint32_t list_count_ = 0;
  uint32_t nal_ref_idc_ = 0;
  uint32_t nal_unit_type_ = 0;
  std::array<std::unique_ptr<Sps>, 32> sps_;
  std::array<std::unique_ptr<Pps>, 256> pps_;
  int32_t qp_ = 0;
  // Kept between units: the payload and its zero padding.
  std::vector<uint8_t> rbsp_;
};

}  // namespace zomirel
