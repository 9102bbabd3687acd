/*
 * Feeds the reference delay estimator noise with a known repetition period or shift and checks the
 * delay it reports. A helper builds a configured, reset state on the heap; each test streams
 * 160-sample blocks through it and judges only the values left by the last call. The final test
 * reuses the matcher's own far history as input for the word match.
 */
#include "modules/libAecmaec/AecmAuxRef.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/libAecmaec/SignalGen.h"

namespace zomirel {
namespace aecm_aux_ref_test {

constexpr double kFrameMs = 64.0 * 1000.0 / 5535.0;  // 11.56 ms

// The settings are written before Init, which depends on them. EXPECT is used because gtest's
// ASSERT macros cannot appear in a function that returns a value.
std::unique_ptr<AecmAuxRef> Make(int32_t rate, int32_t preMs, int32_t maxMs) {
  auto st = std::make_unique<AecmAuxRef>();
  st->refRate = rate;
  st->preDelayMs = preMs;
  st->refMaxDelayMs = maxMs;
  EXPECT_EQ(AecmAuxRef_Init(st.get()), 0);
  AecmAuxRef_Reset(st.get());
  return st;
}

// Generates whole 640-sample blocks and trims: for 1725 samples the buffer is 2365 long, three
// blocks fill 1920, and the unfilled tail is cut off.
std::vector<int16_t> PinkNoise(int32_t rate, size_t count) {
  SignalGen gen{};
  gen.mode = kSignalGenUniformPink;
  gen.levelDb = -20.0f;
  gen.sampleRate = rate;
  gen.channels = 1;
  SignalGen_Configure(&gen);
  SignalGen_Reset(&gen);
  std::vector<int16_t> out(count + 640);
  for (size_t at = 0; at + 640 <= out.size(); at += 640) SignalGen_Process(&gen, nullptr, 640, out.data() + at);
  out.resize(count);
  return out;
}

TEST(AecmAuxRefTest, ConfigurationFollowsThePreDelay) {
  auto st = Make(8000, 100, 300);
  EXPECT_EQ(st->aux.len, 50);
  EXPECT_EQ(st->aux.jumpLimitMs, 92);
  EXPECT_EQ(st->aux.minLevelDb, -40.0f);
  EXPECT_EQ(SampleRing16_Available(&st->refLine), 800);
  EXPECT_EQ(st->refDelayMs, kAecmAuxNoDelay);
}

TEST(AecmAuxRefTest, SelfReferenceFindsRepetitionsAtPreDelayPlusFrames) {
  for (int k : {4, 10}) {
    const int32_t rate = 8000;
    auto st = Make(rate, 100, 300);
    // For k = 4 this is 800 + 370 = 1170 samples, or 146.25 ms: the 100 ms pre-delay plus four
    // matcher frames.
    const int period = 800 + static_cast<int>(std::lround(k * 64.0 * rate / 5535.0));
    const std::vector<int16_t> burst = PinkNoise(rate, period);
    std::vector<int16_t> signal(rate * 6);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = burst[i % period];
    float quality = 0.0f, delay = 0.0f;
    for (size_t at = 0; at + 160 <= signal.size(); at += 160) {
      AecmAuxRef_ProcessSelf(st.get(), signal.data() + at, 160, &quality, &delay);
    }
    EXPECT_NEAR(delay, 100.0 + k * kFrameMs, kFrameMs) << k;
    EXPECT_GT(quality, 0.8f) << k;
  }
}

TEST(AecmAuxRefTest, PushedReferenceAndEmptyLine) {
  const int32_t rate = 8000;
  auto st = Make(rate, 100, 300);
  const std::vector<int16_t> ref = PinkNoise(rate, rate * 6);
  const int shift = 800 + static_cast<int>(std::lround(6 * 64.0 * rate / 5535.0));
  float quality = 0.0f, delay = 0.0f;
  for (size_t at = 0; at + 160 <= ref.size(); at += 160) {
    AecmAuxRef_PushReference(st.get(), ref.data() + at, 160);
    // Process dithers its input in place, so each block is a copy and the reference stays intact.
    int16_t in[160];
    for (int i = 0; i < 160; ++i) {
      // The signed cast keeps j negative for the first 1355 samples, which become silence;
      // unsigned arithmetic would wrap to a huge index.
      const int64_t j = static_cast<int64_t>(at) + i - shift;
      in[i] = j >= 0 ? ref[j] : 0;
    }
    ASSERT_EQ(AecmAuxRef_Process(st.get(), in, 160, &quality, &delay), 0);
  }
  EXPECT_NEAR(delay, 100.0 + 6 * kFrameMs, kFrameMs);

  // Nothing pushed: the line gives zeros, which never make an active far
  // frame, so no estimate appears however loud the input is.
  auto empty = Make(rate, 100, 300);
  std::vector<int16_t> loud = PinkNoise(rate, rate * 3);
  // The delay variable still holds the first part's result, so the check below also needs Process
  // to overwrite it.
  for (size_t at = 0; at + 160 <= loud.size(); at += 160) {
    AecmAuxRef_Process(empty.get(), loud.data() + at, 160, &quality, &delay);
  }
  EXPECT_EQ(delay, kAecmAuxNoDelay);
  EXPECT_EQ(empty->aux.locked, 0);

  int16_t big[1057] = {};
  EXPECT_EQ(AecmAuxRef_Process(empty.get(), big, 1057, &quality, &delay), -1);
}

TEST(AecmAuxRefTest, MatchesAgainstGivenWords) {
  const int32_t rate = 8000;
  auto st = Make(rate, 100, 300);
  const std::vector<int16_t> burst = PinkNoise(rate, 1725);
  std::vector<int16_t> signal(rate * 6);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = burst[i % 1725];
  float quality = 0.0f, delay = 0.0f;
  for (size_t at = 0; at + 160 <= signal.size(); at += 160) {
    AecmAuxRef_ProcessSelf(st.get(), signal.data() + at, 160, &quality, &delay);
  }
  const AecmAuxFilter& aux = st->aux;
  // Matches reads maxLag + len words, so a shorter history must stop the test here.
  ASSERT_EQ(aux.farHistory.count, aux.maxLag + aux.len);
  std::vector<uint32_t> words(aux.farHistory.count);
  std::memcpy(words.data(), aux.farHistory.samples, words.size() * 4);
  EXPECT_EQ(AecmAuxRef_Matches(st.get(), words.data()), 1);
  // Same state, different words: a 0 here comes from the words, not from a quiet far end.
  std::vector<uint32_t> unrelated(words.size());
  uint32_t x = 12345;
  for (uint32_t& w : unrelated) w = x = x * 1664525u + 1013904223u;
  EXPECT_EQ(AecmAuxRef_Matches(st.get(), unrelated.data()), 0);
}

}  // namespace
}  // namespace zomirel
