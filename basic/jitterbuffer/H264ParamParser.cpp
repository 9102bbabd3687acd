/*
 * Finds the luma QP of the slices in an H.264 byte stream. It walks the 00 00 01 start codes,
 * turns the unit behind each into a padded payload and passes that to the parser for its type.
 * Parameter sets are kept by id; a slice header names a picture set, which names a sequence set,
 * and both decide which fields follow and how wide they are. Sequence sets must therefore arrive
 * before picture sets, and those before slices, in one buffer or over several calls. Unneeded
 * fields are still read, because their codes vary in length.
 */
#include "basic/jitterbuffer/H264ParamParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zomirel {
namespace {

// Zero bytes after every payload: reads that run off a unit see zeros this
// far, and fail beyond.
constexpr uint64_t kRbspPadding = 16;
// Exp-Golomb codes longer than this do not fit 32 bits.
constexpr uint32_t kMaxGolombZeros = 31;
// H.264's own bound on both log2 fields (minus 4).
constexpr uint32_t kMaxLog2Minus4 = 12;
constexpr uint64_t kMaxMbDimension = 134217727;
// Longer than the longest slice header the bounds allow (weights for 2 x 32
// references, 33 list modifications per list, 6 marking operations).
constexpr uint64_t kSliceHeaderBytes = 8192;

// These are the values left after ParseSliceHeader has folded types 5 to 9 onto 0 to 4.
constexpr uint32_t kSliceP = 0;
constexpr uint32_t kSliceB = 1;
constexpr uint32_t kSliceI = 2;
constexpr uint32_t kSliceSp = 3;
constexpr uint32_t kSliceSi = 4;

bool HasLists(uint32_t slice_type) { return slice_type != kSliceI && slice_type != kSliceSi; }

}  // namespace

// Most significant bit first over a padded payload; a read past the padding
// sets the failure flag and answers 0 from then on.
class H264ParamParser::BitReader {
 public:
  BitReader(const uint8_t* data, uint64_t bytes) : data_(data), limit_(bytes * 8) {}

  bool failed() const { return failed_; }

  uint32_t Bits(uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  uint32_t Bit() {
    if (failed_ || position_ >= limit_) {
      failed_ = true;
      return 0;
    }
    // Position 10, for example, is bit 5 of byte 1.
    const uint32_t bit = (data_[position_ >> 3] >> (7 - (position_ & 7))) & 1;
    ++position_;
    return bit;
  }
  uint32_t Ue() {
    uint32_t zeros = 0;
    while (Bit() == 0) {
      // The 32nd zero fails the reader. With 31 zeros the largest result is 2^32 - 2, which still
      // fits the return type.
      if (failed_ || ++zeros > kMaxGolombZeros) {
        failed_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    // For 00101 the loop counts two zeros and consumes the 1, Bits(2) reads 01, and the result is
    // 4 - 1 + 1 = 4.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
  int64_t Se() {
    const uint64_t k = Ue();
    return (k & 1) != 0 ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

 private:
  const uint8_t* data_;
  uint64_t limit_;
  uint64_t position_ = 0;
  bool failed_ = false;
};

H264ParamParser::H264ParamParser() = default;
H264ParamParser::~H264ParamParser() = default;

// Counts from the low end up to and including the lowest set bit: 0x80 gives 8, 0x50 gives 5 and
// 0x01 gives 1. A zero byte gives 0.
uint32_t H264ParamParser::TrailingBits(uint8_t last) {
  for (uint32_t i = 0; i < 8; ++i) {
    if ((last >> i) & 1) return i + 1;
  }
  return 0;
}

int32_t H264ParamParser::ParseFrameQp(const uint8_t* data, uint64_t length) {
  if (data == nullptr || length == 0) return -1;
  uint64_t p = 0;
  while (p + 3 < length) {
    // i is the index just past the three bytes under test, so on a match data[i] is the unit's
    // header byte. It may equal length, since the test reads no further than i - 1.
    uint64_t i = p + 3;
    while (i <= length && !(data[i - 3] == 0 && data[i - 2] == 0 && data[i - 1] == 1)) ++i;
    // No further start code, or one with no header byte behind it.
    if (i >= length) break;
    // The returned end is counted from the header byte, so the next search begins on the zeros
    // that closed this unit and sees the following start code whole.
    p = i + ExtractRbsp(data + i, length - i);
    const uint64_t payload = rbsp_.size() - kRbspPadding;
    BitReader bits(rbsp_.data(), rbsp_.size());
    // The parsers' results are not looked at: a unit that fails is dropped and the walk goes on.
    switch (nal_unit_type_) {
      case 1:
      case 2:
      case 5:
        if (payload > 0) ParseSliceHeader(bits);
        break;
      case 7:
        if (payload > 0) ParseSps(bits);
        break;
      case 8:
        if (payload > 0) ParsePps(bits);
        break;
      default:
        break;
    }
  }
  // This is the QP of the last slice that parsed. qp_ is not reset on entry, so a buffer holding
  // parameter sets alone returns the earlier value.
  return qp_;
}

// Needs at least the header byte, which ParseFrameQp checks before the call. Fills rbsp_ with what
// follows the header and returns where the unit ends, even if a long slice was copied only in
// part.
uint64_t H264ParamParser::ExtractRbsp(const uint8_t* data, uint64_t length) {
  nal_ref_idc_ = data[0] >> 5;
  nal_unit_type_ = data[0] & 31;
  // The unit ends before the first 00 00 that a byte of 0..2 follows;
  // memchr finds the zeros, which picture data holds few of.
  uint64_t end = length;
  // The loop bound and the search length keep data[j + 1] and data[j + 2] inside the buffer for
  // whichever zero memchr finds.
  for (uint64_t j = 1; j + 2 < length;) {
    const void* zero = std::memchr(data + j, 0, length - 2 - j);
    if (zero == nullptr) break;
    j = static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data);
    if (data[j + 1] == 0 && data[j + 2] <= 2) {
      end = j;
      break;
    }
    ++j;
  }
  // A slice header is read only this far (its bounded fields cannot run
  // longer); the rest of the slice is picture data nobody reads here.
  const bool slice = nal_unit_type_ == 1 || nal_unit_type_ == 2 || nal_unit_type_ == 5;
  const uint64_t copy_end = slice ? std::min(end, uint64_t{1} + kSliceHeaderBytes) : end;
  // Dropping bytes only shortens the copy, so this size is enough; the last resize cuts it to the
  // real length.
  rbsp_.resize(copy_end + kRbspPadding);
  // Runs without zeros are copied whole. Inside a unit two zeros are always
  // followed by 03 (dropped: it only keeps the pair from reading as a start
  // code) or by a byte above 3.
  uint64_t out = 0;
  uint64_t j = 1;
  while (j < copy_end) {
    const void* zero = std::memchr(data + j, 0, copy_end - j);
    const uint64_t run_end =
        zero == nullptr ? copy_end : static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data);
    std::memcpy(rbsp_.data() + out, data + j, run_end - j);
    out += run_end - j;
    j = run_end;
    if (j >= copy_end) break;
    rbsp_[out++] = 0;
    // For 00 00 03 01 both zeros are written, j steps over the 03, and the next run copies the 01.
    if (++j < copy_end && data[j] == 0) {
      rbsp_[out++] = 0;
      if (++j < copy_end && data[j] == 3) ++j;
    }
  }
  // rbsp_ is reused from unit to unit and can hold old bytes behind out, so the padding has to be
  // cleared explicitly.
  std::fill(rbsp_.begin() + static_cast<std::ptrdiff_t>(out), rbsp_.end(), 0);
  rbsp_.resize(out + kRbspPadding);
  return end;
}

bool H264ParamParser::SkipScalingList(BitReader& bits, uint32_t size) {
  if (bits.Bit() == 0) return !bits.failed();
  int64_t last = 8;
  int64_t next = 8;
  // Once next is 0 the rest of the list repeats the last value and no more deltas are sent.
  for (uint32_t j = 0; j < size && next != 0; ++j) {
    const int64_t delta = bits.Se();
    // In C++ the remainder of a negative number is negative, hence the added 256: last 8 with
    // delta -10 gives -2, then 254.
    next = ((last + delta) % 256 + 256) % 256;
    if (next != 0) last = next;
    if (bits.failed()) return false;
  }
  return !bits.failed();
}

// Builds the set in a new object and stores it only after the last check, so a broken set leaves
// the one already held under that id untouched.
bool H264ParamParser::ParseSps(BitReader& bits) {
  auto sps = std::make_unique<Sps>();
  const uint32_t profile_idc = bits.Bits(8);
  bits.Bits(16);  // constraint flags, level
  const uint32_t id = bits.Ue();
  if (bits.failed() || id > 31) return false;
  if (profile_idc >= 100) {
    sps->chroma_format_idc = bits.Ue();
    if (sps->chroma_format_idc >= 4) return false;
    if (sps->chroma_format_idc == 3) bits.Bit();
    const uint32_t luma = bits.Ue();
    const uint32_t chroma = bits.Ue();
    if (luma > 4 || chroma > 4) return false;
    sps->bit_depth_luma = luma + 8;
    bits.Bit();  // qpprime_y_zero_transform_bypass_flag
    if (bits.Bit() != 0) {
      const uint32_t lists_8x8 = sps->chroma_format_idc == 3 ? 6 : 2;
      for (uint32_t i = 0; i < 6; ++i) {
        if (!SkipScalingList(bits, 16)) return false;
      }
      for (uint32_t i = 0; i < lists_8x8; ++i) {
        if (!SkipScalingList(bits, 64)) return false;
      }
    }
  }
  const uint32_t frame_num = bits.Ue();
  if (frame_num > kMaxLog2Minus4) return false;
  // The field is sent minus 4: a code of 0 means a 4-bit frame_num and the highest, 12, a 16-bit
  // one.
  sps->log2_max_frame_num = frame_num + 4;
  sps->pic_order_cnt_type = bits.Ue();
  if (sps->pic_order_cnt_type == 0) {
    const uint32_t lsb = bits.Ue();
    if (lsb > kMaxLog2Minus4) return false;
    sps->log2_max_pic_order_cnt_lsb = lsb + 4;
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = bits.Bit();
    bits.Se();
    bits.Se();
    const uint32_t cycle = bits.Ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !bits.failed(); ++i) bits.Se();
  } else if (sps->pic_order_cnt_type > 2) {
    return false;
  }
  if (bits.Ue() > 16) return false;  // max_num_ref_frames
  bits.Bit();                        // gaps_in_frame_num_value_allowed_flag
  const uint64_t width = uint64_t{bits.Ue()} + 1;
  const uint64_t height = uint64_t{bits.Ue()} + 1;
  if (width >= kMaxMbDimension || height >= kMaxMbDimension) return false;
  sps->frame_mbs_only_flag = bits.Bit();
  if (bits.failed()) return false;
  // Copied before the move, which leaves sps null.
  active_sps_ = *sps;
  sps_[id] = std::move(sps);
  return true;
}

// A picture set that names a sequence set not yet stored is refused and not kept.
bool H264ParamParser::ParsePps(BitReader& bits) {
  auto pps = std::make_unique<Pps>();
  const uint32_t id = bits.Ue();
  if (bits.failed() || id >= 256) return false;
  pps->seq_parameter_set_id = bits.Ue();
  if (bits.failed() || pps->seq_parameter_set_id >= 32 || !sps_[pps->seq_parameter_set_id]) {
    return false;
  }
  pps->entropy_coding_mode_flag = bits.Bit();
  pps->bottom_field_pic_order_in_frame_present_flag = bits.Bit();
  // Slice-group maps are not read: only their type.
  if (bits.Ue() > 0) bits.Ue();
  for (uint32_t list = 0; list < 2; ++list) {
    const uint32_t count = bits.Ue();
    if (count > 31) return false;
    pps->default_ref_count[list] = count + 1;
  }
  pps->weighted_pred_flag = bits.Bit();
  pps->weighted_bipred_idc = bits.Bits(2);
  // Sent as a difference from 26, so -3 gives 23; the slice header adds its own difference to
  // this.
  pps->pic_init_qp = 26 + bits.Se();
  bits.Se();    // pic_init_qs_minus26
  bits.Se();    // chroma_qp_index_offset
  bits.Bits(2);  // deblocking_filter_control_present_flag, constrained_intra_pred_flag
  pps->redundant_pic_cnt_present_flag = bits.Bit();
  // One check covers the reads above, because the failure flag stays set once raised.
  if (bits.failed()) return false;
  active_pps_ = *pps;
  pps_[id] = std::move(pps);
  return true;
}

bool H264ParamParser::SkipRefPicListModification(BitReader& bits, bool field) {
  // With log2_max_frame_num 4 the limit is 16 for a frame and 32 for a field. The code is sent
  // minus one, so in a frame 15 passes and 16 does not.
  const uint64_t max_pic_num = uint64_t{1} << (active_sps_.log2_max_frame_num + (field ? 1 : 0));
  for (uint32_t list = 0; list < list_count_; ++list) {
    if (bits.Bit() == 0) continue;
    for (uint32_t index = 0;; ++index) {
      const uint32_t idc = bits.Ue();
      if (bits.failed()) return false;
      // Tested before the count, so ref_count_[list] changes followed by the closing 3 are
      // accepted and one change more is not.
      if (idc == 3) break;
      if (idc > 3 || index >= ref_count_[list]) return false;
      if (idc == 2) {
        bits.Ue();  // long_term_pic_num
      } else if (uint64_t{bits.Ue()} + 1 > max_pic_num) {
        return false;
      }
    }
  }
  return !bits.failed();
}

// ref_count_ must already hold the slice's final counts, as they decide how many entries are read.
bool H264ParamParser::SkipPredWeightTable(BitReader& bits, uint32_t slice_type) {
  const bool chroma = active_sps_.chroma_format_idc != 0;
  bits.Ue();  // luma_log2_weight_denom
  if (chroma) bits.Ue();
  const uint32_t lists = slice_type == kSliceB ? 2 : 1;
  for (uint32_t list = 0; list < lists; ++list) {
    for (uint32_t i = 0; i < ref_count_[list]; ++i) {
      if (bits.Bit() != 0) {
        bits.Se();
        bits.Se();
      }
      if (chroma && bits.Bit() != 0) {
        for (int j = 0; j < 4; ++j) bits.Se();
      }
      if (bits.failed()) return false;
    }
  }
  return !bits.failed();
}

bool H264ParamParser::SkipDecRefPicMarking(BitReader& bits, bool field) {
  if (nal_unit_type_ == 5) {
    bits.Bits(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
    return !bits.failed();
  }
  if (bits.Bit() == 0) return !bits.failed();
  for (int i = 0; i < 6; ++i) {
    const uint32_t op = bits.Ue();
    if (bits.failed()) return false;
    if (op == 0) break;
    if (op > 6) return false;
    // Operation 3 carries a picture difference and a long-term index, so it passes through both
    // branches; operation 5 carries neither.
    if (op == 1 || op == 3) bits.Ue();  // difference_of_pic_nums_minus1
    if (op == 2 || op == 3 || op == 4 || op == 6) {
      const uint32_t value = bits.Ue();
      if (value >= 32) return false;
      // Values up to 15 pass. 16 also passes with operation 4, and 16 to 31 with operation 2 in a
      // field.
      if (value >= 16 && !(value == 16 && op == 4) && !(op == 2 && field)) return false;
    }
  }
  return !bits.failed();
}

// Reads as far as the slice's QP difference. qp_ is written last, so a refused slice leaves it
// alone, though the active sets and reference counts may have changed by then.
bool H264ParamParser::ParseSliceHeader(BitReader& bits) {
  bits.Ue();  // first_mb_in_slice
  uint32_t slice_type = bits.Ue();
  if (bits.failed() || slice_type > 9) return false;
  if (slice_type >= 5) slice_type -= 5;
  const uint32_t pps_id = bits.Ue();
  if (bits.failed() || pps_id >= 256 || !pps_[pps_id]) return false;
  active_pps_ = *pps_[pps_id];
  const uint32_t sps_id = active_pps_.seq_parameter_set_id;
  if (sps_id > 31 || !sps_[sps_id]) return false;
  active_sps_ = *sps_[sps_id];

  bits.Bits(active_sps_.log2_max_frame_num);  // frame_num
  bool field = false;
  if (active_sps_.frame_mbs_only_flag == 0) {
    field = bits.Bit() != 0;
    if (field) bits.Bit();  // bottom_field_flag
  }
  if (nal_unit_type_ == 5) bits.Ue();  // idr_pic_id
  if (active_sps_.pic_order_cnt_type == 0) {
    bits.Bits(active_sps_.log2_max_pic_order_cnt_lsb);
    if (!field && active_pps_.bottom_field_pic_order_in_frame_present_flag != 0) bits.Se();
  } else if (active_sps_.pic_order_cnt_type == 1 &&
             active_sps_.delta_pic_order_always_zero_flag == 0) {
    bits.Se();
    if (!field && active_pps_.bottom_field_pic_order_in_frame_present_flag != 0) bits.Se();
  }
  if (active_pps_.redundant_pic_cnt_present_flag != 0) bits.Ue();

  ref_count_ = active_pps_.default_ref_count;
  if (HasLists(slice_type)) {
    list_count_ = slice_type == kSliceB ? 2 : 1;
    if (slice_type == kSliceB) bits.Bit();  // direct_spatial_mv_pred_flag
    if (bits.Bit() != 0) {
      // Capped so that the sum cannot wrap; the range check below refuses it.
      ref_count_[0] = std::min<uint32_t>(bits.Ue(), 32) + 1;
      if (slice_type == kSliceB) ref_count_[1] = std::min<uint32_t>(bits.Ue(), 32) + 1;
    }
    // A picture set may give a default of 32, which a field accepts and a frame does not.
    const uint32_t max = field ? 32 : 16;
    for (uint32_t count : ref_count_) {
      if (count < 1 || count > max) return false;
    }
  } else {
    list_count_ = 0;
    ref_count_ = {0, 0};
  }
  if (bits.failed()) return false;

  if (HasLists(slice_type) && !SkipRefPicListModification(bits, field)) {
    ref_count_ = {0, 0};
    return false;
  }
  const bool weighted = ((slice_type == kSliceP || slice_type == kSliceSp) &&
                         active_pps_.weighted_pred_flag != 0) ||
                        (slice_type == kSliceB && active_pps_.weighted_bipred_idc == 1);
  if (weighted && !SkipPredWeightTable(bits, slice_type)) return false;
  // A marking that breaks its bounds does not fail the slice.
  if (nal_ref_idc_ != 0) SkipDecRefPicMarking(bits, field);
  // Ue() stands last in the condition so that the code is consumed only when the slice type and
  // entropy mode say it is present.
  if (HasLists(slice_type) && active_pps_.entropy_coding_mode_flag != 0 && bits.Ue() > 2) {
    return false;
  }
  const int64_t qp = active_pps_.pic_init_qp + bits.Se();
  if (bits.failed()) return false;
  // The ceiling rises by 6 for each extra bit of luma depth: 51 at 8 bits, 63 at 10. A pic_init_qp
  // of 23 with a difference of 5 gives 28.
  if (qp > 51 + 6 * (static_cast<int64_t>(active_sps_.bit_depth_luma) - 8)) return false;
  // Keeps the cast below within the range of int32_t.
  if (qp < std::numeric_limits<int32_t>::min()) return false;
  qp_ = static_cast<int32_t>(qp);
  return true;
}

}  // namespace zomirel
