#include "modules/libAecmaec/AecmInst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/libAecmaec/AecmCore.h"
#include "modules/libAecmaec/AecmaecInst.h"
#include "modules/libAecmaec/BandSplit.h"
#include "modules/libAecmaec/EchoPostFilter.h"

namespace zomirel {
namespace {

class AecmInstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Aecm_Create(&ctx_.aecm, 0), 0);
    ASSERT_EQ(EchoPostFilter_Create(&ctx_.postFilter), 0);
  }
  void TearDown() override {
    Aecm_Free(ctx_.aecm);
    EchoPostFilter_Free(ctx_.postFilter);
  }
  void Init(int32_t aecm_rate, int32_t ns_rate) {
    ctx_.aecmRate = aecm_rate;
    ctx_.nsRate = ns_rate;
    ASSERT_EQ(EchoPostFilter_Init(ctx_.postFilter, 64, 16, aecm_rate), 0);
    ASSERT_EQ(Aecm_Init(ctx_.aecm, aecm_rate), 0);
    BandSplit_Reset(&ctx_.bandSplitA);
    BandSplit_Reset(&ctx_.bandSplitB);
  }
  AecmaecInst ctx_;
};

TEST_F(AecmInstTest, ErrorCodesInOrderAndInstanceStaysUsable) {
  std::vector<int16_t> buf(320, 100), out(320), echo(320), ref(160);
  // Null before uninitialised, uninitialised before a bad count.
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, nullptr, 120), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNullPointer);
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, buf.data(), 120), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNotInitialised);
  EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNotInitialised);
  EXPECT_EQ(Aecm_Process(&ctx_, nullptr, out.data(), 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNullPointer);
  EXPECT_EQ(Aecm_DiscardFarend(ctx_.aecm, 80), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNotInitialised);
  EXPECT_EQ(Aecm_Init(ctx_.aecm, 44100), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorBadParameter);

  Init(16000, 16000);
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, buf.data(), 120), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorBadParameter);
  EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), out.data(), 120, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorBadParameter);
  EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), nullptr, 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNullPointer);
  EXPECT_EQ(Aecm_DiscardFarend(ctx_.aecm, 81), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorBadParameter);

  // Null instances give -1 and touch nothing.
  EXPECT_EQ(Aecm_Init(nullptr, 16000), -1);
  EXPECT_EQ(Aecm_BufferFarend(nullptr, buf.data(), 160), -1);
  AecmaecInst empty;
  EXPECT_EQ(Aecm_Process(&empty, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_Process(nullptr, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);

  // Still usable after all that.
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, buf.data(), 160), 0);
  EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), 0);
}

TEST_F(AecmInstTest, FarBufferHoldsFourThousandAndDiscardCounts) {
  Init(16000, 16000);
  std::vector<int16_t> far(80, 5);
  int last = 0;
  for (int i = 0; i < 51; ++i) last = Aecm_BufferFarend(ctx_.aecm, far.data(), 80);  // 4080 samples
  EXPECT_EQ(last, -1);
  int discarded = 0;
  while (Aecm_DiscardFarend(ctx_.aecm, 80) == 0) discarded += 80;
  EXPECT_EQ(discarded, 4000);
}

TEST_F(AecmInstTest, SoundCardDelayOutOfRangeIsAWarningButTheFrameIsProcessed) {
  Init(16000, 16000);
  std::vector<int16_t> near(160, 1000), far(160, 300), ref(160);
  for (int16_t delay : {600, -5}) {
    std::vector<int16_t> out(160, -1), echo(160, -1);
    Aecm_BufferFarend(ctx_.aecm, far.data(), 160);
    EXPECT_EQ(Aecm_Process(&ctx_, near.data(), out.data(), 160, delay, echo.data(), ref.data()), -1);
    EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmWarningBadParameter);
    EXPECT_NE(out, std::vector<int16_t>(160, -1)) << delay;
  }
}

TEST_F(AecmInstTest, FirstFrameHasSixteenLeadingZerosThenLatencyIsFortyEight) {
  Init(16000, 16000);
  // A ramp through silence on the far end keeps the filter at zero, so the
  // output is the near end delayed by the framing.
  std::vector<int16_t> far(160, 0), near(1600), out(1600), echo(1600), ref(1600);
  for (int i = 0; i < 1600; ++i) near[i] = static_cast<int16_t>(i + 1);
  for (int f = 0; f < 10; ++f) {
    Aecm_BufferFarend(ctx_.aecm, far.data(), 160);
    ASSERT_EQ(Aecm_Process(&ctx_, near.data() + 160 * f, out.data() + 160 * f, 160, 0, echo.data() + 160 * f,
                           ref.data() + 160 * f),
              0);
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[16], 1);
  // From the fourth 80-sample frame on, output[n] = near[n - 48].
  for (int n = 320; n < 1600; ++n) ASSERT_NEAR(out[n], near[n - 48], 1) << n;
}

TEST_F(AecmInstTest, ThirtyTwoKilohertzSplitKeepsCountsAndDelaysHighBand) {
  Init(16000, 32000);
  // No far end: the canceller passes the low band through, so the whole
  // output is the input through the band split, 48 low-band samples late.
  const int frames = 20;
  std::vector<int16_t> near(320 * frames), out(320 * frames, 7), echo(320 * frames, 7), ref(160 * frames, 7);
  for (size_t i = 0; i < near.size(); ++i) {
    near[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 12000 * i / 32000.0) +
                                   6000 * std::sin(2 * M_PI * 1000 * i / 32000.0));
  }
  for (int f = 0; f < frames; ++f) {
    ASSERT_EQ(Aecm_Process(&ctx_, near.data() + 320 * f, out.data() + 320 * f, 160, 0, echo.data() + 320 * f,
                           ref.data() + 160 * f),
              0);
  }
  // The same split, low band delayed by 48 and high band delayed by 48,
  // merged: what the output must be.
  BandSplitState a{}, b{};
  std::vector<int16_t> lo(160 * frames), hi(160 * frames), expect(320 * frames);
  int32_t nl, nh;
  BandSplit_Analysis(&a, near.data(), 320 * frames, 32000, lo.data(), &nl, hi.data(), &nh);
  std::vector<int16_t> lo_d(160 * frames, 0), hi_d(160 * frames, 0);
  for (int k = 48; k < 160 * frames; ++k) {
    lo_d[k] = lo[k - 48];
    hi_d[k] = hi[k - 48];
  }
  BandSplit_Synthesis(&b, lo_d.data(), hi_d.data(), 32000, expect.data(), 320 * frames);
  int worst = 0;
  for (int n = 4 * 320; n < 320 * frames; ++n) worst = std::max(worst, std::abs(out[n] - expect[n]));
  EXPECT_LE(worst, 2);
  // Echo estimate is silent without a far end; the reference is 160 per call.
  for (int n = 0; n < 320 * frames; ++n) ASSERT_LE(std::abs(echo[n]), 1) << n;
  EXPECT_EQ(ref, std::vector<int16_t>(160 * frames, 0));
}

}  // namespace
}  // namespace zomirel
