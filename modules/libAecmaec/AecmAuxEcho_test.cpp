/*
 * Runs the echo timer on synthetic noise at 8000 Hz in 20 ms blocks. PinkNoise makes the far end,
 * Echo turns it into a delayed and scaled near end, and Feed passes both through Process block by
 * block, gathering the counted calls and the best match quality. The cases cover the preset and
 * missing rates, a clear echo, the loudness limit, signals without echo, and refused blocks.
 */
#include "modules/libAecmaec/AecmAuxEcho.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AecmAuxFilterPresets.h"
#include "modules/libAecmaec/SignalGen.h"

namespace zomirel {
namespace aecm_aux_echo_test {

constexpr int32_t kRate = 8000;
constexpr int32_t kBlock = 160;  // 20 ms

// The rates go in before Init, which refuses them at zero. Reset follows because Init leaves the
// matcher's lags, its lock and both totals untouched.
std::unique_ptr<AecmAuxEcho> Make() {
  auto st = std::make_unique<AecmAuxEcho>();
  st->echoFarRate = kRate;
  st->echoNearRate = kRate;
  EXPECT_EQ(AecmAuxEcho_Init(st.get()), 0);
  AecmAuxEcho_Reset(st.get());
  return st;
}

// `seed` is a distance, not a random seed: it skips that many blocks of 640, so 17 starts 10880
// samples into the sequence. The 640 spare samples let the loop write whole blocks and still cover
// a count such as 1000, for which it writes 1280.
std::vector<int16_t> PinkNoise(float levelDb, size_t count, uint32_t seed) {
  SignalGen gen{};
  gen.mode = kSignalGenUniformPink;
  gen.levelDb = levelDb;
  gen.sampleRate = kRate;
  gen.channels = 1;
  SignalGen_Configure(&gen);
  SignalGen_Reset(&gen);
  std::vector<int16_t> skip(640);
  for (uint32_t i = 0; i < seed; ++i) SignalGen_Process(&gen, nullptr, 640, skip.data());
  std::vector<int16_t> out(count + 640);
  for (size_t at = 0; at + 640 <= out.size(); at += 640) SignalGen_Process(&gen, nullptr, 640, out.data() + at);
  out.resize(count);
  return out;
}

// `far` delayed by `delay` samples and scaled so that its peak is `peak`.
std::vector<int16_t> Echo(const std::vector<int16_t>& far, size_t delay, int32_t peak) {
  // Starting at 1 keeps the division below valid for an all-zero signal.
  int32_t farPeak = 1;
  for (int16_t v : far) farPeak = std::max(farPeak, std::abs(static_cast<int32_t>(v)));
  std::vector<int16_t> out(far.size(), 0);
  for (size_t i = delay; i < far.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<int64_t>(far[i - delay]) * peak / farPeak);
  }
  return out;
}

struct FeedResult {
  int32_t counted = 0;
  float bestQuality = 0.0f;
};

// `near` must be at least as long as `far`, which alone bounds the loop. A last partial block is
// left out.
FeedResult Feed(AecmAuxEcho* st, const std::vector<int16_t>& far, const std::vector<int16_t>& near) {
  FeedResult run;
  for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
    const int32_t r = AecmAuxEcho_Process(st, far.data() + at, kBlock, near.data() + at, kBlock);
    EXPECT_GE(r, 0);
    run.counted += r;
    run.bestQuality = std::max(run.bestQuality, AecmAuxFilter_MatchQuality(&st->aux));
  }
  return run;
}

TEST(AecmAuxEchoTest, InitTakesTheShortPresetAndNeedsBothRates) {
  auto st = Make();
  EXPECT_EQ(st->aux.lenFull, 10);
  EXPECT_EQ(st->aux.maxDelayMs, 1000);
  EXPECT_FLOAT_EQ(st->aux.pLocked, 0.68f);
  EXPECT_EQ(st->aux.farRate, kRate);
  EXPECT_EQ(st->echoMs, 0.0f);
  EXPECT_EQ(st->activeMs, 0.0f);

  // make_unique zeroes the struct, so the near rate left unwritten is 0 and Init refuses it.
  auto missing = std::make_unique<AecmAuxEcho>();
  missing->echoFarRate = kRate;
  EXPECT_EQ(AecmAuxEcho_Init(missing.get()), -1);
  EXPECT_EQ(AecmAuxEcho_Init(nullptr), -1);
}

TEST(AecmAuxEchoTest, LoudEchoOfTheFarEndCountsTowardEchoTime) {
  auto st = Make();
  const std::vector<int16_t> far = PinkNoise(-15.0f, kRate * 8, 0);
  const std::vector<int16_t> near = Echo(far, 800, 8000);  // 100 ms later
  const FeedResult run = Feed(st.get(), far, near);
  EXPECT_GT(run.counted, 100);  // of 400 calls
  // Each counted call adds one block of 20 ms, so 150 counted calls would give 3000 ms.
  EXPECT_FLOAT_EQ(st->echoMs, 20.0f * static_cast<float>(run.counted));
  // A loud far end is active almost throughout.
  EXPECT_GE(st->activeMs, 6000.0f);
  EXPECT_LE(st->activeMs, 8000.0f);

  AecmAuxEcho_Reset(st.get());
  EXPECT_EQ(st->echoMs, 0.0f);
  EXPECT_EQ(st->activeMs, 0.0f);
}

TEST(AecmAuxEchoTest, EchoCountsOnlyWhenTheNearEndExceeds600) {
  // The same echo, clipped to a magnitude of 600 (then 601): the matcher
  // finds the echo either way, only the louder one counts.
  for (int32_t peak : {600, 601}) {
    auto st = Make();
    const std::vector<int16_t> far = PinkNoise(-15.0f, kRate * 8, 0);
    std::vector<int16_t> near = Echo(far, 800, 3000);
    for (int16_t& v : near) v = static_cast<int16_t>(std::clamp<int32_t>(v, -peak, peak));
    const FeedResult run = Feed(st.get(), far, near);
    // A quality above 0.69 in both runs shows that the match condition was met, so at 600 only the
    // strict loudness comparison can have held the count at 0.
    EXPECT_GT(run.bestQuality, 0.69f) << peak;
    if (peak == 600) {
      EXPECT_EQ(run.counted, 0);
      EXPECT_EQ(st->echoMs, 0.0f);
    } else {
      EXPECT_GT(run.counted, 0);
      EXPECT_GT(st->echoMs, 0.0f);
    }
  }
}

TEST(AecmAuxEchoTest, UnrelatedNearEndAndSilentFarEndDoNotCount) {
  auto st = Make();
  const std::vector<int16_t> far = PinkNoise(-15.0f, kRate * 6, 0);
  // The near end starts 10880 samples, or 1360 ms, further on in the sequence, so it runs ahead of
  // the far end and is no echo of it.
  const std::vector<int16_t> near = PinkNoise(-15.0f, kRate * 6, 17);
  EXPECT_EQ(Feed(st.get(), far, near).counted, 0);
  EXPECT_EQ(st->echoMs, 0.0f);

  auto quiet = Make();
  const std::vector<int16_t> silence(kRate * 6, 0);
  // The near end is loud here, so it is the match that must fail for the count to stay 0.
  EXPECT_EQ(Feed(quiet.get(), silence, near).counted, 0);
  EXPECT_LT(quiet->activeMs, 1000.0f);  // at most the start-up hangover
}

TEST(AecmAuxEchoTest, BadBlocksAreRefusedWithoutChange) {
  auto st = Make();
  std::vector<int16_t> block(1057, 1000);
  EXPECT_EQ(AecmAuxEcho_Process(st.get(), block.data(), 1057, block.data(), 160), -1);
  EXPECT_EQ(AecmAuxEcho_Process(st.get(), block.data(), 160, block.data(), 1057), -1);
  EXPECT_EQ(AecmAuxEcho_Process(st.get(), nullptr, 160, block.data(), 160), -1);
  EXPECT_EQ(AecmAuxEcho_Process(st.get(), block.data(), 160, nullptr, 160), -1);
  EXPECT_EQ(AecmAuxEcho_Process(nullptr, block.data(), 160, block.data(), 160), -1);
  EXPECT_EQ(AecmAuxEcho_Process(st.get(), block.data(), -1, block.data(), 160), -1);
  EXPECT_EQ(st->echoMs, 0.0f);
  EXPECT_EQ(st->activeMs, 0.0f);
  // 1056 is the longest block taken. With samples of 1000 the near block is loud, so the 0 comes
  // from the match condition.
  EXPECT_EQ(AecmAuxEcho_Process(st.get(), block.data(), 1056, block.data(), 1056), 0);
}

}  // namespace
}  // namespace zomirel
