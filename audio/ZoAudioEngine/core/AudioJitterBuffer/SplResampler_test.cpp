/*
 * Checks the resamplers in two ways: on their own, for output length, level and state reset, and
 * against an external WebRTC library, for identical samples. A shared helper feeds a signal
 * through a 10 ms chain block by block with one state, so errors in carried history show up as
 * well. The comparison tests look up the reference functions by name and are skipped when that
 * library can't be loaded. Whole chains are compared first, then single stages, which narrows a
 * mismatch down to the stage that causes it.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SplResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"
#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace spl_resampler_test {

using test::WebRtcOracle;

// Runs a 10 ms chain over a whole signal, block after block.
template <typename State, typename Chain>
std::vector<int16_t> RunChain(const std::vector<int16_t>& in, size_t in_block, size_t out_block, Chain chain,
                              size_t scratch_size) {
  // The state is zeroed here rather than by the reset functions, so the same helper can drive both
  // our chains and the library's.
  State state;
  std::memset(&state, 0, sizeof(state));
  // The scratch array is not cleared between blocks, so a chain that relied on fresh scratch
  // contents would give itself away in the later blocks.
  std::vector<int32_t> scratch(scratch_size, 0);
  std::vector<int16_t> out;
  // A tail shorter than one input block is dropped: 4800 samples in blocks of 480 give 10 calls,
  // and 1600 outputs at 160 each.
  for (size_t i = 0; i + in_block <= in.size(); i += in_block) {
    // The fill value 0x5555 marks samples that the chain fails to write.
    std::vector<int16_t> block(out_block, 0x5555);
    chain(&in[i], block.data(), &state, scratch.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST(SplResamplerTest, ChainsGiveExactLengths) {
  const auto tone48 = test::HarmonicTone(48000, 210, 4800);
  const auto tone16 = test::HarmonicTone(16000, 210, 1600);
  const auto tone8 = test::HarmonicTone(8000, 210, 800);
  const auto to16 = RunChain<WebRtcSpl_State48khzTo16khz>(tone48, 480, 160, WebRtcSpl_Resample48khzTo16khz,
                                                           kResample48khzTo16khzScratch);
  const auto to48 = RunChain<WebRtcSpl_State16khzTo48khz>(tone16, 160, 480, WebRtcSpl_Resample16khzTo48khz,
                                                           kResample16khzTo48khzScratch);
  const auto to8 = RunChain<WebRtcSpl_State48khzTo8khz>(tone48, 480, 80, WebRtcSpl_Resample48khzTo8khz,
                                                         kResample48khzTo8khzScratch);
  const auto up48 = RunChain<WebRtcSpl_State8khzTo48khz>(tone8, 80, 480, WebRtcSpl_Resample8khzTo48khz,
                                                          kResample8khzTo48khzScratch);
  EXPECT_EQ(1600u, to16.size());
  EXPECT_EQ(4800u, to48.size());
  EXPECT_EQ(800u, to8.size());
  EXPECT_EQ(4800u, up48.size());
  // Every output sample was written: none keeps the fill pattern.
  for (const auto* out : {&to16, &to48, &to8, &up48}) {
    // This relies on the test tones not producing 21845 (0x5555) as a real sample. ASSERT stops at
    // the first hit instead of reporting every sample.
    for (int16_t sample : *out) ASSERT_NE(0x5555, sample);
  }
  // A 210 Hz tone survives 48 -> 8 kHz with its level (after the filter's
  // start-up): compare the RMS of the second half.
  auto rms = [](const std::vector<int16_t>& v) {
    double sum = 0;
    // Starting halfway leaves out the filters' settling time. RMS is an average, so signals of
    // different lengths can be compared: 2400 samples at 48 kHz cover the same 50 ms as 400 at 8
    // kHz.
    for (size_t i = v.size() / 2; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(v.size() - v.size() / 2));
  };
  // The 10 percent margin allows for filter ripple and rounding; exact values are the concern of
  // the comparison tests.
  EXPECT_NEAR(rms(tone48), rms(to8), rms(tone48) * 0.1);
  EXPECT_NEAR(rms(tone16), rms(to48), rms(tone16) * 0.1);
}

TEST(SplResamplerTest, ResetZeroesTheState) {
  WebRtcSpl_State48khzTo8khz state;
  // Starts with every byte nonzero, so a word the reset missed would be seen.
  std::memset(&state, 0x7F, sizeof(state));
  WebRtcSpl_ResetResample48khzTo8khz(&state);
  // Viewing the state as plain words works because the struct holds nothing but int32_t arrays, 40
  // words in all. A member of another type would need its own check.
  const auto* words = reinterpret_cast<const int32_t*>(&state);
  for (size_t i = 0; i < sizeof(state) / sizeof(int32_t); ++i) EXPECT_EQ(0, words[i]);
}

// Fixture for the comparisons with the reference library; it supplies a tone, white noise and pink
// noise of 4800 samples each.
class SplResamplerOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so a machine without the
    // library reports a skip, not a failure.
    if (!oracle_.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle_.error();
    WebRtcSpl_Init();
    // The tone must stay first, because StagesMatch takes signals_[0] as its input.
    signals_.push_back(test::HarmonicTone(48000, 180, 4800, 12000));
    signals_.push_back(test::WhiteNoise(4800, 9000, 5));
    signals_.push_back(test::PinkNoise(4800, 20000, 6));
  }
  WebRtcOracle& oracle_ = WebRtcOracle::Get();
  std::vector<std::vector<int16_t>> signals_;
};

// The library's functions are called with our state structs and our scratch sizes, so these must
// fit what the library reads and writes. Changing a struct's layout can break this test even if
// our own chains still agree with themselves.
TEST_F(SplResamplerOracleTest, ChainsMatchSampleBySample) {
  using Chain16 = void (*)(const int16_t*, int16_t*, WebRtcSpl_State48khzTo16khz*, int32_t*);
  using Chain48 = void (*)(const int16_t*, int16_t*, WebRtcSpl_State16khzTo48khz*, int32_t*);
  using Chain8 = void (*)(const int16_t*, int16_t*, WebRtcSpl_State48khzTo8khz*, int32_t*);
  using Chain8Up = void (*)(const int16_t*, int16_t*, WebRtcSpl_State8khzTo48khz*, int32_t*);
  auto theirs16 = oracle_.Function<Chain16>("WebRtcSpl_Resample48khzTo16khz");
  auto theirs48 = oracle_.Function<Chain48>("WebRtcSpl_Resample16khzTo48khz");
  auto theirs8 = oracle_.Function<Chain8>("WebRtcSpl_Resample48khzTo8khz");
  auto theirs8up = oracle_.Function<Chain8Up>("WebRtcSpl_Resample8khzTo48khz");
  // Stops before any call if a lookup returned null.
  ASSERT_TRUE(theirs16 && theirs48 && theirs8 && theirs8up);
  for (const auto& signal : signals_) {
    EXPECT_EQ(RunChain<WebRtcSpl_State48khzTo16khz>(signal, 480, 160, theirs16, kResample48khzTo16khzScratch),
              RunChain<WebRtcSpl_State48khzTo16khz>(signal, 480, 160, WebRtcSpl_Resample48khzTo16khz,
                                                    kResample48khzTo16khzScratch));
    // The signal is treated as plain samples whatever rate it was made for: 4800 of them give 30
    // blocks here and 60 in the 8 kHz case.
    EXPECT_EQ(RunChain<WebRtcSpl_State16khzTo48khz>(signal, 160, 480, theirs48, kResample16khzTo48khzScratch),
              RunChain<WebRtcSpl_State16khzTo48khz>(signal, 160, 480, WebRtcSpl_Resample16khzTo48khz,
                                                    kResample16khzTo48khzScratch));
    EXPECT_EQ(RunChain<WebRtcSpl_State48khzTo8khz>(signal, 480, 80, theirs8, kResample48khzTo8khzScratch),
              RunChain<WebRtcSpl_State48khzTo8khz>(signal, 480, 80, WebRtcSpl_Resample48khzTo8khz,
                                                   kResample48khzTo8khzScratch));
    EXPECT_EQ(RunChain<WebRtcSpl_State8khzTo48khz>(signal, 80, 480, theirs8up, kResample8khzTo48khzScratch),
              RunChain<WebRtcSpl_State8khzTo48khz>(signal, 80, 480, WebRtcSpl_Resample8khzTo48khz,
                                                   kResample8khzTo48khzScratch));
  }
}

TEST_F(SplResamplerOracleTest, StagesMatch) {
  using ShortToInt = void (*)(const int16_t*, int32_t, int32_t*, int32_t*);
  using IntToInt = void (*)(const int32_t*, int32_t, int32_t*, int32_t*);
  using IntToShort = void (*)(int32_t*, int32_t, int16_t*, int32_t*);
  using IntToShortConst = void (*)(const int32_t*, int32_t, int16_t*, int32_t*);
  using Fractional = void (*)(const int32_t*, int32_t*, size_t);
  // The two factors give the output length per input length: 480 inputs give 240 when halving, 960
  // when doubling and 480 for the low-pass. The low-pass needs 16 state words, the others 8.
  const struct {
    const char* name;
    ShortToInt ours;
    size_t out_factor_num, out_factor_den, state_words;
  } short_to_int[] = {{"WebRtcSpl_DownBy2ShortToInt", WebRtcSpl_DownBy2ShortToInt, 1, 2, 8},
                      {"WebRtcSpl_UpBy2ShortToInt", WebRtcSpl_UpBy2ShortToInt, 2, 1, 8},
                      {"WebRtcSpl_LPBy2ShortToInt", WebRtcSpl_LPBy2ShortToInt, 1, 1, 16}};
  const auto& signal = signals_[0];
  constexpr int32_t kLength = 480;
  for (const auto& stage : short_to_int) {
    auto theirs = oracle_.Function<ShortToInt>(stage.name);
    ASSERT_NE(nullptr, theirs) << stage.name;
    std::vector<int32_t> state_theirs(stage.state_words, 0), state_ours(stage.state_words, 0);
    const size_t out_length = kLength * stage.out_factor_num / stage.out_factor_den;
    // Four blocks share one state, so the carry from block to block is tested too; they use 1920
    // of the 4800 samples.
    for (size_t block = 0; block < 4; ++block) {
      std::vector<int32_t> out_theirs(out_length), out_ours(out_length);
      theirs(&signal[block * kLength], kLength, out_theirs.data(), state_theirs.data());
      stage.ours(&signal[block * kLength], kLength, out_ours.data(), state_ours.data());
      EXPECT_EQ(out_theirs, out_ours) << stage.name;
      // Comparing the state catches a difference that has not yet reached the output.
      EXPECT_EQ(state_theirs, state_ours) << stage.name;
    }
  }
  // int32 stages on Q15 input.
  std::vector<int32_t> wide(kLength);
  // Builds the same extended form the int16 stages make internally, a shift by 15 bits plus half a
  // unit. The largest value, 1073725440, fits in int32_t.
  for (int32_t i = 0; i < kLength; ++i) wide[i] = signal[i] * 32768 + 16384;
  for (const char* name : {"WebRtcSpl_UpBy2IntToInt", "WebRtcSpl_LPBy2IntToInt"}) {
    auto theirs = oracle_.Function<IntToInt>(name);
    ASSERT_NE(nullptr, theirs);
    const bool up = std::strstr(name, "Up") != nullptr;
    IntToInt ours = up ? static_cast<IntToInt>(WebRtcSpl_UpBy2IntToInt) : WebRtcSpl_LPBy2IntToInt;
    // Both stages get buffers sized for the larger need: 16 state words for the low-pass and 960
    // outputs for doubling. The unused part stays zero on both sides and compares equal.
    std::vector<int32_t> state_theirs(16, 0), state_ours(16, 0);
    std::vector<int32_t> out_theirs(2 * kLength), out_ours(2 * kLength);
    theirs(wide.data(), kLength, out_theirs.data(), state_theirs.data());
    ours(wide.data(), kLength, out_ours.data(), state_ours.data());
    EXPECT_EQ(out_theirs, out_ours) << name;
  }
  {
    auto theirs = oracle_.Function<IntToShortConst>("WebRtcSpl_UpBy2IntToShort");
    ASSERT_NE(nullptr, theirs);
    std::vector<int32_t> state_theirs(8, 0), state_ours(8, 0);
    std::vector<int16_t> out_theirs(2 * kLength), out_ours(2 * kLength);
    theirs(wide.data(), kLength, out_theirs.data(), state_theirs.data());
    WebRtcSpl_UpBy2IntToShort(wide.data(), kLength, out_ours.data(), state_ours.data());
    EXPECT_EQ(out_theirs, out_ours);
  }
  {
    auto theirs = oracle_.Function<IntToShort>("WebRtcSpl_DownBy2IntToShort");
    ASSERT_NE(nullptr, theirs);
    // This stage overwrites its input, so each side gets its own copy of the samples.
    std::vector<int32_t> in_theirs(wide), in_ours(wide);
    std::vector<int32_t> state_theirs(8, 0), state_ours(8, 0);
    std::vector<int16_t> out_theirs(kLength / 2), out_ours(kLength / 2);
    theirs(in_theirs.data(), kLength, out_theirs.data(), state_theirs.data());
    WebRtcSpl_DownBy2IntToShort(in_ours.data(), kLength, out_ours.data(), state_ours.data());
    EXPECT_EQ(out_theirs, out_ours);
  }
  // Fractional resamplers on Q0 int32 input.
  std::vector<int32_t> narrow(kLength + 32);
  for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = signal[i];
  const struct {
    const char* name;
    Fractional ours;
    size_t in_block, out_block;
  } fractional[] = {{"WebRtcSpl_Resample48khzTo32khz", WebRtcSpl_Resample48khzTo32khz, 3, 2},
                    {"WebRtcSpl_Resample32khzTo24khz", WebRtcSpl_Resample32khzTo24khz, 4, 3},
                    {"WebRtcSpl_Resample44khzTo32khz", WebRtcSpl_Resample44khzTo32khz, 11, 8}};
  for (const auto& stage : fractional) {
    auto theirs = oracle_.Function<Fractional>(stage.name);
    ASSERT_NE(nullptr, theirs) << stage.name;
    // Leaving out 20 samples keeps that look-ahead within the data. For 11 to 8 this gives 41
    // blocks, which consume 451 inputs and read 458.
    const size_t blocks = (kLength - 20) / stage.in_block;
    std::vector<int32_t> out_theirs(blocks * stage.out_block), out_ours(blocks * stage.out_block);
    theirs(narrow.data(), out_theirs.data(), blocks);
    stage.ours(narrow.data(), out_ours.data(), blocks);
    EXPECT_EQ(out_theirs, out_ours) << stage.name;
  }
}

}  // namespace
}  // namespace zomirel
