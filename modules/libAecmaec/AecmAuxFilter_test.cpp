#include "modules/libAecmaec/AecmAuxFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel {
namespace aecm_aux_filter_test {

constexpr double kHopMs = 64.0 * 1000.0 / 5535.0;

std::unique_ptr<AecmAuxFilter> Make(int32_t mode, int32_t rate) {
  auto st = std::make_unique<AecmAuxFilter>();
  st->farRate = st->nearRate = rate;
  st->mode = mode;
  EXPECT_EQ(AecmAuxFilter_Init(st.get()), 0);
  AecmAuxFilter_Reset(st.get());
  return st;
}

// Pink noise from the library's own generator, `seconds` long.
std::vector<int16_t> PinkNoise(int32_t rate, double seconds, float levelDb) {
  SignalGen gen{};
  gen.mode = kSignalGenUniformPink;
  gen.levelDb = levelDb;
  gen.sampleRate = rate;
  gen.channels = 1;
  SignalGen_Configure(&gen);
  SignalGen_Reset(&gen);
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  for (size_t at = 0; at + 640 <= out.size(); at += 640) SignalGen_Process(&gen, nullptr, 640, out.data() + at);
  return out;
}

// near[i] = far[i - delay]; returns the estimate after every 64-sample call.
std::vector<float> RunBlocks(AecmAuxFilter* st, const std::vector<int16_t>& far, int32_t delay, size_t from = 0,
                       size_t to = 0) {
  if (to == 0) to = far.size();
  std::vector<float> out;
  for (size_t at = from; at + 64 <= to; at += 64) {
    int16_t near[64];
    for (int i = 0; i < 64; ++i) {
      int64_t k = static_cast<int64_t>(at) + i - delay;
      near[i] = k >= 0 ? far[k] : 0;
    }
    out.push_back(AecmAuxFilter_Process(st, far.data() + at, 64, near, 64));
  }
  return out;
}

TEST(AecmAuxFilterTest, ConfigurationOfTheModes) {
  struct {
    int32_t mode, lenQuiet, lenFull, maxLag;
    float pLocked;
  } cases[] = {{0, 20, 30, 67, 0.68f}, {1, 25, 25, 155, 0.59f}, {2, 20, 30, 67, 0.68f}, {3, 25, 25, 155, 0.59f},
               {7, 20, 30, 67, 0.68f}};
  for (const auto& c : cases) {
    auto st = Make(c.mode, 8000);
    EXPECT_EQ(st->lenQuiet, c.lenQuiet);
    EXPECT_EQ(st->lenFull, c.lenFull);
    EXPECT_EQ(st->len, c.lenFull);
    EXPECT_EQ(st->maxLag, c.maxLag);
    EXPECT_FLOAT_EQ(st->pLocked, c.pLocked);
    EXPECT_NEAR(st->dither.gain, 1.843, 0.001);
    EXPECT_EQ(st->delayMs, kAecmAuxNoDelay);
    EXPECT_EQ(st->acceptedLag, kAecmAuxNoLag);
    EXPECT_EQ(st->bestDistance, 8192);
  }
}

TEST(AecmAuxFilterTest, DelayOutputFromLagAndTheJumpHold) {
  auto st = Make(0, 8000);
  EXPECT_EQ(AecmAuxFilter_UpdateDelayMs(st.get()), kAecmAuxNoDelay);  // no lag yet
  st->acceptedLag = 67;
  EXPECT_NEAR(AecmAuxFilter_UpdateDelayMs(st.get()), 774.7, 0.05);
  // A jump of 5000 ms or more is held back for five deciding calls.
  st->delayMs = 0.0f;
  st->acceptedLag = 433;
  st->decided = 1;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(AecmAuxFilter_UpdateDelayMs(st.get()), 0.0f) << i;
  EXPECT_NEAR(AecmAuxFilter_UpdateDelayMs(st.get()), 433 * kHopMs, 0.1);
}

TEST(AecmAuxFilterTest, NoEstimateBeforeAcceptanceThenLagZeroForIdenticalSignals) {
  for (int32_t rate : {8000, 16000}) {
    auto st = Make(0, rate);
    auto far = PinkNoise(rate, 3.0, -20.0f);
    auto est = RunBlocks(st.get(), far, 0);
    // Warm-up: no sub-fingerprint for three hops, no search before len + 2 words.
    for (size_t i = 0; i < 30; ++i) ASSERT_EQ(est[i], kAecmAuxNoDelay) << rate << ":" << i;
    EXPECT_EQ(est.back(), 0.0f) << rate;
    EXPECT_EQ(st->locked, 1);
    EXPECT_EQ(st->acceptedLag, 0);
    EXPECT_EQ(st->len, 30);
  }
}

TEST(AecmAuxFilterTest, FarEndAtOrBelowMinus75DbNeverChangesTheEstimate) {
  auto st = Make(0, 8000);
  auto faint = test::NoiseS16(11, 1, 4, 8000 * 4);
  for (float e : RunBlocks(st.get(), faint, 0)) ASSERT_EQ(e, kAecmAuxNoDelay);
  EXPECT_EQ(st->locked, 0);
  EXPECT_EQ(st->acceptedLag, kAecmAuxNoLag);
  EXPECT_LT(st->bestDistance, 8192);  // it still searched
}

TEST(AecmAuxFilterTest, ModeOneFollowsTheBestLagWithoutLocking) {
  auto st = Make(1, 8000);
  auto far = PinkNoise(8000, 3.0, -20.0f);
  auto est = RunBlocks(st.get(), far, 0);
  EXPECT_EQ(est.back(), 0.0f);
  EXPECT_EQ(st->locked, 0);
  EXPECT_EQ(st->acceptedLag, 0);
  // A new delay replaces the lag directly, with no margin rules.
  auto moved = RunBlocks(st.get(), far, static_cast<int32_t>(std::lround(10 * 64 * 8000 / 5535.0)), 0, far.size());
  EXPECT_EQ(st->locked, 0);
  EXPECT_NEAR(moved.back(), 10 * kHopMs, kHopMs + 0.01);
}

TEST(AecmAuxFilterTest, LockedWindowNarrowsAfterQuietFramesAndWidensWhenLoud) {
  auto st = Make(0, 8000);
  auto far = PinkNoise(8000, 6.0, -20.0f);
  RunBlocks(st.get(), far, 0, 0, 8000 * 3);
  ASSERT_EQ(st->locked, 1);
  ASSERT_EQ(st->len, 30);
  ASSERT_GE(st->loudFrames, 11);
  std::vector<int16_t> silence(64, 0);
  int calls = 0;
  while (st->quietFrames < 51 && calls++ < 400) {
    AecmAuxFilter_Process(st.get(), silence.data(), 64, silence.data(), 64);
    if (st->quietFrames < 51) {
      ASSERT_EQ(st->len, 30) << st->quietFrames;
    }
  }
  EXPECT_EQ(st->len, 25);
  EXPECT_FLOAT_EQ(st->pAccept, 0.67f);
  EXPECT_EQ(st->distanceLimitAccept, static_cast<int32_t>(32.0f * 0.33f * 25.0f));
  // The loud frames counted before the pause clear the quiet count at once.
  RunBlocks(st.get(), far, 0, 8000 * 3, 8000 * 3 + 64 * 4);
  EXPECT_EQ(st->quietFrames, 0);
  EXPECT_EQ(st->len, 30);
}

// The far signal comes back k hops later in the near signal.
void ExpectDelayFound(const std::vector<int16_t>& far, int32_t rate, const std::string& what) {
  for (int32_t k : {4, 25, 60}) {
    auto st = Make(0, rate);
    int32_t delay = static_cast<int32_t>(std::lround(k * 64.0 * rate / 5535.0));
    auto est = RunBlocks(st.get(), far, delay);
    EXPECT_NEAR(est.back(), k * kHopMs, kHopMs + 0.01) << what << " at " << rate << " Hz, " << k << " hops";
  }
}

TEST(AecmAuxFilterTest, FindsTheDelayOfPinkNoise) {
  for (int32_t rate : {8000, 16000}) ExpectDelayFound(PinkNoise(rate, 4.0, -20.0f), rate, "pink noise");
}

TEST(AecmAuxFilterTest, FindsTheDelayOfSpeech) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog. A far end talker reads the news while the near end listens, "
      "and the echo of every word comes back a little later than it was spoken.";
  for (int32_t rate : {8000, 16000}) {
    std::vector<int16_t> speech;
    std::string error;
    ASSERT_TRUE(test::SpeechS16(text, rate, &speech, &error)) << error;
    ExpectDelayFound(speech, rate, "speech");
  }
}

// Lags beyond the maximum are never searched: an echo later than about
// 775 ms gives no estimate rather than one outside the range.
TEST(AecmAuxFilterTest, LagsBeyondTheMaximumAreNotAccepted) {
  auto st = Make(0, 8000);
  auto far = PinkNoise(8000, 4.0, -20.0f);
  int32_t delay = static_cast<int32_t>(std::lround(74 * 64.0 * 8000 / 5535.0));
  for (float e : RunBlocks(st.get(), far, delay)) ASSERT_LE(e, 67 * kHopMs + 0.1);
  EXPECT_TRUE(st->acceptedLag == kAecmAuxNoLag || st->acceptedLag <= st->maxLag);
}

// Under one hop (about 11.6 ms) of maximum delay only lag 0 is searched.
TEST(AecmAuxFilterTest, MaximumDelayUnderOneHopSearchesOneWindow) {
  auto st = Make(0, 8000);
  st->maxDelayMs = 10;
  ASSERT_EQ(AecmAuxFilter_Configure(st.get()), 0);
  ASSERT_EQ(st->maxLag, 0);
  auto far = PinkNoise(8000, 3.0, -20.0f);
  for (float e : RunBlocks(st.get(), far, 0)) ASSERT_TRUE(e == kAecmAuxNoDelay || e == 0.0f);
  EXPECT_EQ(st->acceptedLag, 0);
  EXPECT_EQ(st->delayMs, 0.0f);
}

// A locked lag outside the searched windows has no distance; the estimator
// treats it as unmatched and moves to the best lag.
TEST(AecmAuxFilterTest, LockedLagOutsideTheSearchUsesNoDistance) {
  auto st = Make(0, 8000);
  auto far = PinkNoise(8000, 3.0, -20.0f);
  RunBlocks(st.get(), far, 0, 0, 8000);
  st->locked = 1;
  st->acceptedLag = 150;
  RunBlocks(st.get(), far, 0, 8000, 8000 * 3);
  EXPECT_EQ(st->acceptedLag, 0);
  EXPECT_EQ(st->delayMs, 0.0f);
}

// Calibration can shorten the locked window to 14 frames; a later
// reconfiguration keeps that and empties the histories, so the near history
// then holds fewer words than the unlocked window of 20. Such a window is
// not searched (rather than read before the history's start).
TEST(AecmAuxFilterTest, WindowWiderThanTheNearHistoryIsNotSearched) {
  auto st = Make(2, 8000);
  st->lenFull = 14;
  ASSERT_EQ(AecmAuxFilter_Configure(st.get()), 0);
  auto far = PinkNoise(8000, 3.0, -20.0f);
  for (float e : RunBlocks(st.get(), far, 0)) ASSERT_EQ(e, kAecmAuxNoDelay);
  EXPECT_EQ(st->len, 20);
  EXPECT_EQ(st->nearHistory.count, 14);
  EXPECT_EQ(st->bestDistance, 8192);
  EXPECT_EQ(st->locked, 0);
}

TEST(AecmAuxFilterTest, CalibratedModesLockAndCalibrateOnLoudSignal) {
  for (int32_t mode : {2, 3}) {
    auto st = Make(mode, 8000);
    auto far = PinkNoise(8000, 8.0, -6.0f);
    auto est = RunBlocks(st.get(), far, static_cast<int32_t>(std::lround(20 * 64.0 * 8000 / 5535.0)));
    EXPECT_EQ(st->locked, 1) << mode;
    EXPECT_NEAR(est.back(), 20 * kHopMs, kHopMs + 0.01) << mode;
    EXPECT_EQ(st->calibratedLocked, 1) << mode;
    EXPECT_GE(st->qualityLocked, 0.57f) << mode;
    EXPECT_GE(st->pLocked, mode == 3 ? 0.57f : 0.565f) << mode;
  }
}

TEST(AecmAuxFilterTest, RefusesBlocksBeyondTheScratchBuffer) {
  auto st = Make(0, 16000);
  std::vector<int16_t> big(kFingerprintMaxBlock + 1, 1000);
#ifdef NDEBUG
  EXPECT_EQ(AecmAuxFilter_Process(st.get(), big.data(), kFingerprintMaxBlock + 1, big.data(), 64), kAecmAuxBadLength);
#else
  EXPECT_DEATH(AecmAuxFilter_Process(st.get(), big.data(), kFingerprintMaxBlock + 1, big.data(), 64),
               "block too long");
#endif
  EXPECT_EQ(AecmAuxFilter_Process(st.get(), big.data(), kFingerprintMaxBlock, big.data(), kFingerprintMaxBlock),
            kAecmAuxNoDelay);
}

}  // namespace
}  // namespace zomirel
