/*
 * Checks the voice activity detector both alone and against a published one loaded from an oracle
 * library. The first tests need no library: they pin accepted rates and lengths, the -1 results,
 * the hang-over countdown and the reset of the model. The oracle tests feed the same samples to
 * both detectors and stop at the first difference. Both sides adapt as they run, so each
 * comparison starts from new instances and gives them the same frames in the same order. An
 * instance goes through create, init and mode before it takes frames, which NewVad does in one
 * call.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/WebRtcVad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"
#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace web_rtc_vad_test {

using test::WebRtcOracle;

// Ties the C-style free call to unique_ptr, so an instance is released even when a fatal assertion
// leaves the test early.
struct VadDeleter {
  void operator()(VadInst* vad) const { WebRtcVad_Free(vad); }
};
using VadPtr = std::unique_ptr<VadInst, VadDeleter>;

// Init has to come before the mode, because a newly created instance still has init flag 0 and
// set_mode would return -1. The checks are EXPECT, since gtest's ASSERT macros can't be used in a
// function that returns a value.
VadPtr NewVad(int mode = 0) {
  VadPtr vad(WebRtcVad_Create());
  EXPECT_EQ(0, WebRtcVad_Init(vad.get()));
  EXPECT_EQ(0, WebRtcVad_set_mode(vad.get(), mode));
  return vad;
}

// Speech, silence, noise and tones joined into one signal at `rate`.
std::vector<int16_t> Corpus(int rate) {
  std::vector<int16_t> signal;
  auto append = [&signal](const std::vector<int16_t>& part) { signal.insert(signal.end(), part.begin(), part.end()); };
  const size_t second = static_cast<size_t>(rate);
  append(std::vector<int16_t>(second / 2, 0));
  append(test::PinkNoise(second, 300, 11));
  auto& synth = test::SpeechSynth::Get();
  // Without the synthesiser the signal is just shorter, so a test that depends on speech has to
  // check available() itself.
  if (synth.available()) {
    append(synth.Speak("The quick brown fox jumps over the lazy dog.", rate));
    append(test::WhiteNoise(second / 2, 200, 12));
    append(synth.Speak("Seven hundred and seventy seven audio packets arrived late.", rate));
  }
  append(test::HarmonicTone(rate, 140, second, 6000));
  append(test::WhiteNoise(second, 2500, 13));
  append(test::HarmonicTone(rate, 260, second / 2, 12000));
  append(std::vector<int16_t>(second / 4, 0));
  append(test::PinkNoise(second, 9000, 14));
  return signal;
}

TEST(WebRtcVadTest, RateAndFrameLength) {
  EXPECT_EQ(0, WebRtcVad_ValidRateAndFrameLength(16000, 320));
  EXPECT_EQ(-1, WebRtcVad_ValidRateAndFrameLength(16000, 300));
  // Length must be rate / 1000 times 10, 20 or 30. At 8000, 320 samples are 40 ms and fail; at
  // 48000, 400 samples are about 8.3 ms and fail. 441 samples at 44100 are exactly 10 ms, so that
  // case fails on the rate alone.
  const struct {
    int rate;
    size_t length;
    int expected;
  } cases[] = {{8000, 80, 0},    {8000, 240, 0},   {8000, 160, 0},   {8000, 320, -1}, {32000, 960, 0},
               {48000, 480, 0},  {48000, 1440, 0}, {48000, 400, -1}, {44100, 441, -1}, {16000, 0, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, WebRtcVad_ValidRateAndFrameLength(c.rate, c.length)) << c.rate << " " << c.length;
  }
  auto vad = NewVad();
  // Larger than either length used below, so the -1 for 300 samples comes from the length check
  // and not from a short buffer.
  std::vector<int16_t> frame(480, 0);
  EXPECT_EQ(0, WebRtcVad_Process(vad.get(), 16000, frame.data(), 320));
  EXPECT_EQ(-1, WebRtcVad_Process(vad.get(), 16000, frame.data(), 300));
}

TEST(WebRtcVadTest, MisuseReturnsMinusOne) {
  std::vector<int16_t> frame(160, 0);
  EXPECT_EQ(-1, WebRtcVad_Init(nullptr));
  EXPECT_EQ(-1, WebRtcVad_set_mode(nullptr, 0));
  EXPECT_EQ(-1, WebRtcVad_Process(nullptr, 8000, frame.data(), 160));
  // Created but deliberately not initialised, so the init flag is what makes both calls below
  // fail.
  VadPtr uninitialised(WebRtcVad_Create());
  ASSERT_NE(nullptr, uninitialised);
  EXPECT_EQ(-1, WebRtcVad_set_mode(uninitialised.get(), 1));
  EXPECT_EQ(-1, WebRtcVad_Process(uninitialised.get(), 8000, frame.data(), 160));
  auto vad = NewVad();
  EXPECT_EQ(-1, WebRtcVad_set_mode(vad.get(), 4));
  EXPECT_EQ(-1, WebRtcVad_set_mode(vad.get(), -1));
  EXPECT_EQ(-1, WebRtcVad_Process(vad.get(), 8000, nullptr, 160));
  // The rejected calls must leave the instance usable: the highest valid mode is still accepted.
  EXPECT_EQ(0, WebRtcVad_set_mode(vad.get(), 3));
}

TEST(WebRtcVadTest, HangOverAfterSpeech) {
  auto vad = NewVad();
  const auto tone = test::HarmonicTone(8000, 180, 80 * 10, 10000);
  const std::vector<int16_t> silence(80, 0);
  // Seven speech frames in a row lift the hang-over to its longer value.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(1, WebRtcVad_Process(vad.get(), 8000, &tone[80 * i], 80)) << i;
  EXPECT_EQ(14, vad->over_hang);  // over_hang_max_2 for 10 ms, quality mode
  // Silence: once the band filters have rung out, the core reports
  // 2 + the remaining hang-over (the interface 1) until it runs out.
  std::vector<int> results;
  // Calls the core directly, because WebRtcVad_Process reduces its result to 0 or 1 and would hide
  // the countdown.
  for (int i = 0; i < 40; ++i) results.push_back(WebRtcVad_CalcVad8khz(vad.get(), silence.data(), 80));
  size_t first = 0;
  while (first < results.size() && results[first] == 1) ++first;
  // Also keeps the reads below in range: first is at most 4, so the last index is 18 of 40
  // results.
  ASSERT_LT(first, 5u);
  // Counts down from 16 (2 + 14) at k = 0 to 3 (2 + 1) at k = 13; the next frame is 0.
  for (size_t k = 0; k < 14; ++k) EXPECT_EQ(static_cast<int>(16 - k), results[first + k]) << k;
  EXPECT_EQ(0, results[first + 14]);
  EXPECT_EQ(0, WebRtcVad_Process(vad.get(), 8000, silence.data(), 80));
  // A single speech frame gives only the short hang-over.
  ASSERT_EQ(1, WebRtcVad_Process(vad.get(), 8000, tone.data(), 80));
  // Eight rather than 14 shows that the silence ended the earlier run of speech frames, so the
  // count starts again.
  EXPECT_EQ(8, vad->over_hang);
  EXPECT_EQ(1, WebRtcVad_Process(vad.get(), 8000, silence.data(), 80));
}

TEST(WebRtcVadTest, InitRestoresTheModel) {
  auto vad = NewVad();
  const auto noise = test::WhiteNoise(8000, 3000, 21);
  // Gives 33 whole frames of 240; the last 80 samples don't fill a frame and are left out.
  for (size_t i = 0; i + 240 <= noise.size(); i += 240) WebRtcVad_Process(vad.get(), 8000, &noise[i], 240);
  // Proves that frames were really counted, so the zero expected after Init means something.
  EXPECT_GT(vad->frame_counter, 0);
  ASSERT_EQ(0, WebRtcVad_Init(vad.get()));
  auto fresh = NewVad();
  EXPECT_EQ(0, std::memcmp(vad->noise_means, fresh->noise_means, sizeof(vad->noise_means)));
  EXPECT_EQ(0, std::memcmp(vad->low_value_vector, fresh->low_value_vector, sizeof(vad->low_value_vector)));
  EXPECT_EQ(0, vad->frame_counter);
  EXPECT_EQ(1, vad->vad);
}

// Frame by frame against the published detector, every rate, frame length
// and mode.
class WebRtcVadOracleTest : public ::testing::TestWithParam<int> {
 protected:
  // A missing library skips the test, while a library lacking one of these functions fails it. In
  // both cases gtest doesn't run the test body.
  void SetUp() override {
    if (!oracle_.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle_.error();
    ASSERT_TRUE(oracle_.VadCreate && oracle_.VadInit && oracle_.VadSetMode && oracle_.VadProcess && oracle_.VadFree);
  }
  WebRtcOracle& oracle_ = WebRtcOracle::Get();
};

TEST_P(WebRtcVadOracleTest, DecisionsEqualFrameByFrame) {
  const int rate = GetParam();
  ASSERT_TRUE(test::SpeechSynth::Get().available()) << "espeak-ng missing";
  const auto signal = Corpus(rate);
  // The published 48 kHz entry resamples the first 10 ms of a frame for
  // every block of it; ours takes each block in turn, so longer frames are
  // compared at the lower rates only.
  std::vector<int> frame_ms = {10, 20, 30};
  if (rate == 48000) frame_ms = {10};
  size_t speech_frames = 0;
  size_t frames = 0;
  for (int mode = 0; mode < 4; ++mode) {
    for (int ms : frame_ms) {
      // For example, 16000 / 1000 * 20 = 320 samples.
      const size_t length = static_cast<size_t>(rate / 1000 * ms);
      // A new pair for each mode and length, so adaptation from one run can't affect the next.
      auto ours = NewVad(mode);
      void* theirs = oracle_.VadCreate();
      ASSERT_EQ(0, oracle_.VadInit(theirs));
      ASSERT_EQ(0, oracle_.VadSetMode(theirs, mode));
      for (size_t i = 0; i + length <= signal.size(); i += length) {
        const int expected = oracle_.VadProcess(theirs, rate, &signal[i], length);
        const int actual = WebRtcVad_Process(ours.get(), rate, &signal[i], length);
        ASSERT_EQ(expected, actual) << "rate " << rate << " mode " << mode << " " << ms << " ms at sample " << i;
        speech_frames += actual == 1 ? 1 : 0;
        ++frames;
      }
      oracle_.VadFree(theirs);
    }
  }
  // The corpus exercises both decisions.
  EXPECT_GT(speech_frames, frames / 10);
  EXPECT_LT(speech_frames, frames * 9 / 10);
}

using WebRtcVadCoreOracleTest = WebRtcVadOracleTest;

// The alias gives these tests their own suite name, so they run once and not per rate. They have
// no parameter and must not call GetParam.
TEST_F(WebRtcVadCoreOracleTest, FeaturesAndProbabilitiesEqual) {
  // The functions are looked up by name, so the signatures written here must match the exported
  // ones.
  auto features_fn = oracle_.Function<int16_t (*)(void*, const int16_t*, size_t, int16_t*)>(
      "WebRtcVad_CalculateFeatures");
  auto gaussian = oracle_.Function<int32_t (*)(int16_t, int16_t, int16_t, int16_t*)>("WebRtcVad_GaussianProbability");
  ASSERT_TRUE(features_fn && gaussian);
  const auto signal = Corpus(8000);
  auto ours = NewVad();
  void* theirs = oracle_.VadCreate();
  ASSERT_EQ(0, oracle_.VadInit(theirs));
  for (size_t i = 0; i + 240 <= signal.size(); i += 240) {
    int16_t features_ours[kVadChannels];
    int16_t features_theirs[kVadChannels];
    // Both calls advance the filter states of their instance, so each side must be called exactly
    // once per frame.
    ASSERT_EQ(features_fn(theirs, &signal[i], 240, features_theirs),
              WebRtcVad_CalculateFeatures(ours.get(), &signal[i], 240, features_ours));
    ASSERT_EQ(0, std::memcmp(features_ours, features_theirs, sizeof(features_ours))) << i;
  }
  oracle_.VadFree(theirs);
  // Steps through 286 Q4 feature values, 0 to 1995, for each of the nine mean and deviation pairs.
  for (int16_t x = 0; x < 2000; x += 7) {
    for (int16_t mean : {640, 3369, 9571}) {
      for (int16_t std_dev : {384, 555, 1540}) {
        int16_t delta_theirs = 0;
        int16_t delta_ours = 0;
        ASSERT_EQ(gaussian(x, mean, std_dev, &delta_theirs), WebRtcVad_GaussianProbability(x, mean, std_dev, &delta_ours));
        ASSERT_EQ(delta_theirs, delta_ours);
      }
    }
  }
}

TEST_F(WebRtcVadCoreOracleTest, LongFramesAt48kHzTakeEachBlockInTurn) {
  // A 20 or 30 ms frame at 48 kHz is decided like the same frame brought to
  // 8 kHz block after block and given to the published 8 kHz detector.
  const auto signal = Corpus(48000);
  for (size_t ms : {20u, 30u}) {
    const size_t length = 48 * ms;
    auto ours = NewVad();
    void* theirs = oracle_.VadCreate();
    // No mode is set on this side, so the comparison relies on init leaving the published detector
    // in mode 0, as NewVad does for ours.
    ASSERT_EQ(0, oracle_.VadInit(theirs));
    // Kept outside the frame loop and reset once: the resampler's memory has to carry over from
    // block to block and frame to frame.
    WebRtcSpl_State48khzTo8khz state;
    WebRtcSpl_ResetResample48khzTo8khz(&state);
    std::vector<int32_t> scratch(kResample48khzTo8khzScratch, 0);
    for (size_t i = 0; i + length <= signal.size(); i += length) {
      std::vector<int16_t> narrow(length / 6);
      for (size_t block = 0; block < ms / 10; ++block) {
        // Each 10 ms block turns 480 samples into 80. In a 30 ms frame, block 2 reads from sample
        // 960 and writes from 160, filling the 240 samples.
        WebRtcSpl_Resample48khzTo8khz(&signal[i + block * 480], &narrow[block * 80], &state, scratch.data());
      }
      ASSERT_EQ(oracle_.VadProcess(theirs, 8000, narrow.data(), narrow.size()),
                WebRtcVad_Process(ours.get(), 48000, &signal[i], length))
          << ms << " ms at sample " << i;
    }
    oracle_.VadFree(theirs);
  }
}

// Runs the frame-by-frame test once per rate; the value is what GetParam returns there.
INSTANTIATE_TEST_SUITE_P(Rates, WebRtcVadOracleTest, ::testing::Values(8000, 16000, 32000, 48000));

}  // namespace
}  // namespace zomirel
