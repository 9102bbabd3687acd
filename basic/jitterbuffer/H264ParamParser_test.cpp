/*
 * Checks the QP that the parser reports for streams the test helpers build field by field. Most
 * tests first parse a good key frame, so its sets are stored and its QP is known; a unit that is
 * then refused shows up as that old QP, and one that parses as a new one. Since slice_qp_delta
 * comes late in the slice header, the right QP also proves that the fields before it were read at
 * their right widths.
 */
#include "basic/jitterbuffer/H264ParamParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basic/jitterbuffer/testing/H264TestStream.h"

namespace zomirel {
namespace h264_param_parser_test {

using test::Bytes;
using test::Join;
using test::Nal;
using test::PpsFields;
using test::SliceFields;
using test::SpsFields;

int32_t Parse(H264ParamParser& parser, const Bytes& bytes) {
  return parser.ParseFrameQp(bytes.data(), bytes.size());
}

// Sends a complete set of SPS, PPS and slice, so a fresh parser can use it. The QP to expect is 26
// + init_minus26 + delta: KeyFrame(3, 4) gives 33 and KeyFrame(-6, 0) gives 20.
Bytes KeyFrame(int32_t init_minus26, int32_t delta) {
  PpsFields pps;
  pps.pic_init_qp_minus26 = init_minus26;
  SliceFields slice;
  slice.qp_delta = delta;
  return Join({test::Sps({}), test::Pps(pps), test::Slice(slice)});
}

TEST(H264ParamParserTest, KeyFrameGivesInitialQpPlusDeltaAndLaterFramesKeepTheSets) {
  H264ParamParser parser;
  EXPECT_EQ(Parse(parser, KeyFrame(0, 4)), 30);
  SliceFields p;
  p.header = 0x41;
  p.slice_type = 5;
  p.frame_num = 1;
  p.qp_delta = -3;
  // The delta counts from the initial QP of the stored PPS, not from the frame before: 26 - 3 =
  // 23, where 30 - 3 would give 27.
  EXPECT_EQ(Parse(parser, test::Slice(p)), 23);
  // A non-reference slice (nal_ref_idc 0) has no marking to skip.
  p.header = 0x01;
  p.qp_delta = 9;
  EXPECT_EQ(Parse(parser, test::Slice(p)), 35);
}

TEST(H264ParamParserTest, UnitsThatCannotParseLeaveThePreviousQp) {
  SliceFields unseen;
  unseen.pps_id = 5;
  SliceFields too_high;
  too_high.qp_delta = 26;  // 52
  SliceFields low;
  low.qp_delta = -30;  // -4: no lower bound
  // Each entry must leave the QP at 30. The last one starts its payload with 32 zero bits, one
  // more than the longest legal Exp-Golomb code has, so the first slice field already fails.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"slice naming an unseen PPS", test::Slice(unseen)},
      {"QP 52 at 8 bits", test::Slice(too_high)},
      {"no start code", {0x65, 0x88, 0x84, 0x00, 0x02, 0x41}},
      {"length-prefixed units", {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0x40}},
      {"start code at the end", {0x65, 0x88, 0, 0, 1}},
      {"only a start code and header", {0, 0, 1, 0x65}},
      {"32 leading zeros", Nal(0x65, {0, 0, 0, 0, 0x80, 0xFF})},
  };
  for (const auto& [name, bytes] : cases) {
    // A new parser for each case, so that nothing an earlier case left behind can hide a failure.
    H264ParamParser parser;
    ASSERT_EQ(Parse(parser, KeyFrame(0, 4)), 30);
    EXPECT_EQ(Parse(parser, bytes), 30) << name;
  }
  H264ParamParser parser;
  EXPECT_EQ(Parse(parser, KeyFrame(0, 0)), 26);
  EXPECT_EQ(Parse(parser, test::Slice(low)), -4);
  // Either a null pointer or a zero length alone is enough for -1, even though this parser already
  // holds a QP.
  EXPECT_EQ(parser.ParseFrameQp(nullptr, 5), -1);
  const uint8_t one = 0;
  EXPECT_EQ(parser.ParseFrameQp(&one, 0), -1);
}

TEST(H264ParamParserTest, ParameterSetsOutsideTheirBoundsAreRefused) {
  struct Case {
    std::string name;
    SpsFields sps;
  };
  std::vector<Case> cases(6);
  cases[0] = {"log2_max_frame_num_minus4 13", {}};
  // The field is stored minus 4, so 13 would mean a 17-bit frame_num, one bit over the limit of
  // 16.
  cases[0].sps.log2_max_frame_num_minus4 = 13;
  cases[1] = {"log2_max_pic_order_cnt_lsb_minus4 13", {}};
  cases[1].sps.log2_max_poc_lsb_minus4 = 13;
  cases[2] = {"id 32", {}};
  // Ids run from 0 to 31, the size of the parser's table of sequence sets; 32 is the first one
  // outside it.
  cases[2].sps.id = 32;
  cases[3] = {"17 reference frames", {}};
  cases[3].sps.max_num_ref_frames = 17;
  cases[4] = {"chroma format 4", {}};
  // Profile 100 is needed for this case and the next: the SPS carries the chroma format and bit
  // depth only for the high profiles, so under another profile the bad value would not be written.
  cases[4].sps.profile = 100;
  cases[4].sps.chroma_format_idc = 4;
  cases[5] = {"bit depth 13", {}};
  cases[5].sps.profile = 100;
  cases[5].sps.bit_depth_luma_minus8 = 5;
  for (Case& c : cases) {
    // An id of its own, so that the PPS cannot find the key frame's SPS.
    if (c.sps.id == 0) c.sps.id = 5;
    H264ParamParser parser;
    ASSERT_EQ(Parse(parser, KeyFrame(0, 2)), 28);
    SliceFields slice;
    // The slice and its PPS use an id other than the key frame's, so the slice cannot succeed
    // through the sets stored for the 28.
    slice.pps_id = 1;
    PpsFields pps;
    pps.id = 1;
    pps.sps_id = c.sps.id;
    // The PPS names the refused set: it fails too, and so does the slice.
    EXPECT_EQ(Parse(parser, Join({test::Sps(c.sps), test::Pps(pps), test::Slice(slice)})), 28)
        << c.name;
  }
}

// The highest QP is 51 plus 6 for each bit of luma depth above 8. At 10 bits, 26 + 37 = 63 is just
// allowed, while 26 + 38 = 64 is refused and leaves 63 standing.
TEST(H264ParamParserTest, BitDepthRaisesTheQpLimit) {
  SpsFields sps;
  sps.profile = 110;
  sps.bit_depth_luma_minus8 = 2;
  SliceFields slice;
  slice.qp_delta = 37;  // 63 = 51 + 6 * 2
  H264ParamParser parser;
  EXPECT_EQ(Parse(parser, Join({test::Sps(sps), test::Pps({}), test::Slice(slice)})), 63);
  slice.qp_delta = 38;
  EXPECT_EQ(Parse(parser, test::Slice(slice)), 63);
}

// Only the SPS is sent again, so the stored PPS must lead to the new set by its id. The new widths
// are 8 + 4 = 12 bits for frame_num and 6 + 4 = 10 for the lsb, and both values need their full
// width. Read with the old widths, the slice would be out of step before its delta; read rightly
// it gives 26 + 7 = 33.
TEST(H264ParamParserTest, ASecondSpsOfOneIdReplacesTheFirst) {
  H264ParamParser parser;
  ASSERT_EQ(Parse(parser, KeyFrame(0, 0)), 26);
  SpsFields wide;
  wide.log2_max_frame_num_minus4 = 8;
  wide.log2_max_poc_lsb_minus4 = 6;
  SliceFields slice;
  slice.log2_max_frame_num = 12;
  slice.frame_num = 0xABC;
  slice.log2_max_poc_lsb = 10;
  slice.poc_lsb = 0x2F0;
  slice.qp_delta = 7;
  EXPECT_EQ(Parse(parser, Join({test::Sps(wide), test::Slice(slice)})), 33);
}

// Each case adds optional fields ahead of slice_qp_delta and uses a delta of 5, so 31 comes out
// only if those fields are skipped bit for bit.
TEST(H264ParamParserTest, HeadersWithTheirOptionalPartsParse) {
  struct Case {
    std::string name;
    SpsFields sps;
    PpsFields pps;
    SliceFields slice;
  };
  std::vector<Case> cases;
  {
    // Main profile: no chroma_format_idc in the SPS, so 4:2:0 and chroma weights.
    Case c{"main profile weighted P", {}, {}, {}};
    c.sps.profile = 77;
    c.pps.weighted_pred = true;
    // Stored minus 1: the default is two references, which must match the two weight entries the
    // slice writes.
    c.pps.ref_l0_minus1 = 1;
    c.slice = {.header = 0x41, .slice_type = 0, .weights = true, .refs_weighted = 2, .qp_delta = 5};
    cases.push_back(c);
  }
  {
    Case c{"high profile with scaling lists and CABAC", {}, {}, {}};
    c.sps.profile = 100;
    c.sps.scaling_matrix = true;
    // With CABAC a P slice carries cabac_init_idc just before its QP delta, so the flag has to be
    // set in both the PPS and the slice.
    c.pps.cabac = true;
    c.slice = {.header = 0x41, .slice_type = 5, .cabac = true, .qp_delta = 5};
    cases.push_back(c);
  }
  {
    Case c{"4:4:4 with twelve scaling lists", {}, {}, {}};
    c.sps.profile = 244;
    // Format 3 has twelve scaling lists in the SPS where the other formats have eight.
    c.sps.chroma_format_idc = 3;
    c.sps.scaling_matrix = true;
    c.slice.qp_delta = 5;
    cases.push_back(c);
  }
  {
    Case c{"monochrome weighted P reads no chroma weights", {}, {}, {}};
    c.sps.profile = 100;
    c.sps.chroma_format_idc = 0;
    c.pps.weighted_pred = true;
    c.slice = {.header = 0x41, .slice_type = 5, .weights = true, .chroma = false, .qp_delta = 5};
    cases.push_back(c);
  }
  {
    Case c{"override of the reference count and adaptive marking", {}, {}, {}};
    c.slice = {.header = 0x41, .slice_type = 5, .override_refs = true, .ref_l0_minus1 = 3,
               .adaptive_marking = true, .qp_delta = 5};
    cases.push_back(c);
  }
  {
    Case c{"picture order type 1", {}, {}, {}};
    c.sps.poc_type = 1;
    c.slice.log2_max_poc_lsb = 0;  // type 1 writes no lsb; its delta is "always zero"
    c.slice.qp_delta = 5;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    H264ParamParser parser;
    EXPECT_EQ(Parse(parser, Join({test::Sps(c.sps), test::Pps(c.pps), test::Slice(c.slice)})), 31)
        << c.name;
  }
}

// A frame slice may name at most 16 references. The count is stored minus 1, so 16 means 17 and is
// refused, while 15 is the last value that parses.
TEST(H264ParamParserTest, TooManyReferencesForAFrameSliceFail) {
  H264ParamParser parser;
  ASSERT_EQ(Parse(parser, KeyFrame(0, 0)), 26);
  SliceFields slice{.header = 0x41, .slice_type = 5, .override_refs = true, .ref_l0_minus1 = 16,
                    .qp_delta = 5};
  EXPECT_EQ(Parse(parser, test::Slice(slice)), 26);
  slice.ref_l0_minus1 = 15;
  EXPECT_EQ(Parse(parser, test::Slice(slice)), 31);
}

// Cuts the stream after each possible byte. A cut before the delta is complete must keep 20, and
// one that leaves it readable must give 33; a third value would mean that the parser used bits it
// did not have.
TEST(H264ParamParserTest, EveryTruncationGivesTheOldOrTheTrueQp) {
  const Bytes unit = KeyFrame(3, 4);
  for (size_t n = 1; n <= unit.size(); ++n) {
    H264ParamParser parser;
    ASSERT_EQ(Parse(parser, KeyFrame(-6, 0)), 20);
    const int32_t qp = parser.ParseFrameQp(unit.data(), n);
    EXPECT_TRUE(qp == 20 || qp == 33) << n << " bytes: " << qp;
  }
}

// Access units of the project's x264 (Baseline, Main, High), kept as the
// fuzz target's seeds: every one yields a QP the encoder can choose.
TEST(H264ParamParserTest, TheProjectsOwnEncoderOutputParses) {
  // Found relative to this source file, so the test needs the source tree at the path it was
  // compiled from.
  const std::filesystem::path corpus =
      std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/h264_param_parser_fuzz";
  for (int profile = 1; profile <= 3; ++profile) {
    // One parser takes the four units of a profile in order, so a later unit may rely on sets sent
    // in an earlier one.
    H264ParamParser parser;
    for (int i = 0; i < 4; ++i) {
      const auto file = corpus / ("x264_profile" + std::to_string(profile) + "_" + std::to_string(i));
      std::ifstream in(file, std::ios::binary);
      ASSERT_TRUE(in) << file;
      const Bytes unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const int32_t qp = Parse(parser, unit);
      EXPECT_GE(qp, 10) << file;
      EXPECT_LE(qp, 51) << file;
    }
  }
}

// Counts the stop bit together with the zeros below it: 0x0C is 1100 in binary, two zeros and the
// stop bit, so 3.
TEST(H264ParamParserTest, TrailingBitsCountsFromTheLowestSetBit) {
  EXPECT_EQ(H264ParamParser::TrailingBits(0x80), 8u);
  EXPECT_EQ(H264ParamParser::TrailingBits(0x01), 1u);
  EXPECT_EQ(H264ParamParser::TrailingBits(0x0C), 3u);
  EXPECT_EQ(H264ParamParser::TrailingBits(0x00), 0u);
}

}  // namespace h264_param_parser_test
}  // namespace zomirel
