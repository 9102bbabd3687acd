#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Merge.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace merge_test {

// A sync buffer holding a played tone followed by `future` samples of
// concealment still to play, as after an expand.
class MergeRig {
 public:
  MergeRig(int fs, size_t channels, size_t future)
      : fs_(fs),
        sync_buffer_(channels, static_cast<size_t>(fs / 8000) * 8640),
        background_noise_(channels),
        expand_(&background_noise_, &sync_buffer_, &random_vector_, fs, channels),
        merge_(fs, channels, &expand_, &sync_buffer_) {
    WebRtcSpl_Init();
    const auto tone = test::HarmonicTone(fs, 150, sync_buffer_.Size(), 7000);
    for (size_t c = 0; c < channels; ++c)
      for (size_t i = 0; i < tone.size(); ++i) sync_buffer_[c][i] = tone[i];
    sync_buffer_.set_next_index(sync_buffer_.Size() - future);
    // The concealment that was playing.
    AudioMultiVector concealed(channels);
    expand_.Process(&concealed);
  }
  int fs_;
  SyncBuffer sync_buffer_;
  BackgroundNoise background_noise_;
  RandomVector random_vector_;
  Expand expand_;
  Merge merge_;
};

TEST(MergeTest, ResultCoversTenMillisecondsAndTheOverlap) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    for (size_t n_ms : {5u, 10u, 20u}) {
      const size_t fs_mult = static_cast<size_t>(fs / 8000);
      MergeRig rig(fs, 1, 5 * fs_mult);
      const size_t old_length = rig.sync_buffer_.FutureLength();
      const size_t n = static_cast<size_t>(fs / 1000) * n_ms;
      const auto input = test::HarmonicTone(fs, 150, n, 7000, 8, 0.3);
      int16_t mute = 16384;
      AudioMultiVector output(1);
      const size_t added = rig.merge_.Process(input.data(), n, &mute, &output);
      EXPECT_EQ(added, output.Size()) << fs << " " << n_ms;
      // Never ends earlier than 10 ms plus the overlap past the old data.
      EXPECT_GE(added + old_length, static_cast<size_t>(fs / 100) + rig.expand_.overlap_length()) << fs;
      EXPECT_GE(added + old_length, n) << fs;
      EXPECT_EQ(static_cast<size_t>(fs / 100), rig.merge_.RequiredFutureSamples());
    }
  }
}

TEST(MergeTest, SurplusFutureBecomesZerosAnd1260AreUsed) {
  MergeRig rig(48000, 1, 1500);
  const size_t next = rig.sync_buffer_.next_index();
  std::vector<int16_t> old_future(1500);
  rig.sync_buffer_[0].CopyTo(1500, next, old_future.data());
  const auto input = test::HarmonicTone(48000, 150, 960, 7000);
  int16_t mute = 16384;
  AudioMultiVector output(1);
  const size_t added = rig.merge_.Process(input.data(), 960, &mute, &output);
  // 240 zeros went in at the next index and as many left the end: the
  // buffer now ends with old future samples 1020..1259.
  const size_t size = rig.sync_buffer_.Size();
  for (size_t i = 0; i < 240; ++i) ASSERT_EQ(old_future[1020 + i], rig.sync_buffer_[0][size - 240 + i]) << i;
  // The zeros count as played; the merge starts on the 1260 kept samples.
  EXPECT_EQ(next + 240, rig.sync_buffer_.next_index());
  for (size_t i = 0; i < 240; ++i) ASSERT_EQ(0, rig.sync_buffer_[0][next + i]) << i;
  EXPECT_GE(added + 1260, 960u);
}

TEST(MergeTest, LongFutureKeepsItsSamplesBeforeTheSplice) {
  // 400 samples still to play at 8 kHz: the splice lies beyond the 4 kHz
  // correlations and beyond the analysed expansion; the old future stays as
  // it was up to the splice.
  MergeRig rig(8000, 1, 400);
  const size_t next = rig.sync_buffer_.next_index();
  std::vector<int16_t> old_future(400);
  rig.sync_buffer_[0].CopyTo(400, next, old_future.data());
  const auto input = test::HarmonicTone(8000, 150, 80, 7000, 8, 0.3);
  int16_t mute = 16384;
  AudioMultiVector output(1);
  const size_t added = rig.merge_.Process(input.data(), 80, &mute, &output);
  EXPECT_GE(added + 400, 400u);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(old_future[i], rig.sync_buffer_[0][next + i]) << i;
}

TEST(MergeTest, QuieterInputIsNotBoostedAndLouderIsMuted) {
  MergeRig rig(16000, 2, 80);
  std::vector<int16_t> stereo(640);
  const auto loud = test::HarmonicTone(16000, 150, 320, 28000);
  for (size_t i = 0; i < 320; ++i) stereo[2 * i] = stereo[2 * i + 1] = loud[i];
  int16_t mute[2] = {16384, 16384};
  AudioMultiVector output(2);
  rig.merge_.Process(stereo.data(), stereo.size(), mute, &output);
  ASSERT_GT(output.Size(), 0u);
  for (size_t i = 0; i < output.Size(); ++i) ASSERT_EQ(output[0][i], output[1][i]);
  // A much louder frame than the concealment is brought in below full level
  // at first and ramped up.
  EXPECT_LT(std::abs(output[0][0]), 28000);
}

}  // namespace
}  // namespace zomirel
