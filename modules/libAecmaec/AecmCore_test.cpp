#include "modules/libAecmaec/AecmCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "modules/libAecmaec/AecmInst.h"
#include "modules/libAecmaec/AecmaecInst.h"
#include "modules/libAecmaec/DelayEstimator.h"
#include "modules/libAecmaec/EchoPostFilter.h"
#include "modules/libAecmaec/NsInst.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace zomirel {
namespace aecm_core_test {

// Delay sources a test dictates.
int32_t g_estimate = -2;
float g_aux_ms = -1.0f;
int32_t FakeEstimator(DelayEstimator*, const uint16_t*, const uint16_t*, int32_t, int32_t, int32_t) {
  return g_estimate;
}
float FakeAux(AecmAuxFilter*, const int16_t*, int32_t, const int16_t*, int32_t) { return g_aux_ms; }

class AecmCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Aecm_Create(&ctx_.aecm, 0), 0);
    ASSERT_EQ(EchoPostFilter_Create(&ctx_.postFilter), 0);
    ASSERT_EQ(Ns_Create(&ctx_.ns), 0);
    ASSERT_EQ(EchoPostFilter_Init(ctx_.postFilter, 64, 16, 16000), 0);
    ASSERT_EQ(Aecm_Init(ctx_.aecm, 16000), 0);
    core_ = ctx_.aecm->core;
    core_->estimator = FakeEstimator;
    core_->auxDelay = FakeAux;
    g_estimate = -2;
    g_aux_ms = -1.0f;
  }
  void TearDown() override {
    Aecm_Free(ctx_.aecm);
    EchoPostFilter_Free(ctx_.postFilter);
    Ns_Free(ctx_.ns);
  }
  // One block; returns 1 when the applied delay moved (post-filter flag and
  // echo hold both raised), 0 when neither; fails on a mismatch.
  int Block() {
    ctx_.postFilter->delayChanged = 0;
    ctx_.ns->echo_hold_a = 0;
    const int before = core_->appliedDelay;
    AecmCore_ProcessBlock(&ctx_, block_, block_);
    const int flag = ctx_.postFilter->delayChanged;
    const int hold = ctx_.ns->echo_hold_a == 50 ? 1 : 0;
    EXPECT_EQ(flag, hold);
    EXPECT_EQ(flag, core_->appliedDelay != before ? 1 : 0);
    return flag;
  }
  AecmaecInst ctx_;
  AecmCore* core_ = nullptr;
  int16_t block_[64] = {};
};

TEST_F(AecmCoreTest, ModeZeroLocksOnFortySecondEstimateAndMovesOnlyAfterLongStability) {
  core_->delaySourceMode = 0;
  g_estimate = 20;
  EXPECT_EQ(Block(), 1);
  EXPECT_EQ(core_->appliedDelay, 15);
  for (int i = 2; i <= 41; ++i) Block();
  EXPECT_EQ(core_->locked, 0);
  Block();  // the 42nd equal estimate
  EXPECT_EQ(core_->locked, 1);
  g_estimate = 24;
  int moves = 0;
  for (int i = 1; i <= 121; ++i) moves += Block();
  EXPECT_EQ(moves, 0);
  EXPECT_EQ(core_->appliedDelay, 15);
  EXPECT_EQ(Block(), 1);  // the 122nd report of 24
  EXPECT_EQ(core_->appliedDelay, 19);
  EXPECT_EQ(core_->targetDelay, 19);
}

TEST_F(AecmCoreTest, ModeOneFollowsAuxiliaryDelayWithDropTolerance) {
  core_->delaySourceMode = 1;
  struct Step {
    float ms;
    int applied;
    int moved;
  } steps[] = {{100, 19, 1}, {100, 19, 0}, {88, 19, 0}, {80, 14, 1}, {3000, 0, 1}, {-1, 0, 0}};
  for (const Step& s : steps) {
    g_aux_ms = s.ms;
    g_estimate = -2;  // the estimator's turn when the filter has nothing
    EXPECT_EQ(Block(), s.moved) << s.ms;
    EXPECT_EQ(core_->appliedDelay, s.applied) << s.ms;
    EXPECT_EQ(core_->targetDelay, core_->appliedDelay) << s.ms;
  }
}

// While neither source has a delay, delay finding starts from the caller's
// delay, else from the estimator's best lag once it has held for three
// blocks; the first delay a source finds takes over.
TEST_F(AecmCoreTest, ProvisionalDelayUntilASourceHasOne) {
  struct Case {
    int32_t caller_ms, candidate, hits;
    int applied;
  };
  for (const Case& c : {Case{0, -2, 0, 0}, Case{0, 34, 2, 0}, Case{0, 34, 3, 29}, Case{120, 34, 50, 24},
                        Case{0, 0, 50, 0}}) {
    ASSERT_EQ(Aecm_Init(ctx_.aecm, 16000), 0);
    core_->delaySourceMode = 1;
    g_aux_ms = -1.0f;
    g_estimate = -2;
    core_->callerDelayMs = c.caller_ms;  // 120 ms: 30 blocks - 1 -> raw 29
    core_->delayEstimator->bit_estimator->last_candidate_delay = c.candidate;
    core_->delayEstimator->bit_estimator->candidate_hits = c.hits;
    EXPECT_EQ(Block(), c.applied != 0 ? 1 : 0) << c.caller_ms << "/" << c.candidate << "/" << c.hits;
    EXPECT_EQ(core_->appliedDelay, c.applied) << c.caller_ms << "/" << c.candidate << "/" << c.hits;
    EXPECT_EQ(core_->locked, 0);
  }
  g_estimate = 36;
  EXPECT_EQ(Block(), 1);
  EXPECT_EQ(core_->appliedDelay, 31);
  // From now on neither has a say.
  core_->callerDelayMs = 400;
  core_->delayEstimator->bit_estimator->last_candidate_delay = 90;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Block(), 0);
  EXPECT_EQ(core_->appliedDelay, 31);
}

// The best lag wanders while speech goes on; a lag that held stays in use
// through the stretches where none holds, and only another one that holds
// replaces it. Dropping back to no delay would restart the filter.
TEST_F(AecmCoreTest, ProvisionalDelayStaysUntilAnotherLagHolds) {
  core_->delaySourceMode = 1;
  BinaryDelayEstimator* est = core_->delayEstimator->bit_estimator;
  struct Step {
    int32_t candidate, hits;
    int applied, moved;
  } steps[] = {{34, 3, 29, 1}, {33, 1, 29, 0}, {-2, 0, 29, 0}, {32, 2, 29, 0}, {40, 3, 35, 1}, {0, 50, 35, 0}};
  for (const Step& s : steps) {
    est->last_candidate_delay = s.candidate;
    est->candidate_hits = s.hits;
    EXPECT_EQ(Block(), s.moved) << s.candidate << "/" << s.hits;
    EXPECT_EQ(core_->appliedDelay, s.applied) << s.candidate << "/" << s.hits;
  }
  // A new start forgets it.
  ASSERT_EQ(Aecm_Init(ctx_.aecm, 16000), 0);
  core_->delaySourceMode = 1;
  est->last_candidate_delay = 33;
  est->candidate_hits = 1;
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(core_->appliedDelay, 0);
}

TEST_F(AecmCoreTest, FrameTakesTheCallersDelayOnlyWithinItsRange) {
  std::vector<int16_t> near(160, 0), out(160), echo(160), ref(160);
  for (const auto& [delay, rc, kept] : {std::tuple{120, 0, 120}, std::tuple{600, -1, 0}, std::tuple{-5, -1, 0}}) {
    EXPECT_EQ(Aecm_Process(&ctx_, near.data(), out.data(), 160, static_cast<int16_t>(delay), echo.data(), ref.data()),
              rc)
        << delay;
    EXPECT_EQ(core_->callerDelayMs, kept) << delay;
  }
}

// A converged canceller whose delay estimate moves by two blocks: the
// post-filter gets the far history at the new delay and keeps cancelling;
// had it been handed the wrong blocks, or started again, the echo would
// come through until it learned the room anew.
TEST_F(AecmCoreTest, DelayMoveKeepsAConvergedFilterCancelling) {
  core_->delaySourceMode = 1;
  g_aux_ms = -1.0f;
  constexpr size_t kFrame = 80;
  const size_t n = 16000 * 4;
  const auto far = test::NoiseS16(12, 1, 8000, static_cast<int32_t>(n));
  // 30 blocks late: estimates of 32 and 34 put it 3 and 1 blocks into the
  // filter.
  const auto near = test::RoomEcho(far, test::RoomImpulseResponse(5, 16000, 300, 40), 30 * 64, -10);
  std::vector<int16_t> out(n), echo(kFrame), ref(kFrame);
  const size_t moved_at = 16000 * 3;
  g_estimate = 32;
  for (size_t f = 0; f + kFrame <= n; f += kFrame) {
    if (f == moved_at) {
      EXPECT_EQ(core_->appliedDelay, 27);
      g_estimate = 34;
    }
    AecmCore_ProcessFrame(&ctx_, &far[f], &near[f], &out[f], echo.data(), ref.data());
  }
  EXPECT_EQ(core_->appliedDelay, 29);
  const double before = test::ErleDb(near, out, moved_at - 1600, moved_at);
  const double after = test::ErleDb(near, out, moved_at, moved_at + 1600);
  EXPECT_GT(before, 25.0);
  EXPECT_GT(after, before - 6.0);
}

// The start of a call: the near end counts as possible echo only while the
// far end was loud within the last second, and the start ends once the
// filter removes the echo, or after 0.5 s of far end without that.
TEST_F(AecmCoreTest, StartupHoldsWhileTheFarEndPlaysUntilTheFilterRemovesTheEcho) {
  constexpr size_t kFrame = 80, kRate = 16000;
  std::vector<int16_t> out(kFrame), echo(kFrame), ref(kFrame);
  const std::vector<int16_t> quiet(kFrame, 0);
  const auto loud = test::NoiseS16(3, 1, 8000, kFrame);
  EXPECT_FALSE(AecmCore_StartupEchoPossible(core_)) << "nothing played yet";
  AecmCore_ProcessFrame(&ctx_, loud.data(), quiet.data(), out.data(), echo.data(), ref.data());
  EXPECT_TRUE(AecmCore_StartupEchoPossible(core_));
  // 0.99 s and 1.01 s of silence after it.
  for (size_t f = 0; f < kRate * 99 / 100; f += kFrame) {
    AecmCore_ProcessFrame(&ctx_, quiet.data(), quiet.data(), out.data(), echo.data(), ref.data());
  }
  EXPECT_TRUE(AecmCore_StartupEchoPossible(core_));
  for (size_t f = 0; f < kRate / 50; f += kFrame) {
    AecmCore_ProcessFrame(&ctx_, quiet.data(), quiet.data(), out.data(), echo.data(), ref.data());
  }
  EXPECT_FALSE(AecmCore_StartupEchoPossible(core_)) << "echo comes back within a second";
  EXPECT_EQ(core_->startup, 0) << "a second after the far end first played";

  struct Case {
    const char* room;
    bool echo;        // the near end is the far end's echo, 10 blocks late
    double min_s, max_s;  // when the start ends, counted in far-end time
  };
  for (const Case& c : {Case{"echo the filter spans", true, 0.1, 0.45},
                        Case{"no echo path, a loud near end", false, 0.49, 0.51}}) {
    ASSERT_EQ(Aecm_Init(ctx_.aecm, 16000), 0);
    ASSERT_EQ(EchoPostFilter_Init(ctx_.postFilter, 64, 16, 16000), 0);
    const size_t n = kRate * 3;
    const auto far = test::NoiseS16(4, 1, 8000, static_cast<int32_t>(n));
    const auto near = c.echo ? test::RoomEcho(far, test::RoomImpulseResponse(5, kRate, 300, 40), 10 * 64, -10)
                             : test::NoiseS16(5, 1, 4000, static_cast<int32_t>(n));
    double ended_s = -1;
    for (size_t f = 0; f + kFrame <= n && ended_s < 0; f += kFrame) {
      AecmCore_ProcessFrame(&ctx_, &far[f], &near[f], out.data(), echo.data(), ref.data());
      if (!AecmCore_StartupEchoPossible(core_)) ended_s = static_cast<double>(f + kFrame) / kRate;
    }
    EXPECT_GE(ended_s, c.min_s) << c.room;
    EXPECT_LE(ended_s, c.max_s) << c.room;
    EXPECT_EQ(core_->startup, 0) << c.room;
  }
}

// A near end the far end cannot have played back is a member talking: the
// start holds nothing once that member spoke before the far end first
// played, nor while the near end is far louder than the far end lately
// was. A quiet near end under a loud far end is held.
TEST_F(AecmCoreTest, StartupHoldsNoNearTalker) {
  constexpr size_t kFrame = 80, kRate = 16000;
  constexpr size_t kBefore = kRate * 3 / 10, kPlaying = kRate / 5;
  std::vector<int16_t> out(kFrame), echo(kFrame), ref(kFrame);
  const std::vector<int16_t> silent(kBefore + kPlaying, 0);
  const auto loud_far = test::NoiseS16(6, 1, 8000, static_cast<int32_t>(kPlaying));
  // Just loud enough to count as playing.
  const auto faint_far = test::NoiseS16(7, 1, 400, static_cast<int32_t>(kPlaying));
  const auto talker = test::NoiseS16(8, 1, 8000, static_cast<int32_t>(kBefore + kPlaying));
  // 10 dB below the loud far end, and not its echo: the filter cannot end
  // the start by removing it.
  const auto echo_level = test::NoiseS16(9, 1, 2500, static_cast<int32_t>(kPlaying));
  struct Case {
    const char* call;
    const std::vector<int16_t>& near_before;  // before the far end plays
    const std::vector<int16_t>& far;
    const std::vector<int16_t>& near;
    bool held;
  };
  for (const Case& c : {Case{"echo-level near end under a loud far end", silent, loud_far, echo_level, true},
                        Case{"the near member spoke first", talker, loud_far, echo_level, false},
                        Case{"near end far louder than the far end", silent, faint_far, talker, false}}) {
    ASSERT_EQ(Aecm_Init(ctx_.aecm, 16000), 0);
    for (size_t f = 0; f < kBefore; f += kFrame) {
      AecmCore_ProcessFrame(&ctx_, silent.data(), &c.near_before[f], out.data(), echo.data(), ref.data());
    }
    for (size_t f = 0; f < kPlaying; f += kFrame) {
      AecmCore_ProcessFrame(&ctx_, &c.far[f], &c.near[f], out.data(), echo.data(), ref.data());
    }
    EXPECT_EQ(AecmCore_StartupEchoPossible(core_), c.held) << c.call;
  }
}

TEST_F(AecmCoreTest, ModeOneAtEightKilohertzUsesEightMillisecondBlocks) {
  ASSERT_EQ(Aecm_Init(ctx_.aecm, 8000), 0);
  core_->delaySourceMode = 1;
  g_aux_ms = 100;  // 12.5 blocks - 1 -> 11
  Block();
  EXPECT_EQ(core_->lastRawDelay, 11);
  EXPECT_EQ(core_->appliedDelay, 6);
}

TEST_F(AecmCoreTest, EstimatorErrorGivesNoReferenceAndOtherModesFreezeTheDelay) {
  core_->delaySourceMode = 0;
  g_estimate = -1;
  EXPECT_EQ(AecmCore_ProcessBlock(&ctx_, block_, block_), nullptr);
  core_->delaySourceMode = 7;
  g_estimate = 30;
  EXPECT_NE(AecmCore_ProcessBlock(&ctx_, block_, block_), nullptr);
  EXPECT_EQ(core_->appliedDelay, 0);
  g_estimate = -1;
  EXPECT_NE(AecmCore_ProcessBlock(&ctx_, block_, block_), nullptr);
}

TEST_F(AecmCoreTest, ReferenceIsTheFarBlockOfTheAppliedDelay) {
  core_->delaySourceMode = 1;
  g_aux_ms = 4 * 7 + 4;  // raw 7, applied 2
  std::vector<const int16_t*> refs;
  int16_t far[64];
  for (int b = 0; b < 10; ++b) {
    for (int16_t& s : far) s = static_cast<int16_t>(b + 1);
    const int16_t* r = AecmCore_ProcessBlock(&ctx_, far, block_);
    ASSERT_NE(r, nullptr);
    if (b >= 2) {
      EXPECT_EQ(r[0], b - 1) << b;
    }
  }
}

TEST_F(AecmCoreTest, AttenuatedReferenceModeScalesOnceAndReachesTheReferenceOutput) {
  // Delay moving up by one block picks the same history slot twice; it must
  // be attenuated once.
  ctx_.aecMode = kAecmaecModeAttenuatedReference;
  core_->delaySourceMode = 1;
  std::vector<int16_t> far(80), near(80, 0), out(80), echo(80), ref(80);
  std::vector<int16_t> refs;
  for (int f = 0; f < 40; ++f) {
    for (int i = 0; i < 80; ++i) far[i] = (i % 2 == 0) ? 32767 : -32768;
    g_aux_ms = f < 20 ? 100.0f : 104.0f;
    AecmCore_ProcessFrame(&ctx_, far.data(), near.data(), out.data(), echo.data(), ref.data());
    refs.insert(refs.end(), ref.begin(), ref.end());
  }
  for (size_t n = 80 * 20; n < refs.size(); ++n) {
    ASSERT_TRUE(refs[n] == 10360 || refs[n] == -10361) << n << " " << refs[n];
  }
}

TEST(AecmCoreMath, SqrtFloorAndMagnitudes) {
  for (int32_t v : {0, 1, 2, 3, 4, 15, 16, 17, 1 << 20, 2147395600, 2147483647}) {
    const int32_t r = Dsp_SqrtFloor(v);
    EXPECT_LE(static_cast<int64_t>(r) * r, v) << v;
    EXPECT_GT(static_cast<int64_t>(r + 1) * (r + 1), v) << v;
  }
  // A full-scale tone at bin 8 gives its peak magnitude there; the shift is
  // 0 for full scale and grows for quiet windows.
  int16_t window[128], spectrum[130];
  uint16_t mag[65];
  uint32_t sum = 0;
  for (int i = 0; i < 128; ++i) window[i] = static_cast<int16_t>(32000 * std::cos(2 * M_PI * 8 * i / 128));
  EXPECT_EQ(AecmCore_TimeToFrequency(window, spectrum, mag, &sum), 0);
  int best = 0;
  for (int k = 0; k < 65; ++k) best = mag[k] > mag[best] ? k : best;
  EXPECT_EQ(best, 8);
  EXPECT_EQ(spectrum[1], 0);
  EXPECT_EQ(spectrum[129], 0);
  uint32_t total = 0;
  for (int k = 0; k < 65; ++k) total += mag[k];
  EXPECT_EQ(total, sum);
  for (int i = 0; i < 128; ++i) window[i] = static_cast<int16_t>(window[i] / 8192);  // peak 3
  EXPECT_EQ(AecmCore_TimeToFrequency(window, spectrum, mag, &sum), 13);
  int16_t zero[128] = {};
  EXPECT_EQ(AecmCore_TimeToFrequency(zero, spectrum, mag, &sum), 0);
  EXPECT_EQ(sum, 0u);
}

}  // namespace
}  // namespace zomirel
