// The project's x264 in its multi-reference mode: the control calls, the
// long-term slots and reference choice, what reaches the stream, the
// rate-control changes, and libavcodec decoding every stream to the
// encoder's own reconstruction, also with unacknowledged frames dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <qumo_x264/qumo_x264.h>

#include "tests/support/H264SliceHeaderReader.h"
#include "tests/x264/StockX264Encoder.h"
#include "tests/x264/X264TestRun.h"

// Rate-control helpers of the encoder core, reached past the public header.
extern "C" double qumo_x264_8_ratecontrol_vbv_replan(void* h, double q, float qf, double* fill);
extern "C" float qumo_x264_8_ratecontrol_intra_qp_raise(float qp);

namespace zomirel {
namespace x264_multi_ref_test {

using test::H264Nal;
using test::H264SliceHeader;
using test::X264EncodedFrame;
using test::X264RunSettings;

struct LogLine {
  int level;
  std::string text;
};

void CaptureLog(void* lines, int level, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  static_cast<std::vector<LogLine>*>(lines)->push_back({level, text});
}

x264_multi_ref_param_t DriverBlock() {
  x264_multi_ref_param_t block{};
  block.SEIEnable = 1;
  block.iFirstNonIDR = 0;
  block.iIframeSizeScale = 1.0f;
  block.iBitrateAdjust = 1;
  block.bMultiRefMode = 1;
  block.bVarietyRef = 1;
  block.iVarietyRefNumber = 1;
  block.max_long_term_size = 9;
  block.iLongtermInterval = 7;
  return block;
}

struct Encoded {
  X264EncodedFrame frame;
  int id = 0;
  int ref_id = 0;
  bool long_term = false;
  std::vector<H264Nal> nals;
  H264SliceHeader slice;
};

// The project's x264 with its log captured.
class Encoder {
 public:
  explicit Encoder(const X264RunSettings& settings = {}, int log_level = X264_LOG_DEBUG,
                   const std::function<void(x264_param_t*)>& adjust = nullptr)
      : settings_(settings) {
    x264_param_default_preset(&param_, settings.preset, "zerolatency");
    test::x264_run::Apply(settings, &param_);
    x264_param_apply_profile(&param_, "high");
    param_.i_log_level = log_level;
    param_.pf_log = CaptureLog;
    param_.p_log_private = &log;
    if (adjust) adjust(&param_);
    handle = x264_encoder_open(&param_);
  }
  ~Encoder() {
    if (handle) x264_encoder_close(handle);
  }

  // One picture; type 0 lets x264 choose. The caller's picture is returned
  // through `pic` when given, to see what the call wrote into it.
  Encoded Encode(int id, int type = X264_TYPE_AUTO, int long_term = 0, x264_picture_t* pic = nullptr) {
    Encoded out;
    const std::vector<uint8_t> image = test::MakeTestPicture(settings_.width, settings_.height, id);
    x264_picture_t local;
    x264_picture_t* in = pic ? pic : &local;
    x264_picture_init(in);
    test::x264_run::Fill(image, settings_.width, settings_.height, pts_++, type, in);
    in->i_frame_id = id;
    in->b_long_term = long_term;
    x264_picture_t result;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(handle, &nals, &count, in, &result);
    EXPECT_GT(size, 0) << "frame " << id;
    if (size <= 0) return out;
    test::x264_run::Collect(nals, count, result, settings_.width, settings_.height, &out.frame);
    out.id = result.i_frame_id;
    out.long_term = result.b_long_term != 0;
    out.ref_id = x264_encoder_get_cur_ref_frame_id(handle);
    out.nals = test::SplitAnnexB(out.frame.bytes);
    const std::vector<H264SliceHeader> slices = reader_.Read(out.nals);
    EXPECT_EQ(slices.size(), 1u) << "frame " << id;
    if (!slices.empty()) out.slice = slices[0];
    EXPECT_TRUE(out.slice.parsed) << "frame " << id;
    return out;
  }

  bool Logged(const std::string& text, size_t from = 0) const {
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The ids that the encoder listed as long-term while encoding, from the
  // log lines past `from`.
  std::set<int> ListedLongTerm(size_t from) const {
    std::set<int> ids;
    for (size_t i = from; i < log.size(); ++i) {
      int id = 0;
      if (std::sscanf(log[i].text.c_str(), "lll list frame[%d]", &id) == 1) ids.insert(id);
    }
    return ids;
  }
  std::set<int> ListedShortTerm(size_t from) const {
    std::set<int> ids;
    for (size_t i = from; i < log.size(); ++i) {
      int index = 0, poc = 0, id = 0;
      void* frame = nullptr;
      if (std::sscanf(log[i].text.c_str(), "ss list [%d] ref ptr [%p] poc[%d] id[%d]", &index, &frame, &poc, &id) ==
          4) {
        ids.insert(id);
      }
    }
    return ids;
  }

  x264_t* handle = nullptr;
  std::vector<LogLine> log;

 private:
  X264RunSettings settings_;
  x264_param_t param_;
  test::H264SliceHeaderReader reader_;
  int64_t pts_ = 0;
};

// The marking operations of a slice as (operation, value) pairs.
std::vector<std::pair<int, uint32_t>> Ops(const H264SliceHeader& slice) {
  std::vector<std::pair<int, uint32_t>> ops;
  for (const auto& op : slice.marking) ops.emplace_back(op.op, op.value);
  return ops;
}

using OpList = std::vector<std::pair<int, uint32_t>>;

TEST(X264MultiRefCallsTest, SlotRuleAndIntervalFromTheBlock) {
  struct Case {
    int slots, interval;
    const char* expected;
    int logged_interval;
  };
  const Case cases[] = {
      {9, 7, "short term length [6] reserved [1] shortterm slot", 7},
      {4, 7, "short term length [10] reserved [2] shortterm slot", 7},
      {16, 7, "short term length [0] reserved [0] shortterm slot", 7},
      {9, 0, "short term length [6] reserved [1] shortterm slot", 7},
      {9, -3, "short term length [6] reserved [1] shortterm slot", 7},
      {15, 1, "short term length [1] reserved [1] shortterm slot", 1},
  };
  for (const Case& c : cases) {
    Encoder encoder;
    x264_multi_ref_param_t block = DriverBlock();
    block.max_long_term_size = c.slots;
    block.iLongtermInterval = c.interval;
    ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, block), 0);
    EXPECT_TRUE(encoder.Logged(c.expected)) << c.slots << "/" << c.interval;
    EXPECT_TRUE(encoder.Logged("iLongtermInterval[" + std::to_string(c.logged_interval) + "]"))
        << c.slots << "/" << c.interval;
  }
}

TEST(X264MultiRefCallsTest, RefusesSlotCountsOutsideOneToSixteenAndSettingsWithDelay) {
  for (int slots : {0, -1, 17, 40}) {
    Encoder encoder;
    x264_multi_ref_param_t block = DriverBlock();
    block.max_long_term_size = slots;
    EXPECT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, block), -1) << slots;
    EXPECT_TRUE(encoder.Logged("is outside 1..16")) << slots;
  }
  const std::vector<std::function<void(x264_param_t*)>> delayed = {
      [](x264_param_t* p) { p->i_bframe = 2; },
      [](x264_param_t* p) { p->i_threads = 2; },
      [](x264_param_t* p) { p->rc.i_lookahead = 10; },
  };
  for (size_t i = 0; i < delayed.size(); ++i) {
    Encoder encoder({}, X264_LOG_DEBUG, delayed[i]);
    ASSERT_NE(encoder.handle, nullptr);
    EXPECT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), -1) << i;
    EXPECT_TRUE(encoder.Logged("needs one thread, no B-frames and no frame delay")) << i;
  }
  // Fewer than 16 reference frames would let the decoder drop frames the
  // encoder still refers to.
  X264RunSettings few;
  few.refs = 4;
  Encoder encoder(few);
  EXPECT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), -1);
}

TEST(X264MultiRefCallsTest, NullHandleIsLoggedAndRefused) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(x264_encoder_set_multi_ref_param(nullptr, DriverBlock()), -1);
  EXPECT_EQ(x264_encoder_set_ref_frame_id(nullptr, 3), -1);
  EXPECT_EQ(x264_encoder_allow_unacked_ref(nullptr, 1), -1);
  EXPECT_EQ(x264_encoder_get_cur_ref_frame_id(nullptr), 0);
  EXPECT_EQ(x264_encoder_get_frame_num(nullptr), 0);
  EXPECT_EQ(x264_encoder_set_long_term_length(nullptr, 11, 7), -1);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (const char* call : {"x264_encoder_set_multi_ref_param", "x264_encoder_set_ref_frame_id",
                           "x264_encoder_allow_unacked_ref", "x264_encoder_get_cur_ref_frame_id",
                           "x264_encoder_set_long_term_length"}) {
    EXPECT_NE(logged.find(std::string(call) + ": the encoder handle is null"), std::string::npos) << call;
  }
  EXPECT_NE(logged.find("x264_encoder_get_frame_num: the encoder handle is null, returning 0"), std::string::npos);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(x264_encoder_set_log_level(nullptr, X264_LOG_INFO), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(X264MultiRefCallsTest, LogLevelVersionLineAndFrameNumber) {
  Encoder encoder({}, X264_LOG_WARNING);
  // Shown at every level but none, so at error level.
  bool version = false;
  for (const LogLine& line : encoder.log) {
    version |= line.level == X264_LOG_ERROR && line.text.find("[v1.0.1]") != std::string::npos;
  }
  EXPECT_TRUE(version);
  EXPECT_EQ(x264_encoder_set_log_level(encoder.handle, X264_LOG_WARNING), -1);
  EXPECT_EQ(x264_encoder_set_log_level(encoder.handle, X264_LOG_DEBUG), 0);
  EXPECT_EQ(x264_encoder_set_log_level(encoder.handle, X264_LOG_DEBUG), -1);

  EXPECT_EQ(x264_encoder_get_cur_ref_frame_id(encoder.handle), 0);
  EXPECT_EQ(x264_encoder_get_frame_num(encoder.handle), 0);
  encoder.Encode(0);
  encoder.Encode(1);
  EXPECT_EQ(x264_encoder_get_frame_num(encoder.handle), 2);
}

// With the mode never on the project's x264 writes what the same source
// without the extension writes, also for pictures that carry ids and
// long-term requests.
TEST(X264MultiRefStockTest, ModeOffIsByteIdenticalToTheStockBuild) {
  X264RunSettings settings;
  auto stock = test::StockX264Encoder::Open(settings);
  ASSERT_NE(stock, nullptr);
  Encoder ours(settings, X264_LOG_NONE);
  ASSERT_NE(ours.handle, nullptr);
  for (int n = 0; n < 40; ++n) {
    const int type = n == 25 ? X264_TYPE_IDR : n == 31 ? X264_TYPE_I : X264_TYPE_AUTO;
    X264EncodedFrame reference;
    ASSERT_TRUE(stock->Encode(test::MakeTestPicture(settings.width, settings.height, n), n, type, &reference));
    const Encoded mine = ours.Encode(n, type, n % 5 == 0);
    ASSERT_EQ(mine.frame.bytes, reference.bytes) << "frame " << n;
    ASSERT_EQ(mine.frame.recon, reference.recon) << "frame " << n;
  }
}

TEST(X264MultiRefIdentityTest, FrameIdsAndTheFirstFrameException) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  const Encoded first = encoder.Encode(1000, X264_TYPE_IDR);
  EXPECT_EQ(first.id, 1000);
  EXPECT_EQ(first.ref_id, 1000);
  EXPECT_TRUE(encoder.Logged("input code FrameId[1000]type[1]IDR(1)I(2)p(3)"));

  // An infinite keyframe interval and a forced I frame first: an IDR unless
  // the first-frame exception is on.
  for (int exception : {0, 1}) {
    Encoder fresh;
    x264_multi_ref_param_t block = DriverBlock();
    block.iFirstNonIDR = exception;
    ASSERT_EQ(x264_encoder_set_multi_ref_param(fresh.handle, block), 0);
    const Encoded frame = fresh.Encode(0, X264_TYPE_I);
    EXPECT_EQ(frame.slice.idr, exception == 0) << exception;
    EXPECT_EQ(frame.frame.type, exception ? X264_TYPE_I : X264_TYPE_IDR) << exception;
    EXPECT_TRUE(frame.frame.keyframe);
  }
}

// Frames return to the pool at an IDR and come back for new pictures: none
// may keep the acknowledgement of its earlier use, or a P frame would refer
// to a frame the receiver never acknowledged.
TEST(X264MultiRefIdentityTest, FramesFromThePoolForgetTheirAcknowledgement) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  x264_encoder_allow_unacked_ref(encoder.handle, 0);
  for (int id = 0; id < 60; ++id) {
    if (id > 1) x264_encoder_set_ref_frame_id(encoder.handle, id - 2);
    encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
  }
  EXPECT_EQ(encoder.Encode(60, X264_TYPE_IDR).ref_id, 60);
  for (int id = 61; id < 75; ++id) EXPECT_EQ(encoder.Encode(id, X264_TYPE_P).ref_id, 60) << id;
}

// Ids that are multiples of the interval fill the slots; once all are taken
// a new long-term frame takes a victim's slot, and the victim leaves the
// list at the next frame.
TEST(X264MultiRefSlotsTest, IntervalFramesFillTheSlotsThenReplaceAVictim) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  std::map<int, uint32_t> slot_of;
  size_t before_63 = 0, before_64 = 0;
  for (int id = 0; id <= 64; ++id) {
    if (id == 63) before_63 = encoder.log.size();
    if (id == 64) before_64 = encoder.log.size();
    x264_picture_t pic;
    const Encoded frame = encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P, 0, &pic);
    EXPECT_EQ(frame.long_term, id % 7 == 0) << id;
    EXPECT_EQ(pic.b_long_term, id % 7 == 0) << "the caller's picture is marked, id " << id;
    for (const auto& op : frame.slice.marking) {
      if (op.op == 6) slot_of[id] = op.value;
    }
    if (id % 7 != 0) {
      EXPECT_FALSE(frame.slice.adaptive_marking) << id;
    }
  }
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(slot_of[7 * n], static_cast<uint32_t>(n)) << 7 * n;
  // No acknowledgement: the victim is the oldest frame that is not the IDR.
  EXPECT_EQ(slot_of[63], 1u);
  EXPECT_EQ(encoder.ListedLongTerm(before_63).count(7), 1u);
  const std::set<int> at_64 = encoder.ListedLongTerm(before_64);
  EXPECT_EQ(at_64.count(7), 0u);
  EXPECT_EQ(at_64, (std::set<int>{0, 14, 21, 28, 35, 42, 49, 56, 63}));
}

TEST(X264MultiRefSlotsTest, VictimSparesTheSingleAcknowledgedFrameElseTheIdr) {
  struct Case {
    std::vector<int> acked;
    uint32_t slot_taken;
  };
  const Case cases[] = {
      {{}, 1},       // none acknowledged: the IDR stays, the oldest other goes
      {{14}, 0},     // one: it stays, the first unacknowledged (the IDR) goes
      {{0}, 1},      // the IDR acknowledged alone stays
      {{14, 21}, 0}, // more: the oldest goes
  };
  for (const Case& c : cases) {
    Encoder encoder;
    ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
    uint32_t slot = 99;
    for (int id = 0; id <= 63; ++id) {
      for (int acked : c.acked) {
        if (id == acked + 1) x264_encoder_set_ref_frame_id(encoder.handle, acked);
      }
      const Encoded frame = encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
      if (id == 63) {
        for (const auto& op : frame.slice.marking) {
          if (op.op == 6) slot = op.value;
        }
      }
    }
    EXPECT_EQ(slot, c.slot_taken) << "acknowledged " << c.acked.size();
  }
}

// With one slot held by the acknowledged frame in use, no victim is found:
// the frame is coded as an ordinary short-term reference, without operation
// 6, and the stream still decodes (checked in the decoding test below).
TEST(X264MultiRefSlotsTest, NoVictimCodesTheFrameShortTerm) {
  Encoder encoder;
  x264_multi_ref_param_t block = DriverBlock();
  block.max_long_term_size = 1;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, block), 0);
  encoder.Encode(0, X264_TYPE_IDR);
  x264_encoder_set_ref_frame_id(encoder.handle, 0);
  for (int id = 1; id < 7; ++id) encoder.Encode(id, X264_TYPE_P);
  const Encoded seventh = encoder.Encode(7, X264_TYPE_P);
  EXPECT_FALSE(seventh.long_term);
  EXPECT_FALSE(seventh.slice.adaptive_marking);
  EXPECT_EQ(seventh.ref_id, 0);
  EXPECT_TRUE(encoder.Logged("kept as short-term"));
}

TEST(X264MultiRefChoiceTest, PreviousFrameThreeTimesInFourElseTheNearestAcknowledged) {
  Encoder encoder;
  int pre_encode_calls = 0;
  x264_multi_ref_param_t block = DriverBlock();
  block.mCallbackContext = &pre_encode_calls;
  block.mPreEncodeCallback = [](void* context) { ++*static_cast<int*>(context); };
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, block), 0);
  // The receiver's acknowledgements arrive three frames late.
  constexpr int kLag = 3;
  for (int id = 0; id < 40; ++id) {
    if (id >= kLag) x264_encoder_set_ref_frame_id(encoder.handle, id - kLag);
    const bool allow = id % 4 != 3;
    x264_encoder_allow_unacked_ref(encoder.handle, allow);
    const Encoded frame = encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
    if (id == 0) continue;
    EXPECT_EQ(frame.ref_id, allow ? id - 1 : id - kLag) << id;
    ASSERT_EQ(frame.slice.list0.size(), 1u) << id;
    const auto& entry = frame.slice.list0[0];
    if ((frame.ref_id % 7) == 0) {
      EXPECT_EQ(entry.idc, 2) << id;  // a long-term frame, by its slot
    } else {
      EXPECT_EQ(entry.idc, 0) << id;
      EXPECT_EQ(entry.value, static_cast<uint32_t>(id - frame.ref_id - 1)) << id;
    }
  }
  EXPECT_EQ(pre_encode_calls, 40);
}

TEST(X264MultiRefChoiceTest, WithoutAcknowledgementsTheIdrHeldLongTermIsTheReference) {
  Encoder encoder;
  std::vector<int> events;
  x264_multi_ref_param_t block = DriverBlock();
  block.mCallbackContext = &events;
  block.mEncodeEventCallBack = [](void* context, int state) { static_cast<std::vector<int>*>(context)->push_back(state); };
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, block), 0);
  x264_encoder_allow_unacked_ref(encoder.handle, 0);
  for (int id = 0; id < 12; ++id) {
    const Encoded frame = encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
    if (id == 0) {
      EXPECT_TRUE(frame.slice.idr);
      EXPECT_TRUE(frame.slice.long_term_reference_flag);
      continue;
    }
    EXPECT_EQ(frame.ref_id, 0) << id;
    ASSERT_EQ(frame.slice.list0.size(), 1u) << id;
    EXPECT_EQ(frame.slice.list0[0].idc, 2) << id;
    EXPECT_EQ(frame.slice.list0[0].value, 0u) << id;
  }
  // An id no held frame carries changes only the acknowledged id.
  x264_encoder_set_ref_frame_id(encoder.handle, 999);
  EXPECT_EQ(encoder.Encode(12, X264_TYPE_P).ref_id, 0);
  EXPECT_TRUE(events.empty());
  // An acknowledged long-term frame is reported once.
  x264_encoder_set_ref_frame_id(encoder.handle, 7);
  EXPECT_EQ(encoder.Encode(13, X264_TYPE_P).ref_id, 7);
  EXPECT_EQ(encoder.Encode(14, X264_TYPE_P).ref_id, 7);
  EXPECT_EQ(events, std::vector<int>{1});
  // An IDR empties both lists, refers to itself and reports none.
  const Encoded idr = encoder.Encode(15, X264_TYPE_IDR);
  EXPECT_EQ(idr.ref_id, 15);
  EXPECT_EQ(events, (std::vector<int>{1, 0}));
  const size_t before = encoder.log.size();
  EXPECT_EQ(encoder.Encode(16, X264_TYPE_P).ref_id, 15);
  EXPECT_EQ(encoder.ListedLongTerm(before), std::set<int>{15});
  EXPECT_TRUE(encoder.ListedShortTerm(before).empty());
}

TEST(X264MultiRefStreamTest, MarkingOperationsOfLongTermFrames) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  // Frame 1 asks to become long-term while no short-term frame is held: only
  // a placeholder is recorded, so operations 4 and 6 alone.
  encoder.Encode(0, X264_TYPE_IDR);
  const Encoded one = encoder.Encode(1, X264_TYPE_P, 1);
  EXPECT_TRUE(one.slice.adaptive_marking);
  EXPECT_EQ(Ops(one.slice), (OpList{{4, 9}, {6, 1}}));
  for (int id = 2; id < 8; ++id) {
    const Encoded frame = encoder.Encode(id, X264_TYPE_P);
    if (id < 7) {
      EXPECT_FALSE(frame.slice.adaptive_marking) << id;
      continue;
    }
    // Frame 7 releases the oldest short-term frame, 2, five ids back.
    EXPECT_EQ(Ops(frame.slice), (OpList{{4, 9}, {1, 4}, {6, 2}})) << id;
  }
  // Without short-term slots each frame after a short-term one releases it.
  Encoder all_long_term;
  x264_multi_ref_param_t block = DriverBlock();
  block.max_long_term_size = 16;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(all_long_term.handle, block), 0);
  all_long_term.Encode(0, X264_TYPE_IDR);
  EXPECT_FALSE(all_long_term.Encode(1, X264_TYPE_P).slice.adaptive_marking);
  EXPECT_EQ(Ops(all_long_term.Encode(2, X264_TYPE_P).slice), (OpList{{4, 16}, {1, 0}}));
  EXPECT_EQ(Ops(all_long_term.Encode(7, X264_TYPE_P).slice), (OpList{{4, 16}, {1, 0}, {6, 1}}));

  // Outside the mode the IDR is a short-term reference.
  Encoder stock_mode;
  EXPECT_FALSE(stock_mode.Encode(0, X264_TYPE_IDR).slice.long_term_reference_flag);
}

TEST(X264MultiRefStreamTest, ReferenceSeiAndStartCodes) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  x264_encoder_allow_unacked_ref(encoder.handle, 0);
  const Encoded idr = encoder.Encode(290, X264_TYPE_IDR);
  for (const H264Nal& nal : idr.nals) {
    EXPECT_EQ(nal.start_code_bytes, 4) << "type " << nal.type;
    // No version SEI (user data) in the mode.
    if (nal.type == 6) {
      for (const auto& message : test::ParseSei(nal.rbsp)) EXPECT_NE(message.type, 5);
    }
  }
  for (int id = 291; id < 300; ++id) encoder.Encode(id, X264_TYPE_P);
  x264_encoder_set_ref_frame_id(encoder.handle, 295);
  const Encoded frame = encoder.Encode(300, X264_TYPE_P);
  EXPECT_EQ(frame.ref_id, 295);
  ASSERT_GE(frame.nals.size(), 2u);
  EXPECT_EQ(frame.nals[0].type, 6);
  EXPECT_EQ(frame.nals[0].ref_idc, 0);
  EXPECT_EQ(frame.nals[0].rbsp, (std::vector<uint8_t>{0xF1, 0x05, 0x2C, 0x01, 0x00, 0x00, 0x05, 0x80}));
  EXPECT_EQ(frame.nals[0].start_code_bytes, 4);
  EXPECT_EQ(frame.nals[1].start_code_bytes, 4);

  // A reference 256 ids back or more: distance byte FF.
  Encoder far;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(far.handle, DriverBlock()), 0);
  x264_encoder_allow_unacked_ref(far.handle, 0);
  far.Encode(0, X264_TYPE_IDR);
  const Encoded distant = far.Encode(300, X264_TYPE_P);
  EXPECT_EQ(distant.ref_id, 0);
  EXPECT_EQ(distant.nals[0].rbsp, (std::vector<uint8_t>{0xF1, 0x05, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0x80}));

  // Without the SEI: none written, and stock start codes (the IDR's slice
  // follows the parameter sets on a 3-byte code).
  Encoder quiet;
  x264_multi_ref_param_t block = DriverBlock();
  block.SEIEnable = 0;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(quiet.handle, block), 0);
  const Encoded plain = quiet.Encode(0, X264_TYPE_IDR);
  ASSERT_EQ(plain.nals.size(), 3u);
  EXPECT_EQ(plain.nals[0].type, 7);
  EXPECT_EQ(plain.nals[0].start_code_bytes, 4);
  EXPECT_EQ(plain.nals[1].start_code_bytes, 4);
  EXPECT_EQ(plain.nals[2].type, 5);
  EXPECT_EQ(plain.nals[2].start_code_bytes, 3);
}

TEST(X264MultiRefStreamTest, FlushWithoutAPictureBehavesAsStock) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  encoder.Encode(0, X264_TYPE_IDR);
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  EXPECT_EQ(x264_encoder_encode(encoder.handle, &nals, &count, nullptr, &out), 0);
  EXPECT_EQ(count, 0);
}

TEST(X264MultiRefRateControlTest, ReplanAndIntraRaiseValues) {
  Encoder encoder;  // VBV of 200 kbit
  ASSERT_NE(encoder.handle, nullptr);
  void* core = *reinterpret_cast<void**>(encoder.handle);
  const double buffer = 200 * 1000;
  double fill = 0;
  EXPECT_DOUBLE_EQ(qumo_x264_8_ratecontrol_vbv_replan(core, 4, 10, &fill), 5);
  EXPECT_NEAR(fill, buffer * 0.2, 1e-6);
  EXPECT_TRUE(encoder.Logged("< 0.5 QP fast bitrate from [4.000000]-->[5.000000]"));
  const size_t before = encoder.log.size();
  EXPECT_DOUBLE_EQ(qumo_x264_8_ratecontrol_vbv_replan(core, 6, 10, &fill), 6);
  EXPECT_NEAR(fill, buffer * 0.3, 1e-6);
  EXPECT_FALSE(encoder.Logged("< 0.5 QP fast bitrate", before));

  const std::pair<float, float> raises[] = {{20, 30}, {25, 37.5f}, {28, 37.333333f}, {30, 40},
                                            {33, 38.5f}, {35, 40.833332f}, {40, 45}};
  for (const auto& [qp, raised] : raises) {
    EXPECT_NEAR(qumo_x264_8_ratecontrol_intra_qp_raise(qp), raised, 1e-4) << qp;
  }
}

TEST(X264MultiRefRateControlTest, ReconfigOfTheQpLimitReplansFrameRateAloneDoesNot) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  x264_param_t param;
  for (int id = 0; id < 5; ++id) encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
  EXPECT_FALSE(encoder.Logged("replan VBV fill"));

  x264_encoder_parameters(encoder.handle, &param);
  param.i_fps_num = 30;
  ASSERT_EQ(x264_encoder_reconfig(encoder.handle, &param), 0);
  size_t before = encoder.log.size();
  encoder.Encode(5, X264_TYPE_P);
  EXPECT_FALSE(encoder.Logged("replan VBV fill", before));
  x264_encoder_parameters(encoder.handle, &param);
  EXPECT_EQ(param.i_fps_num, 30u);

  param.rc.i_qp_max = 40;
  ASSERT_EQ(x264_encoder_reconfig(encoder.handle, &param), 0);
  before = encoder.log.size();
  encoder.Encode(6, X264_TYPE_P);
  EXPECT_TRUE(encoder.Logged("replan VBV fill", before));
  before = encoder.log.size();
  encoder.Encode(7, X264_TYPE_P);
  EXPECT_FALSE(encoder.Logged("replan VBV fill", before)) << "once per reconfiguration";
  x264_encoder_parameters(encoder.handle, &param);
  EXPECT_EQ(param.rc.i_qp_max, 40);
}

TEST(X264MultiRefRateControlTest, RaisedIntraQpIsCodedWithinTheLimit) {
  X264RunSettings settings;
  settings.bitrate_kbps = 60;  // starved, so that the raise would pass the limit
  Encoder raised(settings, X264_LOG_NONE, [](x264_param_t* p) { p->rc.i_qp_max = 40; });
  Encoder plain(settings, X264_LOG_NONE, [](x264_param_t* p) { p->rc.i_qp_max = 40; });
  x264_multi_ref_param_t block = DriverBlock();
  ASSERT_EQ(x264_encoder_set_multi_ref_param(plain.handle, block), 0);
  block.iIframeSizeScale = 1.5f;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(raised.handle, block), 0);
  bool higher = false;
  for (int id = 0; id < 12; ++id) {
    const int type = id % 4 == 0 ? X264_TYPE_I : X264_TYPE_P;
    const Encoded a = raised.Encode(id, id == 0 ? X264_TYPE_IDR : type);
    const Encoded b = plain.Encode(id, id == 0 ? X264_TYPE_IDR : type);
    EXPECT_LE(a.slice.qp, 40) << id;
    if (a.slice.slice_type == 2) higher |= a.slice.qp > b.slice.qp;
  }
  EXPECT_TRUE(higher);
}

// ---- the long-term slot count changed while encoding

// Counts the log lines past `from` that hold `text`.
size_t CountLogged(const Encoder& encoder, const std::string& text, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < encoder.log.size(); ++i) n += encoder.log[i].text.find(text) != std::string::npos;
  return n;
}

// Puts `encoder` in the driver's mode, encodes ids 0 to `frames` - 1 (an
// IDR first), then asks for `slots` long-term slots at `interval`.
void RunThenAsk(Encoder& encoder, int frames, int slots, int interval) {
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  for (int id = 0; id < frames; ++id) encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
  ASSERT_EQ(x264_encoder_set_long_term_length(encoder.handle, slots, interval), 0);
}

TEST(X264MultiRefLengthTest, RequestsAreCheckedRecordedAndLogged) {
  struct Case {
    int slots, interval, result;
    const char* warning;  // nullptr: nothing logged at warning level
    const char* debug;
  };
  const Case cases[] = {
      {11, 7, 0, "increase long term length from[9] to [11]", "longTermLength diff_length[2] longterm interval[7]"},
      {7, 7, 0, "decrease long term length from[9] to [7]", "longTermLength diff_length[2] longterm interval[7]"},
      {1, 4, 0, "decrease long term length from[9] to [1]", "longTermLength diff_length[8] longterm interval[4]"},
      {16, 1, 0, "increase long term length from[9] to [16]", "longTermLength diff_length[7] longterm interval[1]"},
      {9, 3, 0, "don't change long term length from[9] to [9]", "longTermLength diff_length[0] longterm interval[3]"},
      {9, 7, -1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Encoder encoder;
    ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
    const size_t before = encoder.log.size();
    EXPECT_EQ(x264_encoder_set_long_term_length(encoder.handle, c.slots, c.interval), c.result) << c.slots;
    if (!c.warning) {
      EXPECT_EQ(encoder.log.size(), before) << "an unchanged request logs nothing";
      continue;
    }
    ASSERT_EQ(encoder.log.size(), before + 2) << c.slots;
    EXPECT_EQ(encoder.log[before].level, X264_LOG_WARNING);
    EXPECT_EQ(encoder.log[before].text, std::string(c.warning) + "\n");
    EXPECT_EQ(encoder.log[before + 1].text, std::string(c.debug) + "\n");
  }

  // Out of range: refused and logged, and nothing recorded, so the interval
  // rule and the slot count stay as they were.
  const std::pair<int, int> refused[] = {{0, 7}, {-4, 7}, {17, 7}, {11, 0}, {9, -2}, {9, 0}};
  for (const auto& [slots, interval] : refused) {
    Encoder encoder;
    ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
    const size_t before = encoder.log.size();
    EXPECT_EQ(x264_encoder_set_long_term_length(encoder.handle, slots, interval), -1) << slots << "/" << interval;
    EXPECT_EQ(CountLogged(encoder, "refused", before), 1u) << slots << "/" << interval;
    encoder.Encode(0, X264_TYPE_IDR);
    for (int id = 1; id < 7; ++id) {
      EXPECT_FALSE(encoder.Encode(id, X264_TYPE_P).long_term) << slots << "/" << interval << " id " << id;
    }
    const Encoded seventh = encoder.Encode(7, X264_TYPE_P);
    EXPECT_EQ(Ops(seventh.slice), (OpList{{4, 9}, {1, 5}, {6, 1}})) << slots << "/" << interval;
    EXPECT_FALSE(encoder.Logged("long term length from", before));
  }
}

// Only the interval changes: from the next frame ids that are multiples of
// the new interval become long-term, and no slot changes hands.
TEST(X264MultiRefLengthTest, SameCountNewIntervalAppliesAtTheNextFrame) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  for (int id = 0; id < 4; ++id) encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
  ASSERT_EQ(x264_encoder_set_long_term_length(encoder.handle, 9, 5), 0);
  const size_t before = encoder.log.size();
  for (int id = 4; id < 16; ++id) {
    const Encoded frame = encoder.Encode(id, X264_TYPE_P);
    EXPECT_EQ(frame.long_term, id % 5 == 0) << id;
    if (id % 5 != 0) {
      EXPECT_FALSE(frame.slice.adaptive_marking) << id;
    }
  }
  EXPECT_FALSE(encoder.Logged("longterm lengthen", before));
  EXPECT_FALSE(encoder.Logged("find_longterm_delete_index", before));
  EXPECT_EQ(x264_encoder_set_long_term_length(encoder.handle, 9, 5), -1);
}

// 9 -> 11 with six short-term frames held: the next frame releases the two
// oldest by operation 1 and announces 11 slots. The next long-term frame
// repeats none of those entries (they name frames by their distance from
// the growth frame) and releases its own oldest short-term frame, as the
// frame between has filled the decoder's DPB again.
TEST(X264MultiRefLengthTest, GrowthReleasesTheOldestShortTermFramesOnce) {
  Encoder encoder;
  ASSERT_NO_FATAL_FAILURE(RunThenAsk(encoder, 13, 11, 7));
  const size_t before_13 = encoder.log.size();
  const Encoded growth = encoder.Encode(13, X264_TYPE_P);
  EXPECT_EQ(encoder.ListedShortTerm(before_13), (std::set<int>{6, 8, 9, 10, 11, 12}));
  EXPECT_FALSE(growth.long_term);
  // Frames 6 and 8, seven and five frame numbers back; 7 is long-term.
  EXPECT_EQ(Ops(growth.slice), (OpList{{4, 11}, {1, 6}, {1, 4}}));
  EXPECT_TRUE(encoder.Logged("remove short ref frame i[7] frameId[6] encodeFrameId[13]", before_13));
  EXPECT_TRUE(encoder.Logged("remove short ref frame i[5] frameId[8] encodeFrameId[13]", before_13));
  EXPECT_TRUE(encoder.Logged("short term length [4] reserved [1] shortterm slot", before_13));
  EXPECT_TRUE(encoder.Logged(
      "longterm lengthen max_long_term_size[11] max_short_term_size[4] long_term_interval[7] diff_length[2]",
      before_13));

  const size_t before_14 = encoder.log.size();
  const Encoded next_long_term = encoder.Encode(14, X264_TYPE_P);
  EXPECT_EQ(encoder.ListedShortTerm(before_14), (std::set<int>{10, 11, 12, 13}));
  EXPECT_TRUE(next_long_term.long_term);
  EXPECT_EQ(Ops(next_long_term.slice), (OpList{{4, 11}, {1, 3}, {6, 2}}));
  for (int id = 15; id < 20; ++id) encoder.Encode(id, X264_TYPE_P);
  const size_t before_20 = encoder.log.size();
  encoder.Encode(20, X264_TYPE_P);
  EXPECT_EQ(encoder.ListedShortTerm(before_20), (std::set<int>{16, 17, 18, 19}));
  EXPECT_EQ(Ops(encoder.Encode(21, X264_TYPE_P).slice), (OpList{{4, 11}, {1, 3}, {6, 3}}));

  // The two new slots fill before any frame takes a victim's.
  std::vector<uint32_t> slots;
  for (int id = 22; id <= 77; ++id) {
    for (const auto& op : encoder.Encode(id, X264_TYPE_P).slice.marking) {
      if (op.op == 6) slots.push_back(op.value);
    }
  }
  EXPECT_EQ(slots, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 10, 1}));
}

// A growth frame that is itself long-term keeps the growth's entries, and
// with no short-term frame held only operation 4 marks the change.
TEST(X264MultiRefLengthTest, GrowthOnALongTermFrameAndWithoutShortTermFrames) {
  Encoder encoder;
  ASSERT_NO_FATAL_FAILURE(RunThenAsk(encoder, 14, 10, 7));
  const Encoded growth = encoder.Encode(14, X264_TYPE_P);
  EXPECT_TRUE(growth.long_term);
  EXPECT_EQ(Ops(growth.slice), (OpList{{4, 10}, {1, 5}, {6, 2}}));

  Encoder empty;
  ASSERT_NO_FATAL_FAILURE(RunThenAsk(empty, 1, 12, 7));
  EXPECT_EQ(Ops(empty.Encode(1, X264_TYPE_P).slice), (OpList{{4, 12}}));
  EXPECT_FALSE(empty.Encode(2, X264_TYPE_P).slice.adaptive_marking);
}

// 9 -> 7 with nothing acknowledged: slots 8 and 7 empty in one frame,
// operation 4 carries 7, and seven short-term frames are kept from then on.
TEST(X264MultiRefLengthTest, ShrinkEmptiesTheHighestSlotsInOneFrame) {
  Encoder encoder;
  ASSERT_NO_FATAL_FAILURE(RunThenAsk(encoder, 61, 7, 7));
  const size_t before = encoder.log.size();
  const Encoded shrink = encoder.Encode(61, X264_TYPE_P);
  EXPECT_EQ(Ops(shrink.slice), (OpList{{4, 7}}));
  EXPECT_TRUE(encoder.Logged("delete longterm successful at [8] longtermIndex", before));
  EXPECT_TRUE(encoder.Logged("delete longterm successful at [7] longtermIndex", before));
  EXPECT_TRUE(encoder.Logged("find_longterm_delete_index delete successful[2] exist delete[2] need delete[2]", before));
  EXPECT_TRUE(encoder.Logged("lll delete longterm frameId[56]longIndex[8]", before));
  EXPECT_TRUE(encoder.Logged("lll delete longterm frameId[49]longIndex[7]", before));
  EXPECT_TRUE(encoder.Logged("short term length [7] reserved [2] shortterm slot", before));
  EXPECT_TRUE(encoder.Logged("ret[2] longterm shorten done!! max_long_term_size[7] max_short_term_size[7]", before));
  const size_t before_62 = encoder.log.size();
  EXPECT_FALSE(encoder.Encode(62, X264_TYPE_P).slice.adaptive_marking) << "the change is done";
  EXPECT_EQ(encoder.ListedLongTerm(before_62), (std::set<int>{0, 7, 14, 21, 28, 35, 42}));
  for (int id = 63; id < 75; ++id) encoder.Encode(id, X264_TYPE_P);
  const size_t before_75 = encoder.log.size();
  encoder.Encode(75, X264_TYPE_P);
  EXPECT_EQ(encoder.ListedShortTerm(before_75).size(), 7u);
  // The list is full at seven: frame 63 took a victim's slot below 7.
  EXPECT_EQ(encoder.ListedLongTerm(before_75).size(), 7u);
}

// 9 -> 8 while slot 8 holds the only acknowledged frame: the shrink stops
// there at every call and the count stays 9 until a second acknowledgement
// lets the slot go. Meanwhile each frame repeats operation 4 and, as that
// frees nothing, releases its oldest short-term frame.
TEST(X264MultiRefLengthTest, ShrinkWaitsWhileTheOnlyAcknowledgedFrameHoldsTheSlot) {
  Encoder encoder;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, DriverBlock()), 0);
  x264_encoder_allow_unacked_ref(encoder.handle, 1);
  for (int id = 0; id < 58; ++id) encoder.Encode(id, id == 0 ? X264_TYPE_IDR : X264_TYPE_P);
  x264_encoder_set_ref_frame_id(encoder.handle, 56);
  ASSERT_EQ(x264_encoder_set_long_term_length(encoder.handle, 8, 7), 0);
  const size_t before = encoder.log.size();
  for (int id = 58; id < 61; ++id) {
    const size_t at = encoder.log.size();
    const Encoded frame = encoder.Encode(id, X264_TYPE_P);
    EXPECT_EQ(CountLogged(encoder, "delete exist longterm failed at [8] longtermIndex!, break!", at), 1u) << id;
    EXPECT_TRUE(encoder.Logged("find_longterm_delete_index validNumber[1]", at)) << id;
    const OpList ops = Ops(frame.slice);
    ASSERT_EQ(ops.size(), 2u) << id;
    EXPECT_EQ(ops[0], (std::pair<int, uint32_t>{4, 9})) << id;
    EXPECT_EQ(ops[1].first, 1) << id;
  }
  EXPECT_FALSE(encoder.Logged("longterm shorten done", before));

  // A second acknowledged frame: the oldest frame of slot 8 may go.
  x264_encoder_set_ref_frame_id(encoder.handle, 49);
  const size_t at = encoder.log.size();
  const Encoded done = encoder.Encode(61, X264_TYPE_P);
  EXPECT_EQ(Ops(done.slice), (OpList{{4, 8}}));
  EXPECT_TRUE(encoder.Logged("ret[1] longterm shorten done!! max_long_term_size[8]", at));
  const size_t before_62 = encoder.log.size();
  encoder.Encode(62, X264_TYPE_P);
  EXPECT_EQ(encoder.ListedLongTerm(before_62), (std::set<int>{0, 7, 14, 21, 28, 35, 42, 49}));
}

// Asking for the count in place while a shrink waits gives the shrink up:
// the latest request wins.
TEST(X264MultiRefLengthTest, ARequestForTheCountInPlaceGivesAWaitingShrinkUp) {
  Encoder encoder;
  ASSERT_NO_FATAL_FAILURE(RunThenAsk(encoder, 58, 8, 7));
  x264_encoder_set_ref_frame_id(encoder.handle, 56);
  size_t at = encoder.log.size();
  encoder.Encode(58, X264_TYPE_P);
  ASSERT_TRUE(encoder.Logged("delete exist longterm failed at [8] longtermIndex!, break!", at));
  at = encoder.log.size();
  EXPECT_EQ(x264_encoder_set_long_term_length(encoder.handle, 9, 7), 0);
  EXPECT_TRUE(encoder.Logged("don't change long term length from[9] to [9]", at));
  EXPECT_FALSE(encoder.Encode(59, X264_TYPE_P).slice.adaptive_marking);
  EXPECT_FALSE(encoder.Logged("find_longterm_delete_index", at));
  EXPECT_EQ(x264_encoder_set_long_term_length(encoder.handle, 9, 7), -1) << "nothing waits any more";
}

// Too few long-term frames held for the new count: nothing is deleted and
// the request waits until the list reaches it. Operation 4 then frees no
// held frame, so the oldest short-term frame goes with it.
TEST(X264MultiRefLengthTest, ShrinkWaitsForTheListToReachTheNewCount) {
  Encoder encoder;
  // Held: 0, 7, 14, 21 and 28, five of the six the new count needs.
  ASSERT_NO_FATAL_FAILURE(RunThenAsk(encoder, 30, 6, 7));
  size_t at = encoder.log.size();
  EXPECT_FALSE(encoder.Encode(30, X264_TYPE_P).slice.adaptive_marking);
  EXPECT_TRUE(encoder.Logged("longterm[5] is NULL, don't delete longterm", at));
  for (int id = 31; id < 36; ++id) encoder.Encode(id, X264_TYPE_P);
  at = encoder.log.size();
  // 35 enters the list here: six held, slots 6 to 8 were never used.
  const Encoded frame = encoder.Encode(36, X264_TYPE_P);
  EXPECT_TRUE(encoder.Logged("delete not exist longterm at [8] longtermIndex!, set delete successful", at));
  EXPECT_TRUE(encoder.Logged("ret[3] longterm shorten done!! max_long_term_size[6]", at));
  EXPECT_EQ(Ops(frame.slice), (OpList{{4, 6}, {1, 5}}));
  EXPECT_TRUE(encoder.Logged("remove short ref frame i[6] frameId[30] encodeFrameId[36]", at));
}

// ---- libavcodec decodes what the mode writes to the encoder's own pictures

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // After a loss every picture is shown, as a receiver that tracks which
    // frames are intact by their references does; the test compares those.
    context_->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  // Decodes one access unit (none: drains); the pictures it gives, by pts,
  // into `out`.
  bool Decode(const std::vector<uint8_t>& bytes, int64_t pts, std::map<int64_t, std::vector<uint8_t>>* out) {
    int sent = 0;
    if (bytes.empty()) {
      sent = avcodec_send_packet(context_, nullptr);  // drain
    } else {
      av_new_packet(packet_, static_cast<int>(bytes.size()));
      std::memcpy(packet_->data, bytes.data(), bytes.size());
      packet_->pts = pts;
      sent = avcodec_send_packet(context_, packet_);
      av_packet_unref(packet_);
    }
    if (sent < 0) return false;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      const int w = frame_->width, h = frame_->height;
      std::vector<uint8_t> picture;
      for (int p = 0; p < 3; ++p) {
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; ++y) {
          picture.insert(picture.end(), frame_->data[p] + y * frame_->linesize[p],
                         frame_->data[p] + y * frame_->linesize[p] + pw);
        }
      }
      (*out)[frame_->pts] = std::move(picture);
      av_frame_unref(frame_);
    }
    return true;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

std::vector<std::string> g_decoder_errors;
int g_current_id = 0;
void CountDecoderErrors(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  g_decoder_errors.push_back(std::to_string(g_current_id) + ": " + text);
}

struct Channel {
  int slots = 9;
  int lag = 2;                 // frames until an acknowledgement arrives
  std::set<int> dropped;       // ids lost on the way (never acknowledged)
  int sei = 1;
  std::set<int> forced_long;   // ids the caller asks to be long-term
  std::set<int> forced_idr;
  std::map<int, std::pair<int, int>> lengths;  // id -> (slot count, interval) asked before it
};

// Encodes a run as the driver does (allowing unacknowledged references on
// three frames of four), acknowledging each frame the receiver could decode
// intact `lag` frames later; decodes what arrives and compares each intact
// picture with the encoder's reconstruction.
void RunThroughDecoder(const Channel& channel, int frames) {
  Encoder encoder({}, X264_LOG_NONE);
  x264_multi_ref_param_t block = DriverBlock();
  block.max_long_term_size = channel.slots;
  block.SEIEnable = channel.sei;
  ASSERT_EQ(x264_encoder_set_multi_ref_param(encoder.handle, block), 0);
  Decoder decoder;
  std::map<int, std::vector<uint8_t>> recon;  // of the intact frames
  std::map<int, int> refs;
  std::map<int64_t, std::vector<uint8_t>> decoded;
  std::set<int> intact;
  std::map<int, int> ack_due;  // encode index -> id acknowledged then
  g_decoder_errors.clear();
  av_log_set_callback(CountDecoderErrors);
  int compared = 0;
  for (int id = 0; id < frames; ++id) {
    auto due = ack_due.find(id);
    if (due != ack_due.end()) x264_encoder_set_ref_frame_id(encoder.handle, due->second);
    x264_encoder_allow_unacked_ref(encoder.handle, id % 4 != 3);
    auto length = channel.lengths.find(id);
    if (length != channel.lengths.end()) {
      ASSERT_EQ(x264_encoder_set_long_term_length(encoder.handle, length->second.first, length->second.second), 0);
    }
    const int type = id == 0 || channel.forced_idr.count(id) ? X264_TYPE_IDR : X264_TYPE_P;
    const Encoded frame = encoder.Encode(id, type, channel.forced_long.count(id) ? 1 : 0);
    ASSERT_FALSE(frame.frame.bytes.empty());
    const bool is_intra = frame.frame.type == X264_TYPE_IDR || frame.frame.type == X264_TYPE_I;
    if (channel.dropped.count(id)) continue;
    g_current_id = id;
    ASSERT_TRUE(decoder.Decode(frame.frame.bytes, id, &decoded)) << id;
    if (is_intra || intact.count(frame.ref_id)) {
      intact.insert(id);
      ack_due[id + channel.lag] = id;
      recon[id] = frame.frame.recon;
      refs[id] = frame.ref_id;
      ++compared;
    }
  }
  // A decoder that meets a gap in the frame numbers may hold its output back
  // a frame: compare once everything is out.
  ASSERT_TRUE(decoder.Decode({}, -1, &decoded));
  av_log_set_callback(av_log_default_callback);
  for (const auto& [id, picture] : recon) {
    ASSERT_EQ(decoded.count(id), 1u) << "frame " << id << " was not output; decoder errors " << g_decoder_errors.size()
                                     << (g_decoder_errors.empty() ? "" : ", last: " + g_decoder_errors.back());
    EXPECT_GT(test::Psnr(decoded[id], picture), 99.0) << "frame " << id << " refers to " << refs[id];
  }
  EXPECT_GT(compared, frames / 2);
  if (channel.dropped.empty()) {
    EXPECT_EQ(compared, frames);
    EXPECT_TRUE(g_decoder_errors.empty()) << g_decoder_errors.size() << " errors, first: " << g_decoder_errors[0];
  }
}

TEST(X264MultiRefDecodeTest, EveryPictureEqualsTheReconstruction) {
  RunThroughDecoder({}, 140);
}

TEST(X264MultiRefDecodeTest, SlotCountsSeiAndCallerLongTermFrames) {
  Channel few;
  few.slots = 4;
  few.sei = 0;
  few.forced_long = {3, 10, 11, 12, 40};
  few.forced_idr = {60};
  RunThroughDecoder(few, 90);
  Channel one;
  one.slots = 1;
  one.lag = 1;
  RunThroughDecoder(one, 40);
  // No short-term slots: the decoder must not keep the frames the encoder
  // lets go, or its buffer overflows at the fourth long-term frame.
  Channel all;
  all.slots = 16;
  RunThroughDecoder(all, 60);
  // Every frame long-term: the list fills all 16 slots and each new frame
  // waits in it beside its victim.
  Channel every;
  every.slots = 16;
  for (int id = 1; id < 40; ++id) every.forced_long.insert(id);
  RunThroughDecoder(every, 40);
}

// Growth (also to all 16 slots), shrinks (also to one, and while the
// acknowledged frames hold the top slots), an interval change alone, and a
// change right before an IDR: the decoder holds what the encoder refers to.
std::map<int, std::pair<int, int>> LengthChanges() {
  return {{13, {11, 7}}, {40, {7, 7}}, {58, {9, 3}}, {75, {16, 7}}, {100, {3, 7}},
          {118, {12, 2}}, {130, {5, 7}}, {149, {8, 7}}, {160, {9, 7}}};
}

TEST(X264MultiRefDecodeTest, EveryPictureEqualsTheReconstructionAcrossSlotCountChanges) {
  Channel clean;
  clean.lengths = LengthChanges();
  clean.forced_idr = {150};
  RunThroughDecoder(clean, 180);
  Channel lossy = clean;
  for (int id = 4; id < 180; id += 11) lossy.dropped.insert(id);
  RunThroughDecoder(lossy, 180);
}

// Among the losses, frame 32: where 5-bit frame numbers would wrap, which
// libavcodec does not recover from until the next wrap.
TEST(X264MultiRefDecodeTest, DroppedUnacknowledgedFramesLeaveTheRestIntact) {
  Channel lossy;
  for (int id = 5; id < 160; id += 9) lossy.dropped.insert(id);
  lossy.dropped.insert(70);
  lossy.dropped.insert(71);
  RunThroughDecoder(lossy, 160);
}

}  // namespace x264_multi_ref_test
}  // namespace zomirel
