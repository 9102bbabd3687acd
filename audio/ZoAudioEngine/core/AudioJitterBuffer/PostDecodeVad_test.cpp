#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PostDecodeVad.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace post_decode_vad_test {

TEST(PostDecodeVadTest, StaysStoppedAbove16kHz) {
  PostDecodeVad vad;
  vad.Enable();
  ASSERT_TRUE(vad.running());
  const std::vector<int16_t> silence(960, 0);
  vad.Update(silence.data(), silence.size(), 0, false, 48000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  for (int i = 0; i < 5000; ++i) vad.Update(silence.data(), silence.size(), 0, false, 32000);
  EXPECT_FALSE(vad.running());  // the counter restarts on every such block
  EXPECT_TRUE(vad.active_speech());
}

TEST(PostDecodeVadTest, ClassifiesChunksFromTheStart) {
  PostDecodeVad vad;
  vad.Enable();
  const std::vector<int16_t> silence(400, 0);
  // 25 ms at 16 kHz: one 20 ms chunk, the last 5 ms ignored.
  std::vector<int16_t> block(400, 0);
  const auto tone = test::HarmonicTone(16000, 200, 80, 12000);
  std::copy(tone.begin(), tone.end(), block.begin() + 320);  // only in the ignored tail
  vad.Update(block.data(), block.size(), 0, false, 16000);
  EXPECT_TRUE(vad.running());
  EXPECT_FALSE(vad.active_speech());
  const auto speech = test::HarmonicTone(16000, 180, 480, 10000);
  vad.Update(speech.data(), speech.size(), 0, false, 16000);
  EXPECT_TRUE(vad.active_speech());
  // Comfort noise stops it.
  vad.Update(silence.data(), 160, PostDecodeVad::kSpeechTypeComfortNoise, false, 16000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
}

TEST(PostDecodeVadTest, RestartsAfterTheAutoEnableIntervalOnce) {
  PostDecodeVad vad;
  vad.Enable();
  const std::vector<int16_t> silence(160, 0);
  vad.Update(silence.data(), 160, 0, true, 16000);  // SID frame: stopped
  ASSERT_FALSE(vad.running());
  for (int i = 1; i < PostDecodeVad::kVadAutoEnable; ++i) {
    vad.Update(silence.data(), 160, 0, false, 16000);
    ASSERT_FALSE(vad.running()) << i;
  }
  vad.Update(silence.data(), 160, 0, false, 16000);
  EXPECT_TRUE(vad.running());
  EXPECT_FALSE(vad.active_speech());
  // The detector then keeps its model: speech followed by silence still
  // shows the hang-over, which a restart on every block would clear.
  const auto speech = test::HarmonicTone(16000, 180, 160 * 8, 10000);
  for (int i = 0; i < 8; ++i) vad.Update(&speech[160 * static_cast<size_t>(i)], 160, 0, false, 16000);
  EXPECT_TRUE(vad.active_speech());
  vad.Update(silence.data(), 160, 0, false, 16000);
  vad.Update(silence.data(), 160, 0, false, 16000);
  EXPECT_TRUE(vad.active_speech());
}

TEST(PostDecodeVadTest, DisabledDoesNothing) {
  PostDecodeVad vad;
  const std::vector<int16_t> silence(160, 0);
  vad.Update(silence.data(), 160, 0, false, 16000);
  EXPECT_FALSE(vad.running());
  vad.Enable();
  vad.Disable();
  EXPECT_FALSE(vad.enabled());
  vad.Update(silence.data(), 160, 0, false, 16000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
}

}  // namespace
}  // namespace zomirel
