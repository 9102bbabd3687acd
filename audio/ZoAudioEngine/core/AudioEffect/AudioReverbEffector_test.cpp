/*
 * Tests the plate reverberator on its own first, through its inspection getters and float output,
 * then the effector on 16-bit frames, and last the reverb as the effect chain and its controller
 * build it. Fill and Samples move PCM into and out of a frame. Signals are synthetic, and most
 * checks compare energy, peaks or sample counts instead of exact output; exact equality is kept
 * for frames that must pass untouched and for a tail that must be silent.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioReverbEffector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffectChain.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace audio_reverb_effector_test {

// Sizes are in bytes, two for each 16-bit sample, so 960 samples give a data_size of 1,920. The
// frame is marked as 20 ms whatever its real length; a test that needs another duration has to set
// it afterwards.
void Fill(AudioFrame& frame, const std::vector<int16_t>& pcm, int32_t rate, int32_t channels) {
  frame.Reserve(static_cast<int32_t>(pcm.size() * 2));
  std::memcpy(frame.buffer, pcm.data(), pcm.size() * 2);
  frame.data_size = static_cast<int32_t>(pcm.size() * 2);
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits = 16;
  frame.frame_size_ms = 20;
}

std::vector<int16_t> Samples(const AudioFrame& frame) {
  const auto* p = reinterpret_cast<const int16_t*>(frame.buffer);
  return std::vector<int16_t>(p, p + frame.data_size / 2);
}

TEST(AudioPlateReverbTest, LineLengthsAt48kHz) {
  auto plate = AudioPlateReverb::Create(4, 48000);
  ASSERT_NE(plate, nullptr);
  // Lengths are in samples at 48 kHz: the 4,272 of the early line is 89 ms, and the 4,800 of the
  // pre-delay is 100 ms.
  const int32_t diffusers[4] = {230, 172, 609, 446};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plate->input_diffuser(i).length, diffusers[i]) << i;
  EXPECT_EQ(plate->early_line().length, 4272);
  EXPECT_FLOAT_EQ(plate->size(), 0.2874999940f);
  EXPECT_EQ(plate->tank_delay(0).length, 2069);  // not 2070: the size is a float
  EXPECT_EQ(plate->pre_delay().length, 0);       // one sample
  for (int32_t type : {1, 3}) EXPECT_EQ(AudioPlateReverb::Create(type, 48000)->pre_delay().length, 4800) << type;
  EXPECT_FLOAT_EQ(AudioPlateReverb::Create(3, 48000)->size(), 1.19f);
  EXPECT_EQ(AudioPlateReverb::Create(0, 48000), nullptr);
  EXPECT_EQ(AudioPlateReverb::Create(7, 48000), nullptr);
}

TEST(AudioPlateReverbTest, ImpulseGivesATailThatDecays) {
  auto plate = AudioPlateReverb::Create(2, 48000);
  std::vector<float> in(48000, 0.0f), out(48000);
  // A single non-zero sample, so whatever comes out later is the reverberator's own response.
  in[0] = 0.5f;
  plate->Process(in.data(), out.data(), 48000);
  auto energy = [&](size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(out[i]) * out[i];
    return e;
  };
  // The early window covers 50 to 200 ms and the late one 800 ms to 1 s. The late window is the
  // longer of the two, 9,600 samples against 7,200, and must still hold less than a hundredth of
  // the energy, a drop of more than 20 dB.
  EXPECT_GT(energy(2400, 9600), 0.0);
  EXPECT_LT(energy(38400, 48000), energy(2400, 9600) / 100);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(AudioPlateReverbTest, EveryPresetStaysBoundedAtEveryRateAbove16kHz) {
  // The presets' 18.5 kHz cut-offs are beyond what the filters hold at
  // 32 kHz and below.
  for (int32_t rate : {22050, 32000, 48000}) {
    // A new plate for each pair of type and rate, so no tail carries over from one case to the
    // next. The input lasts a quarter of a second, 12,000 samples at 48 kHz.
    for (int32_t type = 1; type <= 6; ++type) {
      auto plate = AudioPlateReverb::Create(type, rate);
      const auto in = test::SineF(440, rate, static_cast<size_t>(rate / 4), 0.5);
      std::vector<float> out(in.size());
      plate->Process(in.data(), out.data(), static_cast<int32_t>(in.size()));
      float peak = 0;
      for (float v : out) peak = std::max(peak, std::fabs(v));
      EXPECT_LT(peak, 2.0f) << type << "@" << rate;  // NaN fails too
    }
  }
}

TEST(AudioPlateReverbTest, OutOfRangeSettingsKeepItStable) {
  // Type 1 starts with a pre-delay of 4,800 samples, so the length of 0 checked below can only
  // come from the negative value set here, not from the preset. The peak is measured over a full
  // second, which gives the feedback at the highest decay time to build up.
  auto plate = AudioPlateReverb::Create(1, 48000);
  plate->SetParameter(3, 40.0f);   // decay: held at 1
  plate->SetParameter(0, -3.0f);   // damping: held at 0 (18.5 kHz)
  plate->SetParameter(2, 9.0f);    // bandwidth: held at 1
  plate->SetParameter(4, -1.0f);   // pre-delay: none
  plate->SetParameter(6, NAN);     // ignored
  plate->SetParameter(42, 1.0f);   // ignored
  EXPECT_EQ(plate->pre_delay().length, 0);
  EXPECT_FLOAT_EQ(plate->gain(), 1.0f);
  const auto in = test::SineF(440, 48000, 48000, 0.5);
  std::vector<float> out(in.size());
  plate->Process(in.data(), out.data(), static_cast<int32_t>(in.size()));
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 4.0f);
}

TEST(AudioReverbEffectorTest, TypesWithoutEngineAndLowRatesPassUnchanged) {
  const auto pcm = test::SineS16(16000, 1, 300.0, 8000, 320);
  // The first three cases have no engine. The last three use types that have one, but their rate
  // is not above 16,000, so CanProcess refuses the frame.
  struct Case {
    int32_t type;
    int32_t rate;
  } cases[] = {{11, 48000}, {0, 48000}, {-2, 48000}, {3, 16000}, {8, 16000}, {3, 8000}};
  for (const Case& c : cases) {
    AudioReverbEffector effector(c.type, c.rate, 1);
    AudioFrame frame;
    Fill(frame, pcm, c.rate, 1);
    effector.Process(frame);
    EXPECT_EQ(Samples(frame), pcm) << c.type << "@" << c.rate;
  }
  EXPECT_FALSE(AudioReverbEffector(11, 48000, 1).HasEngine());
  EXPECT_TRUE(AudioReverbEffector(3, 48000, 1).HasEngine());
  EXPECT_TRUE(AudioReverbEffector(10, 48000, 1).HasEngine());
}

TEST(AudioReverbEffectorTest, EveryTypeChangesVoiceAbove16kHz) {
  for (int32_t type = 1; type <= 10; ++type) {
    AudioReverbEffector effector(type, 32000, 1);
    // 640 mono samples are 20 ms at 32 kHz and take 1,280 bytes, the size that must come back.
    const auto pcm = test::SineS16(32000, 1, 440.0, 6000, 640);
    AudioFrame frame;
    Fill(frame, pcm, 32000, 1);
    effector.Process(frame);
    ASSERT_EQ(frame.data_size, 1280) << type;
    EXPECT_NE(Samples(frame), pcm) << type;
  }
}

TEST(AudioReverbEffectorTest, Type5SaturatesAFullScaleInput) {
  AudioReverbEffector effector(5, 48000, 1);
  std::vector<int16_t> pcm(960);
  // A full-scale square wave with 48 samples per half period, which is 500 Hz at 48 kHz. The 960
  // samples hold ten periods, so 480 inputs sit at each limit, and more than 100 outputs must do
  // so on each side.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i / 48) % 2 ? 32767 : -32768;
  AudioFrame frame;
  Fill(frame, pcm, 48000, 1);
  effector.Process(frame);
  const auto out = Samples(frame);
  int high = 0, low = 0;
  for (int16_t v : out) {
    high += v == 32767;
    low += v == -32768;
  }
  EXPECT_GT(high, 100);
  EXPECT_GT(low, 100);
}

TEST(AudioReverbEffectorTest, StereoKaraokeGetsExciterAndEqualiserOnly) {
  // Two channels: the voice reverb's reverberator refuses them, so an
  // impulse leaves no tail once the equaliser's own ringing has died.
  AudioReverbEffector effector(7, 48000, 2);
  // Without this check the silence expected below would also be met by an effector with no engine,
  // which passes zeros through unchanged.
  ASSERT_TRUE(effector.HasEngine());
  // 1,920 interleaved samples are 960 per channel, or 20 ms; the impulse at index 0 is in the
  // first channel only.
  std::vector<int16_t> pcm(1920, 0);
  pcm[0] = 20000;
  AudioFrame frame;
  Fill(frame, pcm, 48000, 2);
  effector.Process(frame);
  std::vector<int16_t> silence(1920, 0);
  int64_t late = 0;
  for (int block = 0; block < 20; ++block) {
    // Process replaces the frame's content, so silence has to be written again for every block;
    // otherwise the previous output would be fed back in.
    Fill(frame, silence, 48000, 2);
    effector.Process(frame);
    // Block 10 begins 220 ms after the impulse: its own 20 ms frame plus ten silent ones. Blocks
    // 10 to 19 therefore look at the stretch from 220 to 420 ms.
    if (block >= 10) {
      for (int16_t v : Samples(frame)) late += std::abs(static_cast<int>(v));
    }
  }
  EXPECT_EQ(late, 0);
  // Mono keeps ringing through the reverberator.
  AudioReverbEffector mono(7, 48000, 1);
  std::vector<int16_t> one(960, 0);
  one[0] = 20000;
  // The mono run uses half as many samples for the same 20 ms, so its late window covers the same
  // stretch of time as the stereo one.
  Fill(frame, one, 48000, 1);
  mono.Process(frame);
  late = 0;
  for (int block = 0; block < 20; ++block) {
    Fill(frame, std::vector<int16_t>(960, 0), 48000, 1);
    mono.Process(frame);
    if (block >= 10) {
      for (int16_t v : Samples(frame)) late += std::abs(static_cast<int>(v));
    }
  }
  EXPECT_GT(late, 0);
}

TEST(AudioReverbEffectorTest, ChainAndControllerBuildTheReverb) {
  auto chain = std::make_shared<AudioEffectChain>();
  AudioEffectController controller(chain);
  // The type is set before the format on purpose: the controller has to remember it and build the
  // effector once SetFormat supplies a rate and channel count.
  controller.SetReverbType(3);
  EXPECT_FALSE(chain->HasEffector());  // no format yet
  controller.SetFormat(48000, 1);
  ASSERT_TRUE(chain->HasEffector());
  const auto pcm = test::SineS16(48000, 1, 440.0, 6000, 960);
  AudioFrame frame;
  Fill(frame, pcm, 48000, 1);
  chain->Process(frame);
  ASSERT_EQ(frame.data_size, 1920);
  EXPECT_NE(Samples(frame), pcm);
  // A 25 ms frame: 20 ms come out, so the chain re-cuts and this call
  // yields an empty frame.
  AudioFrame odd;
  // 1,200 samples are 25 ms at 48 kHz, so the duration that Fill wrote is corrected on the next
  // line to match.
  Fill(odd, test::SineS16(48000, 1, 440.0, 6000, 1200), 48000, 1);
  odd.frame_size_ms = 25;
  chain->Process(odd);
  EXPECT_EQ(odd.data_size, 0);
  // Type 0 has no engine, and the controller takes the effector out of the chain.
  controller.SetReverbType(0);
  EXPECT_FALSE(chain->HasEffector());
}

}  // namespace audio_reverb_effector_test
}  // namespace zomirel::audio
