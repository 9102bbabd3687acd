/*
 * Checks the effect chain with 300 Hz sine frames of 960 samples, and the controller with settings
 * alone. The speed test follows the calling pattern the chain expects: drain the cached frames,
 * then process one new frame. It counts frames rather than comparing samples, since a speed change
 * alters the waveform.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffectChain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace audio_effect_chain_test {

// A 20 ms 48 kHz mono frame owning its samples.
void Fill(AudioFrame& frame, const std::vector<int16_t>& pcm) {
  frame.Reserve(static_cast<int32_t>(pcm.size() * 2));
  std::memcpy(frame.buffer, pcm.data(), pcm.size() * 2);
  frame.data_size = static_cast<int32_t>(pcm.size() * 2);
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.bits = 16;
  frame.frame_size_ms = 20;
}

TEST(AudioEffectChainTest, WithoutEffectorsFramesPassUntouched) {
  AudioEffectChain chain;
  chain.SetSpeedRate(48000, 1, 1.0000005f);  // counts as 1.0
  EXPECT_FALSE(chain.HasEffector());
  AudioFrame frame;
  const auto pcm = test::SineS16(48000, 1, 300.0, 5000, 960);
  Fill(frame, pcm);
  chain.Process(frame);
  ASSERT_EQ(frame.data_size, 1920);
  EXPECT_EQ(std::memcmp(frame.buffer, pcm.data(), 1920), 0);
  // The voice changer accepts any type and changes nothing.
  chain.SetVoiceChangerType(5, 48000, 1);
  EXPECT_TRUE(chain.HasEffector());
  chain.Process(frame);
  EXPECT_EQ(std::memcmp(frame.buffer, pcm.data(), 1920), 0);
}

TEST(AudioEffectChainTest, SpeedReCutsFramesToTheNominalLength) {
  for (float speed : {1.5f, 0.7f}) {
    AudioEffectChain chain;
    chain.SetSpeedRate(48000, 1, speed);
    ASSERT_TRUE(chain.HasSpeedEffector());
    // One continuous signal of 1 s is cut into 50 frames, so the sine has no jumps at frame
    // borders.
    const auto pcm = test::SineS16(48000, 1, 300.0, 5000, 960 * 50);
    int produced = 0, empty = 0, cached = 0;
    for (int i = 0; i < 50; ++i) {
      AudioFrame frame;
      frame.sample_rate = 48000;
      frame.channels = 1;
      frame.bits = 16;
      // Drain first, in the format wanted, as callers do.
      while (chain.ReadCachedFrame(frame) > 0) {
        ++cached;
        ++produced;
      }
      Fill(frame, std::vector<int16_t>(pcm.begin() + i * 960, pcm.begin() + (i + 1) * 960));
      chain.Process(frame);
      if (frame.data_size == 0) {
        ++empty;
        // An empty frame must also be silent over its full capacity, in case it is played anyway.
        for (int32_t b = 0; b < frame.capacity; ++b) ASSERT_EQ(frame.buffer[b], 0);
      } else {
        ASSERT_EQ(frame.data_size, 1920);
        ++produced;
      }
    }
    if (speed > 1.0f) {
      EXPECT_GT(empty, 0);
      // 50 / 1.5 is about 33 frames; the margin of 5 allows for audio still held in the effector
      // or the re-cut buffer at the end.
      EXPECT_NEAR(produced, 50 / 1.5, 5);
    } else {
      EXPECT_GT(cached, 0);  // the surplus comes through ReadCachedFrame
      // 50 / 0.7 is about 71 frames, more than 50 calls to Process can return, so the rest must
      // come from the cache.
      EXPECT_NEAR(produced, 50 / 0.7, 8);
    }
  }
}

TEST(AudioEffectChainTest, ControllerAppliesSettingsOnceTheFormatIsKnown) {
  auto chain = std::make_shared<AudioEffectChain>();
  AudioEffectController controller(chain);
  controller.SetSpeedRate(1.5f);
  EXPECT_FALSE(chain->HasSpeedEffector());  // format unknown: only stored
  controller.SetFormat(48000, 1);
  EXPECT_TRUE(chain->HasSpeedEffector());
  // Speed 1.0 with neutral pitch removes the effector instead of leaving one that does nothing.
  controller.SetSpeedRate(1.0f);
  EXPECT_FALSE(chain->HasEffector());
  controller.SetVoiceChangerType(3);
  EXPECT_TRUE(chain->HasEffector());
  controller.Reset();
  EXPECT_FALSE(chain->HasEffector());
  // Removal is passed on even before a format is known.
  controller.SetVoiceChangerType(0);
  EXPECT_FALSE(chain->HasEffector());
}

}  // namespace audio_effect_chain_test
}  // namespace zomirel::audio
