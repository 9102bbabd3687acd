/*
 * Exercises the canceller's entry calls in three ways. Fixture tests drive one instance with small
 * hand-made signals to pin down error codes, buffering, underrun, latency and the 32 kHz split.
 * Room tests play speech or noise through a simulated room and measure how much echo is left and
 * whether a near talker survives. The last test compares snapshots of the instance's state around
 * refused calls, to show that each changes only the last error and logs one line. Outputs lag the
 * near end by 48 samples at 16 kHz, so the comparisons shift by that amount.
 */
#include "modules/libAecmaec/AecmInst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "modules/libAecmaec/AecmCore.h"
#include "modules/libAecmaec/AecmaecInst.h"
#include "modules/libAecmaec/BandSplit.h"
#include "modules/libAecmaec/EchoPostFilter.h"
#include "modules/libAecmaec/RingBuffer.h"
#include "tests/support/AecmaecLogLines.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace zomirel {
namespace aecm_inst_test {

// The fixture only creates the canceller and post-filter; tests call Init themselves, so a test
// can also see how the calls behave before it.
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
  // Sets both rates in the context and restarts everything that carries signal history, including
  // both band splits. The ASSERTs end only this helper, not the test that called it.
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

// Each call carries more than one fault where the order of checks matters, and the stored code
// tells which check came first.
TEST_F(AecmInstTest, ErrorCodesInOrderAndInstanceStaysUsable) {
  std::vector<int16_t> buf(320, 100), out(320), echo(320), ref(160);
  // Null before uninitialised, uninitialised before a bad count.
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, nullptr, 120), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNullPointer);
  // The count of 120 is wrong too, but the missing initialisation must be the one reported.
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, buf.data(), 120), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNotInitialised);
  EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNotInitialised);
  EXPECT_EQ(Aecm_Process(&ctx_, nullptr, out.data(), 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNullPointer);
  EXPECT_EQ(Aecm_DiscardFarend(ctx_.aecm, 80), -1);
  EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorNotInitialised);
  // Init is the one call here that needs no earlier initialisation, so a bad rate reports its own
  // code.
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
  // 10 ms at the context's rates must hold the count: 8 kHz near end with
  // 160 canceller samples, or a 48 kHz split, are refused.
  for (int32_t ns_rate : {8000, 48000}) {
    // With 8000 Hz, 10 ms are 80 samples, fewer than the 160 asked for. With 48000 Hz a split
    // would be needed, and only 32000 Hz has one.
    ctx_.nsRate = ns_rate;
    EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);
    EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmErrorBadParameter);
  }
  ctx_.nsRate = 16000;

  // Null instances give -1 and touch nothing.
  EXPECT_EQ(Aecm_Init(nullptr, 16000), -1);
  EXPECT_EQ(Aecm_BufferFarend(nullptr, buf.data(), 160), -1);
  // A context whose canceller was never created takes the same path as a null context.
  AecmaecInst empty;
  EXPECT_EQ(Aecm_Process(&empty, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);
  EXPECT_EQ(Aecm_Process(nullptr, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), -1);

  // Still usable after all that.
  EXPECT_EQ(Aecm_BufferFarend(ctx_.aecm, buf.data(), 160), 0);
  // The result is 0 although errors are still on record: a stored error does not block later
  // calls.
  EXPECT_EQ(Aecm_Process(&ctx_, buf.data(), out.data(), 160, 0, echo.data(), ref.data()), 0);
}

// The capacity is measured from both ends, by filling until a write fails and then draining until
// a discard fails.
TEST_F(AecmInstTest, FarBufferHoldsFourThousandAndDiscardCounts) {
  Init(16000, 16000);
  std::vector<int16_t> far(80, 5);
  int last = 0;
  // Fifty writes fill the 4000 samples exactly, so the 51st finds no room and is the one whose
  // result is kept.
  for (int i = 0; i < 51; ++i) last = Aecm_BufferFarend(ctx_.aecm, far.data(), 80);  // 4080 samples
  EXPECT_EQ(last, -1);
  int discarded = 0;
  while (Aecm_DiscardFarend(ctx_.aecm, 80) == 0) discarded += 80;
  // Had the failed write stored anything or damaged the read position, the drained total would
  // differ from 4000.
  EXPECT_EQ(discarded, 4000);
}

TEST_F(AecmInstTest, SoundCardDelayOutOfRangeIsAWarningButTheFrameIsProcessed) {
  Init(16000, 16000);
  std::vector<int16_t> near(160, 1000), far(160, 300), ref(160);
  for (int16_t delay : {600, -5}) {
    // Filled with -1, a value the processed frame is not expected to repeat throughout, so an
    // untouched output shows up below.
    std::vector<int16_t> out(160, -1), echo(160, -1);
    Aecm_BufferFarend(ctx_.aecm, far.data(), 160);
    EXPECT_EQ(Aecm_Process(&ctx_, near.data(), out.data(), 160, delay, echo.data(), ref.data()), -1);
    EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmWarningBadParameter);
    EXPECT_NE(out, std::vector<int16_t>(160, -1)) << delay;
  }
}

// Buffers far end for a single call and then processes four, so three run dry. Two things are
// followed: the lock, which a dry call must drop, and the reference output, which must keep
// repeating the last far end.
TEST_F(AecmInstTest, FarEndUnderrunRepeatsTheLastFrameAndDropsTheLock) {
  Init(16000, 16000);
  ctx_.aecm->core->delaySourceMode = 7;  // frozen delay 0: the reference is the far end itself
  std::vector<int16_t> far(160), near(160, 0), out(160), echo(160), ref(160);
  // The 160 values all differ, so a repeat from the wrong sub-frame slot, or at a wrong offset,
  // cannot pass unnoticed.
  for (int i = 0; i < 160; ++i) far[i] = static_cast<int16_t>(100 + i);
  std::vector<int16_t> refs;
  ASSERT_EQ(Aecm_BufferFarend(ctx_.aecm, far.data(), 160), 0);
  for (int f = 0; f < 4; ++f) {
    // Raised again before each call, so that a 0 afterwards can only come from the call itself and
    // not from an earlier underrun.
    ctx_.aecm->core->locked = 1;
    ASSERT_EQ(Aecm_Process(&ctx_, near.data(), out.data(), 160, 0, echo.data(), ref.data()), 0);
    // The first call had far-end data; every later one ran dry.
    EXPECT_EQ(ctx_.aecm->core->locked, f == 0 ? 1 : 0) << f;
    refs.insert(refs.end(), ref.begin(), ref.end());
  }
  // Once the framing has settled (48 samples), each sub-frame of a dry call
  // repeats the far-end frame last read for that sub-frame.
  for (int n = 160 + 48; n < 640; ++n) ASSERT_EQ(refs[n], far[(n - 48) % 160]) << n;
}

// The core works in blocks of 64 while frames hold 80, so the output delay is 16 samples at first
// and grows to its steady 48.
TEST_F(AecmInstTest, FirstFrameHasSixteenLeadingZerosThenLatencyIsFortyEight) {
  Init(16000, 16000);
  // A ramp through silence on the far end keeps the filter at zero, so the
  // output is the near end delayed by the framing.
  std::vector<int16_t> far(160, 0), near(1600), out(1600), echo(1600), ref(1600);
  // Counting from 1 keeps the first near-end sample apart from the leading zeros, and a difference
  // of one in the output means a shift of one sample.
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

// Compares 20 calls of 320 samples with a reference built in one pass. Agreement shows that split
// and delay state carry over call borders and that both bands come out equally late.
TEST_F(AecmInstTest, ThirtyTwoKilohertzSplitKeepsCountsAndDelaysHighBand) {
  Init(16000, 32000);
  // No far end: the canceller passes the low band through, so the whole
  // output is the input through the band split, 48 low-band samples late.
  const int frames = 20;
  // The 7 in the outputs marks samples no call wrote; the checks for silence at the end would trip
  // over them.
  std::vector<int16_t> near(320 * frames), out(320 * frames, 7), echo(320 * frames, 7), ref(160 * frames, 7);
  for (size_t i = 0; i < near.size(); ++i) {
    // One tone for each side of the 8 kHz split: 12000 Hz lands in the high band and 1000 Hz in
    // the low band.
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
  // Both bands get the same 48 samples at 16 kHz. Delaying only one would shift the bands against
  // each other in the merged signal.
  for (int k = 48; k < 160 * frames; ++k) {
    lo_d[k] = lo[k - 48];
    hi_d[k] = hi[k - 48];
  }
  BandSplit_Synthesis(&b, lo_d.data(), hi_d.data(), 32000, expect.data(), 320 * frames);
  int worst = 0;
  // The first four calls are left out because the low band has not reached its steady lag there.
  // After them two steps of rounding difference are tolerated.
  for (int n = 4 * 320; n < 320 * frames; ++n) worst = std::max(worst, std::abs(out[n] - expect[n]));
  EXPECT_LE(worst, 2);
  // Echo estimate is silent without a far end; the reference is 160 per call.
  for (int n = 0; n < 320 * frames; ++n) ASSERT_LE(std::abs(echo[n]), 1) << n;
  // Being zero to the last element also proves that every call wrote its full 160 reference
  // samples over the 7s.
  EXPECT_EQ(ref, std::vector<int16_t>(160 * frames, 0));
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace aecm_inst_test {

// The front end's part, reduced to what the canceller needs: far end
// buffered and near end processed in 10 ms steps, delay from the
// auxiliary filter first as the system runs it.
struct RoomRun {
  // Holds the processed near end at the noise-suppressor rate, still late by the canceller's lag;
  // callers line it up themselves.
  std::vector<int16_t> out;
};

// Far end is always 16 kHz, while the near end comes at ns_rate: each step takes 160 far samples
// and 160 or 320 near samples. Checks use EXPECT because ASSERT cannot be used in a function that
// returns a value.
RoomRun RunRoom(const std::vector<int16_t>& far, const std::vector<int16_t>& near, int32_t ns_rate) {
  AecmaecInst ctx;
  EXPECT_EQ(Aecm_Create(&ctx.aecm, 0), 0);
  EXPECT_EQ(EchoPostFilter_Create(&ctx.postFilter), 0);
  ctx.aecmRate = 16000;
  ctx.nsRate = ns_rate;
  EXPECT_EQ(EchoPostFilter_Init(ctx.postFilter, 64, 16, 16000), 0);
  EXPECT_EQ(Aecm_Init(ctx.aecm, 16000), 0);
  ctx.aecm->core->delaySourceMode = 1;
  const int32_t near_step = ns_rate / 100;
  const size_t frames = near.size() / static_cast<size_t>(near_step);
  RoomRun run;
  run.out.assign(frames * near_step, 0);
  std::vector<int16_t> echo(near_step), ref(160);
  // Stops when either signal runs out of whole frames. Output beyond a shorter far end stays at
  // the zeros assigned above.
  for (size_t f = 0; f < frames && (f + 1) * 160 <= far.size(); ++f) {
    Aecm_BufferFarend(ctx.aecm, &far[f * 160], 160);
    // A caller delay of 0 means it is not known, so the canceller has to find the room's delay on
    // its own.
    EXPECT_EQ(Aecm_Process(&ctx, &near[f * near_step], &run.out[f * near_step], 160, 0, echo.data(), ref.data()), 0);
  }
  Aecm_Free(ctx.aecm);
  EchoPostFilter_Free(ctx.postFilter);
  return run;
}

// Returns an empty vector when no speech could be made, which the tests take as the sign to skip.
// Otherwise the sentence wraps round: index s.size() reads s[0] again.
std::vector<int16_t> Speech(const std::string& text, int32_t rate, size_t length) {
  std::vector<int16_t> s;
  std::string error;
  if (!test::SpeechS16(text, rate, &s, &error)) return {};
  // Repeat the sentence to the wanted length.
  std::vector<int16_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = s[i % s.size()];
  return out;
}

// Doubles the rate by putting the mean of two neighbours between them, with 0 assumed after the
// end: {10, 20} becomes {10, 15, 20, 10}. The sum is formed in int, so two full-scale samples do
// not overflow.
std::vector<int16_t> Upsample2(const std::vector<int16_t>& x) {
  std::vector<int16_t> y(2 * x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    y[2 * i] = x[i];
    y[2 * i + 1] = static_cast<int16_t>((x[i] + (i + 1 < x.size() ? x[i + 1] : 0)) / 2);
  }
  return y;
}

TEST(AecmRoomTest, SpeechEchoIsRemovedAfterConvergenceAtEveryDelay) {
  const int32_t rate = 16000;
  const size_t n = 16 * rate;
  const auto far = Speech("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall.",
                          rate, n);
  if (far.empty()) GTEST_SKIP() << "espeak-ng unavailable";
  // At 16 kHz these are 640, 1920 and 3200 samples, or 10, 30 and 50 blocks of 64.
  for (int32_t delay_ms : {40, 120, 200}) {
    const auto near = test::MixS16({test::RoomEcho(far, test::RoomImpulseResponse(11, rate, 480, 100),
                                                   delay_ms * rate / 1000, -10),
                                    test::NoiseS16(5, 1, 30, static_cast<int32_t>(n))});
    const auto run = RunRoom(far, near, rate);
    // Output lags by 48 samples; energy over the last 4 s.
    std::vector<int16_t> aligned(run.out.begin() + 48, run.out.end());
    // Only the last 4 of 16 seconds count, which leaves the first 12 for finding the delay and
    // learning the room. The range ends at n - 48 because that is the length of the shifted
    // output.
    const double erle = test::ErleDb(near, aligned, n - 4 * rate, n - 48);
    EXPECT_GT(erle, 15.0) << delay_ms;
  }
}

// Runs 12 seconds of echo alone and then lets a talker join. The talker must come through, and the
// echo must already have been removed before that.
TEST(AecmRoomTest, DoubleTalkKeepsTheNearTalker) {
  const int32_t rate = 16000;
  const size_t n = 16 * rate;
  const auto far = Speech("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall.",
                          rate, n);
  auto talk = Speech("Seven small boats drift slowly toward the harbour at dawn.", rate, 4 * rate);
  if (far.empty() || talk.empty()) GTEST_SKIP() << "espeak-ng unavailable";
  // Near talker during the last 4 s, at about the echo's level.
  std::vector<int16_t> near_talk(n, 0);
  // The talker is exactly 4 * rate samples long, so it fills the end of the buffer without running
  // past it.
  for (size_t i = 0; i < talk.size(); ++i) near_talk[n - 4 * rate + i] = static_cast<int16_t>(talk[i] / 3);
  const auto echo = test::RoomEcho(far, test::RoomImpulseResponse(12, rate, 480, 100), 100 * rate / 1000, -10);
  const auto near = test::MixS16({echo, near_talk});
  const auto run = RunRoom(far, near, rate);
  const double loss = test::SpeechLossDb(near_talk, run.out, 48, n - 4 * rate, n - 48);
  // Bounded on both sides: a large positive loss means the talker was suppressed, a large negative
  // one that the output holds more than the talker.
  EXPECT_LT(loss, 3.0);
  EXPECT_GT(loss, -3.0);
  // The echo before the talker came in was already cancelled.
  std::vector<int16_t> aligned(run.out.begin() + 48, run.out.end());
  // Covers seconds 9 to 12, before the talker begins; including the talker would count wanted
  // speech as echo that was not removed.
  EXPECT_GT(test::ErleDb(near, aligned, n - 7 * rate, n - 4 * rate), 15.0);
}

TEST(AecmRoomTest, ThirtyTwoKilohertzSplitCancelsTheLowBandEcho) {
  const int32_t rate = 16000;
  const size_t n = 12 * rate;
  const auto far16 = test::NoiseS16(21, 1, 6000, static_cast<int32_t>(n));
  const auto echo16 = test::RoomEcho(far16, test::RoomImpulseResponse(13, rate, 480, 100), 80 * rate / 1000, -10);
  // A band-limited echo at 32 kHz: interpolated from the 16 kHz one.
  const auto near32 = Upsample2(echo16);
  const auto run = RunRoom(far16, near32, 32000);
  // The lag of 48 low-band samples is 96 samples at 32 kHz. The zeros appended next restore the
  // length so that both signals split into bands of equal size.
  std::vector<int16_t> aligned(run.out.begin() + 96, run.out.end());
  aligned.resize(near32.size(), 0);
  // Interpolation leaves images above 8 kHz that bypass the canceller by
  // design; judge the low band, where the echo was.
  auto low_band = [](const std::vector<int16_t>& x) {
    // Each signal is split with a fresh state, so both pass through the same filter from the same
    // start and their low bands can be compared sample by sample.
    BandSplitState st{};
    std::vector<int16_t> lo(x.size() / 2), hi(x.size() / 2);
    int32_t nl, nh;
    BandSplit_Analysis(&st, x.data(), static_cast<int32_t>(x.size()), 32000, lo.data(), &nl, hi.data(), &nh);
    return lo;
  };
  // Counted in 16 kHz samples, since the bands have half the rate. The zeros appended above fill
  // the last 48 of them, and ending at n - 96 keeps clear of those.
  EXPECT_GT(test::ErleDb(low_band(near32), low_band(aligned), n - 3 * rate, n - 96), 15.0);
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace aecm_inst_test {

using test::BlockBytes;

// What a refused call could change: the canceller (its last error aside),
// its core, its far-end buffer and the post-filter.
std::vector<uint8_t> WithoutLastError(const AecmInst* inst) {
  // Works on a copy, so the instance keeps its code. Members that are pointers enter as addresses;
  // what they point to has to be added separately, as Snapshot does.
  AecmInst copy = *inst;
  copy.lastError = 0;
  return BlockBytes(&copy, sizeof(copy));
}

// The ring's samples are taken apart from its header, since the header holds only a pointer to
// them. Memory behind the core's own pointers, such as its delay estimator, is not followed.
std::vector<std::vector<uint8_t>> Snapshot(const AecmaecInst& ctx) {
  const RingBuffer* ring = ctx.aecm->farBuffer;
  return {WithoutLastError(ctx.aecm), BlockBytes(ctx.aecm->core, sizeof(*ctx.aecm->core)), BlockBytes(ring, sizeof(*ring)),
          BlockBytes(ring->data, ring->element_count * ring->element_size),
          BlockBytes(ctx.postFilter, sizeof(*ctx.postFilter))};
}

// Each row is a call that must be refused. The loop below checks for a result of -1, one log line,
// the right code, and unchanged state and output.
TEST_F(AecmInstTest, EveryEntryPointRefusesBadArgumentsWithItsCodeAndOneLogLine) {
  Init(16000, 16000);
  // In the middle of a call, with far end buffered.
  const std::vector<int16_t> far = test::NoiseS16(3, 1, 8000, 1600), near = test::NoiseS16(4, 1, 3000, 1600);
  std::vector<int16_t> out(160), echo(160), ref(160);
  // Ten real frames first, so that core, ring and post-filter hold state that an unwanted reset or
  // write would visibly change.
  for (int32_t f = 0; f < 10; ++f) {
    ASSERT_EQ(Aecm_BufferFarend(ctx_.aecm, &far[f * 160], 160), 0);
    ASSERT_EQ(Aecm_Process(&ctx_, &near[f * 160], out.data(), 160, 40, echo.data(), ref.data()), 0);
  }
  // Leaves one frame waiting in the ring, so a refused call that consumed or emptied it would
  // alter the snapshot.
  ASSERT_EQ(Aecm_BufferFarend(ctx_.aecm, far.data(), 160), 0);
  // Created but not initialised. Its refusal stores the code in itself, which is why that row
  // expects the fixture's instance to keep its last error.
  AecmInst* fresh = nullptr;
  ASSERT_EQ(Aecm_Create(&fresh, 0), 0);
  AecmaecInst no_canceller;
  no_canceller.aecm = nullptr;

  std::fill(out.begin(), out.end(), 77);
  const int16_t* x = near.data();
  int16_t* o = out.data();
  constexpr int32_t kKept = -100;  // the last error stays as it was
  struct Row {
    const char* what;
    std::function<int32_t()> call;
    int32_t last_error;
  };
  // The post-filter rows have no code to give to the canceller, so they expect it kept. Calls
  // without a result return -1 from the lambda to fit the shared check; for them the log line and
  // the snapshots carry the proof.
  const Row rows[] = {
      {"Create without out pointer", [] { return Aecm_Create(nullptr, 0); }, kKept},
      {"Free null", [] { return Aecm_Free(nullptr); }, kKept},
      {"Init null", [] { return Aecm_Init(nullptr, 16000); }, kKept},
      {"Init 0 Hz", [&] { return Aecm_Init(ctx_.aecm, 0); }, kAecmErrorBadParameter},
      {"Init 32000 Hz", [&] { return Aecm_Init(ctx_.aecm, 32000); }, kAecmErrorBadParameter},
      {"Init -16000 Hz", [&] { return Aecm_Init(ctx_.aecm, -16000); }, kAecmErrorBadParameter},
      {"BufferFarend null", [&] { return Aecm_BufferFarend(nullptr, x, 160); }, kKept},
      {"BufferFarend null samples", [&] { return Aecm_BufferFarend(ctx_.aecm, nullptr, 160); }, kAecmErrorNullPointer},
      {"BufferFarend 0 samples", [&] { return Aecm_BufferFarend(ctx_.aecm, x, 0); }, kAecmErrorBadParameter},
      {"BufferFarend -160 samples", [&] { return Aecm_BufferFarend(ctx_.aecm, x, -160); }, kAecmErrorBadParameter},
      {"BufferFarend 320 samples", [&] { return Aecm_BufferFarend(ctx_.aecm, x, 320); }, kAecmErrorBadParameter},
      {"DiscardFarend null", [] { return Aecm_DiscardFarend(nullptr, 80); }, kKept},
      {"DiscardFarend 79", [&] { return Aecm_DiscardFarend(ctx_.aecm, 79); }, kAecmErrorBadParameter},
      {"DiscardFarend uninitialised", [&] { return Aecm_DiscardFarend(fresh, 80); }, kKept},
      {"GetErrorCode null", [] { return Aecm_GetErrorCode(nullptr); }, kKept},
      {"ResetDelayEstimator null", [] { return Aecm_ResetDelayEstimator(nullptr); }, kKept},
      {"Process null", [&] { return Aecm_Process(nullptr, x, o, 160, 40, echo.data(), ref.data()); }, kKept},
      {"Process no canceller", [&] { return Aecm_Process(&no_canceller, x, o, 160, 40, nullptr, nullptr); }, kKept},
      {"Process null near", [&] { return Aecm_Process(&ctx_, nullptr, o, 160, 40, nullptr, nullptr); },
       kAecmErrorNullPointer},
      {"Process null out", [&] { return Aecm_Process(&ctx_, x, nullptr, 160, 40, nullptr, nullptr); },
       kAecmErrorNullPointer},
      {"Process 0 samples", [&] { return Aecm_Process(&ctx_, x, o, 0, 40, nullptr, nullptr); }, kAecmErrorBadParameter},
      {"Process -160 samples", [&] { return Aecm_Process(&ctx_, x, o, -160, 40, nullptr, nullptr); },
       kAecmErrorBadParameter},
      {"Process 120 samples", [&] { return Aecm_Process(&ctx_, x, o, 120, 40, nullptr, nullptr); },
       kAecmErrorBadParameter},
      {"PostFilter Create without out pointer", [] { return EchoPostFilter_Create(nullptr); }, kKept},
      {"PostFilter Free null", [] { return EchoPostFilter_Free(nullptr); }, kKept},
      {"PostFilter Init null", [] { return EchoPostFilter_Init(nullptr, 64, 16, 16000); }, kKept},
      {"PostFilter Init 65 bins", [&] { return EchoPostFilter_Init(ctx_.postFilter, 65, 16, 16000); }, kKept},
      {"PostFilter Init 0 bins", [&] { return EchoPostFilter_Init(ctx_.postFilter, 0, 16, 16000); }, kKept},
      {"PostFilter Init 17 partitions", [&] { return EchoPostFilter_Init(ctx_.postFilter, 64, 17, 16000); }, kKept},
      {"PostFilter Init rate 0", [&] { return EchoPostFilter_Init(ctx_.postFilter, 64, 16, 0); }, kKept},
      {"PostFilter Reset null", [] { EchoPostFilter_Reset(nullptr); return -1; }, kKept},
      {"PostFilter MoveDelay null", [] { EchoPostFilter_MoveDelay(nullptr, 1, nullptr, 0); return -1; }, kKept},
      {"PostFilter Process null", [&] { EchoPostFilter_Process(nullptr, x, x, o); return -1; }, kKept},
      {"PostFilter Process null near", [&] { EchoPostFilter_Process(ctx_.postFilter, nullptr, x, o); return -1; },
       kKept},
      {"PostFilter Process null far", [&] { EchoPostFilter_Process(ctx_.postFilter, x, nullptr, o); return -1; },
       kKept},
      {"PostFilter Process null out", [&] { EchoPostFilter_Process(ctx_.postFilter, x, x, nullptr); return -1; },
       kKept},
  };
  test::AecmaecLogLines lines;
  for (const Row& row : rows) {
    // Cleared for every row, so that a kept error reads as 0 and cannot be mistaken for the code
    // left by the row before.
    ctx_.aecm->lastError = 0;
    const auto before = Snapshot(ctx_);
    const auto fresh_before = WithoutLastError(fresh);
    // Throws away anything counted so far, so the next Take sees only the lines of this row's
    // call.
    lines.Take();
    EXPECT_EQ(row.call(), -1) << row.what;
    EXPECT_EQ(lines.Take(), 1) << row.what;
    EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), row.last_error == kKept ? 0 : row.last_error) << row.what;
    EXPECT_TRUE(Snapshot(ctx_) == before) << row.what;
    EXPECT_TRUE(WithoutLastError(fresh) == fresh_before) << row.what;
    EXPECT_EQ(out, std::vector<int16_t>(160, 77)) << row.what;
  }
  // A delay outside 0..500 ms is a warning with its line: the frame is
  // processed as with 0.
  for (const int16_t delay : {-1, 501, 32767}) {
    ASSERT_EQ(Aecm_BufferFarend(ctx_.aecm, far.data(), 160), 0);
    lines.Take();
    EXPECT_EQ(Aecm_Process(&ctx_, x, o, 160, delay, nullptr, nullptr), -1) << delay;
    EXPECT_EQ(lines.Take(), 1) << delay;
    EXPECT_EQ(Aecm_GetErrorCode(ctx_.aecm), kAecmWarningBadParameter) << delay;
  }
  // The output still held its 77s after all the refusals, so this change comes from the warned
  // frames.
  EXPECT_NE(out, std::vector<int16_t>(160, 77));
  // The fixture does not know this instance, so its TearDown would not free it.
  Aecm_Free(fresh);
}

}  // namespace aecm_inst_test
}  // namespace zomirel
