// The voice library and the audio engine each carry the SILK resampler (the
// two libraries do not link each other); a converted block must come out the
// same whichever one does the work.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/core/AudioUtil/SKP_Silk_resampler.h"
#include "modules/libAecmaec/Resampler.h"

namespace zomirel {
namespace resampler_agreement_test {

TEST(ResamplerAgreementTest, BothLibrariesGiveIdenticalSamplesForEveryRatePair) {
  // Rates whose ten milliseconds are whole samples on both sides.
  const int32_t rates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int32_t in_rate : rates) {
    for (int32_t out_rate : rates) {
      ResamplerState voice{};
      audio::SKP_Silk_resampler_state_struct engine{};
      ASSERT_EQ(Resampler_Init(&voice, in_rate, out_rate), 0) << in_rate << "->" << out_rate;
      ASSERT_EQ(audio::SKP_Silk_resampler_init(&engine, in_rate, out_rate), 0) << in_rate << "->" << out_rate;
      // Ten-millisecond blocks, as both callers feed them; noise reaches
      // every tap and the saturating paths.
      const int32_t in_len = in_rate / 100;
      const int32_t out_len = out_rate / 100;
      std::vector<int16_t> in(in_len);
      for (int block = 0; block < 5; ++block) {
        for (int16_t& s : in) s = static_cast<int16_t>(sample(random));
        std::vector<int16_t> from_voice(out_len, 0x5555);
        std::vector<int16_t> from_engine(out_len, 0x2AAA);
        ASSERT_EQ(Resampler_Process(&voice, from_voice.data(), in.data(), in_len), 0);
        ASSERT_EQ(audio::SKP_Silk_resampler(&engine, from_engine.data(), in.data(), in_len), 0);
        ASSERT_EQ(from_voice, from_engine) << in_rate << "->" << out_rate << " block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace zomirel
