/*
 * Checks when a mixing pass starts, how many blocks it delivers and what they contain. Inputs are
 * constant signals, 300 or 1000 for example, so the middle sample of each delivered frame shows
 * which inputs were added. The tests run on one thread, and the frames arrive inside the call that
 * pushed the triggering input.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/DataMixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"

namespace zomirel::audio {
namespace data_mixer_test {

using testing_pcm::ConstantS16;

// Each delivered frame's format and its middle sample.
class MixedFrames : public AudioFrameCallback {
 public:
  void OnAudioFrame(AudioFrame& frame) override {
    EXPECT_EQ(frame.sample_rate, 48000);
    EXPECT_EQ(frame.channels, 1);
    // 960 mono samples of two bytes each.
    EXPECT_EQ(frame.data_size, 1920);
    middles.push_back(reinterpret_cast<const int16_t*>(frame.buffer)[480]);
  }
  std::vector<int16_t> middles;
};

class DataMixerTest : public ::testing::Test {
 protected:
  DataMixerTest() { mixer_->SetMixedAllDataCallback(out_); }
  std::shared_ptr<DataMixer> mixer_ = std::make_shared<DataMixer>();
  // The mixer keeps only a weak reference to its callback, so the fixture has to hold this one.
  std::shared_ptr<MixedFrames> out_ = std::make_shared<MixedFrames>();
};

TEST_F(DataMixerTest, PlayoutAloneWaitsForMoreThan139MsThenDrainsItAll) {
  // Six frames make 120 ms, which is not above 139; the seventh brings 140 ms and releases all
  // seven blocks.
  for (int i = 0; i < 6; ++i) mixer_->OnPlayoutData(ConstantS16(48000, 1, 20, 300).get());
  EXPECT_TRUE(out_->middles.empty());
  mixer_->OnAudioFrame(*ConstantS16(48000, 1, 20, 300));  // the observer's entry
  EXPECT_EQ(out_->middles, std::vector<int16_t>(7, 300));
}

// Backlogs in ms of the local and playout inputs when the pass runs, and
// the frames it mixes.
TEST_F(DataMixerTest, InputsInStepMixWhatBothHoldAndAFarAheadOneIsDrained) {
  struct Case {
    int32_t local_ms, playout_ms;
    std::vector<int16_t> middles;
  };
  std::vector<int16_t> first_mixed(10, 300);
  // The single local block adds 1000 to the first playout block only; the other nine stay at 300.
  first_mixed[0] = 1300;
  const Case cases[] = {
      {100, 160, std::vector<int16_t>(5, 1300)},  // 5 and 8 frames: within 7
      {20, 200, first_mixed},                     // 1 and 10: the playout drains alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_ms);
    out_->middles.clear();
    mixer_->Reset();
    mixer_->SetMixedAllDataCallback(out_);
    // The local part alone, 100 or 20 ms, is below the threshold, so the pass runs only once the
    // playout part is in.
    mixer_->LocalSink()->OnAudioFrame(*ConstantS16(48000, 1, c.local_ms, 1000));
    mixer_->OnPlayoutData(ConstantS16(48000, 1, c.playout_ms, 300).get());
    EXPECT_EQ(out_->middles, c.middles);
  }
}

TEST_F(DataMixerTest, NothingIsBufferedWithoutACallbackAndASecondCallbackStartsEmpty) {
  mixer_->SetMixedAllDataCallback({});
  mixer_->OnPlayoutData(ConstantS16(48000, 1, 120, 300).get());
  mixer_->SetMixedAllDataCallback(out_);
  mixer_->OnPlayoutData(ConstantS16(48000, 1, 40, 500).get());
  EXPECT_TRUE(out_->middles.empty());  // 40 ms only: the 120 ms were dropped
  // Cleared while holding audio: that audio goes too.
  std::weak_ptr<AudioFrameCallback> expired = std::make_shared<MixedFrames>();
  mixer_->SetMixedAllDataCallback(expired);
  mixer_->SetMixedAllDataCallback(out_);
  // Had the 40 ms from before survived, this would make 160 ms and start a pass.
  mixer_->OnPlayoutData(ConstantS16(48000, 1, 120, 700).get());
  EXPECT_TRUE(out_->middles.empty());
  mixer_->OnPlayoutData(ConstantS16(48000, 1, 20, 700).get());
  EXPECT_EQ(out_->middles, std::vector<int16_t>(7, 700));
}

TEST_F(DataMixerTest, OtherInputFormatsAreReadAs48kHzMono) {
  // 160 ms at 16 kHz stereo come out as eight blocks, because the empty playout input does not
  // hold the local one back.
  mixer_->LocalSink()->OnAudioFrame(*ConstantS16(16000, 2, 160, 2000));
  ASSERT_EQ(out_->middles.size(), 8u);
  for (int16_t v : out_->middles) EXPECT_NEAR(v, 2000, 40);
}

TEST_F(DataMixerTest, TheSumSaturates) {
  mixer_->LocalSink()->OnAudioFrame(*ConstantS16(48000, 1, 100, 30000));
  // The inputs hold 5 and 7 blocks, so 5 are mixed; each sum of 60000 is limited to 32767.
  mixer_->OnPlayoutData(ConstantS16(48000, 1, 140, 30000).get());
  EXPECT_EQ(out_->middles, std::vector<int16_t>(5, 32767));
}

}  // namespace data_mixer_test
}  // namespace zomirel::audio
