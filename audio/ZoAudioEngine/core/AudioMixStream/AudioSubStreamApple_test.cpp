/*
 * Checks that the tracks for externally pushed audio enter and leave the published and local mixes
 * in step with their switches, and that system loopback audio obeys its own publish switch and
 * volume. A recording engine takes the place of the real one and logs each add and delete with the
 * track's id, so the tests compare lists of text in call order. Audio content is checked by
 * pushing frames of one constant value and reading the middle sample of a block back out of the
 * track.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSubStreamApple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSystemLoopbackTracks.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"
#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"

namespace zomirel::audio {
namespace audio_sub_stream_apple_test {

using testing_pcm::ConstantS16;

// The engine's track operations, recorded with the track ids.
class RecordingMixes : public AudioBGMEngineTracks {
 public:
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackBase> track) override {
    calls.push_back("add local " + std::to_string(track.lock()->audio_track_id()));
  }
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackBase> track) override {
    calls.push_back("add remote " + std::to_string(track.lock()->audio_track_id()));
  }
  void DelTrackerFromLocalStream(uint32_t id) override { calls.push_back("del local " + std::to_string(id)); }
  void DelTrackerFromRemoteStream(uint32_t id) override { calls.push_back("del remote " + std::to_string(id)); }
  // Hands over what was recorded so far and leaves the list empty, so each expectation covers only
  // the calls made since the previous Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

// The middle sample of one 20 ms block read from the track at 48 kHz mono;
// -1 when it holds no whole block.
int32_t ReadMiddle(AudioTrackBase& track) {
  AudioFrame format;
  format.sample_rate = 48000;
  format.channels = 1;
  format.bits = 16;
  format.frame_size_ms = 20;
  int32_t middle = -1;
  // A 20 ms block at 48 kHz mono has 48 * 20 = 960 samples, so index 480 is the middle one. If the
  // callback never runs, the initial -1 is returned.
  track.ReadData(format, [&](AudioFrame* block) { middle = reinterpret_cast<const int16_t*>(block->buffer)[480]; });
  return middle;
}

class AudioSubStreamAppleTest : public device_testing::VirtualHardwareTest {
 protected:
  // Shared with the object under test, so the record can still be read after that object is
  // destroyed.
  std::shared_ptr<RecordingMixes> mixes_ = std::make_shared<RecordingMixes>();
};

TEST_F(AudioSubStreamAppleTest, EachSideHasATrackInItsMixExactlyWhileItIsOn) {
  AudioSubStreamApple external(mixes_);
  // Neither dropped frame may create a track: the first Take below must list nothing but the add.
  external.MixExternalAudioFrame(ConstantS16(48000, 1, 20, 100).get());  // both off: dropped
  external.MixExternalAudioFrame(nullptr);
  external.EnableMixExternalAudioFrame(true, false);
  ASSERT_NE(external.publish_track(), nullptr);
  EXPECT_EQ(external.playout_track(), nullptr);
  // The id is saved now because the track is no longer reachable when its removal is checked.
  const auto publish_id = std::to_string(external.publish_track()->audio_track_id());
  EXPECT_EQ(mixes_->Take(), (std::vector<std::string>{"add local " + publish_id}));

  external.EnableMixExternalAudioFrame(true, true);
  const auto playout_id = std::to_string(external.playout_track()->audio_track_id());
  // The publish side was already on, so asking for it again adds no second local entry.
  EXPECT_EQ(mixes_->Take(), (std::vector<std::string>{"add remote " + playout_id}));
  EXPECT_TRUE(external.IsPublishEnabled());
  EXPECT_TRUE(external.IsPlayoutEnabled());

  external.MixExternalAudioFrame(ConstantS16(48000, 1, 20, 700).get());
  EXPECT_EQ(ReadMiddle(*external.publish_track()), 700);
  EXPECT_EQ(ReadMiddle(*external.playout_track()), 700);

  external.EnableMixExternalAudioFrame(false, false);
  // The order counts: the publish side is taken down before the playout side.
  EXPECT_EQ(mixes_->Take(), (std::vector<std::string>{"del local " + publish_id, "del remote " + playout_id}));
  EXPECT_EQ(external.publish_track(), nullptr);
  EXPECT_EQ(external.playout_track(), nullptr);
  const auto announced = events_->WithCode(AudioSubStreamApple::kEventEnableExternalAudio);
  // One event for each of the three switching calls, (1,0), (1,1) and (0,0); the first of them is
  // checked for its text.
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_NE(announced[0].message.find("AudioDevice: start append external audio frame [enable:1,0]"),
            std::string::npos);
}

TEST_F(AudioSubStreamAppleTest, GoingAwayTakesTheTracksOutOfTheMixes) {
  std::string playout_id;
  {
    AudioSubStreamApple external(mixes_);
    external.EnableMixExternalAudioFrame(false, true);
    playout_id = std::to_string(external.playout_track()->audio_track_id());
    // Throws away the recorded add, so that only the destructor's work is left to compare.
    mixes_->Take();
  }
  EXPECT_EQ(mixes_->Take(), (std::vector<std::string>{"del remote " + playout_id}));
}

TEST_F(AudioSubStreamAppleTest, LoopbackIsHeardLocallyAlwaysAndPublishedOnlyWhileOn) {
  AudioSystemLoopbackTracks loopback;
  loopback.SetPublishEnabled(false);
  loopback.OnCaptureData(ConstantS16(48000, 2, 20, 1000).get());
  EXPECT_EQ(ReadMiddle(*loopback.GetPublishTrack()), -1);
  EXPECT_EQ(ReadMiddle(*loopback.GetPlayoutTrack()), 1000);

  // Publishing again starts from an empty publish track.
  loopback.OnCaptureData(ConstantS16(48000, 2, 20, 1000).get());
  // The capture just above came while publishing was off, so it reached the playout track alone.
  loopback.SetPublishEnabled(true);
  EXPECT_EQ(ReadMiddle(*loopback.GetPublishTrack()), -1);

  loopback.SetVolume(50);
  loopback.OnCaptureData(ConstantS16(48000, 2, 20, 1000).get());
  // 50 percent of 1000 is 500; the margin leaves room for rounding in the gain and the conversion
  // to mono.
  EXPECT_NEAR(ReadMiddle(*loopback.GetPublishTrack()), 500, 10);
  // The playout track still holds 40 ms from the two previous captures; emptying it makes the next
  // read return the capture below.
  loopback.GetPlayoutTrack()->Reset();
  loopback.OnCaptureData(ConstantS16(48000, 2, 20, 1000).get());
  EXPECT_EQ(ReadMiddle(*loopback.GetPlayoutTrack()), 1000);
  const auto announced = events_->WithCode(AudioSystemLoopbackTracks::kEventSetVolume);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].message.find("set system loopback software capture volume [volume:50]"), std::string::npos);

  // Fills both tracks, so that the two -1 results prove that Reset emptied them.
  loopback.OnCaptureData(ConstantS16(48000, 2, 20, 1000).get());
  loopback.Reset();
  EXPECT_EQ(ReadMiddle(*loopback.GetPublishTrack()), -1);
  EXPECT_EQ(ReadMiddle(*loopback.GetPlayoutTrack()), -1);
}

}  // namespace audio_sub_stream_apple_test
}  // namespace zomirel::audio
