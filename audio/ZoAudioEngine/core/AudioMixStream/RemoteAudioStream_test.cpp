/*
 * Drives RemoteAudioStream by hand: packets or constant tracks go in, and each OnGetDataToPlay
 * call stands for one pull by the device's playout thread. The helpers build the inputs and
 * measure what comes out, so results are judged by frame size, peak level and the formats a
 * callback receives. A pull is 10 ms, which makes the number of loop turns the clock of a test.
 * Each test makes its own stream, and Start, Stop and the settings are called in the order whose
 * effect is checked.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/RemoteAudioStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/testing/UlvoStreamRig.h"

namespace zomirel::audio {
namespace remote_audio_stream_test {

using testing_ulvo::Bytes;
using testing_ulvo::OpusSender;

// A device buffer of 10 ms at 48 kHz stereo, as the playout thread hands it.
std::unique_ptr<AudioFrame> DeviceFrame(int32_t rate = 48000, int32_t channels = 2, int32_t ms = 10) {
  // Multiplying first keeps the integer division exact: 48000 * 2 * 2 * 10 / 1000 is 1920 bytes,
  // and 16 kHz mono gives 320.
  auto frame = std::make_unique<AudioFrame>(rate * channels * 2 * ms / 1000);
  frame->sample_rate = rate;
  frame->channels = channels;
  frame->bits = 16;
  frame->frame_size_ms = ms;
  return frame;
}

// Reads only the data_size bytes the pull reported, so a frame with data_size 0 peaks at 0
// whatever its buffer holds. Callers therefore check data_size as well.
int32_t Peak(const AudioFrame& frame) {
  int32_t peak = 0;
  const auto* s = reinterpret_cast<const int16_t*>(frame.buffer);
  for (int32_t i = 0; i < frame.data_size / 2; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(s[i])));
  return peak;
}

EncodedAudioPacket AsPacket(const Bytes& bytes, uint16_t seq, uint32_t timestamp) {
  EncodedAudioPacket packet;
  packet.payload = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  packet.sequence_number = seq;
  packet.timestamp = timestamp;
  packet.has_header = 1;
  return packet;
}

// A track that always holds `value` in every sample, 48 kHz stereo.
std::shared_ptr<AudioTrackBase> ConstantTrack(int16_t value, int blocks) {
  auto track = std::make_shared<AudioTrackBase>(51200);
  // 960 interleaved samples are 480 per channel, or 10 ms, and take the 1920 bytes passed below.
  // One block thus covers one default DeviceFrame.
  std::vector<int16_t> pcm(960, value);
  for (int i = 0; i < blocks; ++i) {
    AudioFrame frame;
    frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 1920, false);
    frame.sample_rate = 48000;
    frame.channels = 2;
    frame.bits = 16;
    track->WriteData(&frame);
  }
  return track;
}

// Records the format of each frame and leaves the samples alone. The three vectors grow together,
// so one index describes one callback.
class FrameCollector : public AudioFrameCallback {
 public:
  void OnAudioFrame(AudioFrame& frame) override {
    rates.push_back(frame.sample_rate);
    channels.push_back(frame.channels);
    sizes.push_back(frame.data_size);
  }
  std::vector<int32_t> rates, channels, sizes;
};

TEST(RemoteAudioStreamTest, PacketsOfAMemberNotStartedAreDroppedAndLaterOnesPlay) {
  RemoteAudioStream stream;
  stream.Start();
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  uint16_t seq = 0;
  // Sequence numbers 0 to 24 are used up here. The counter is declared outside the loop so that
  // the packets sent after the start carry on from 25.
  for (; seq < 25; ++seq) stream.PushRemoteAudioPacket("42", AsPacket(tx->Next(seq), seq, 1000 + 20u * seq));
  stream.StartRemoteAudio("42", true);
  EXPECT_TRUE(stream.IsRemoteAudioPlaying("42"));
  int32_t heard_before = 0;
  // No packet is pushed during these 200 ms, so any sound could only come from the 25 sent before
  // the start.
  for (int i = 0; i < 20; ++i) {
    auto frame = DeviceFrame();
    stream.OnGetDataToPlay(frame.get());
    EXPECT_EQ(frame->data_size, 1920);
    heard_before = std::max(heard_before, Peak(*frame));
  }
  EXPECT_EQ(heard_before, 0);  // nothing was queued for later
  int32_t heard = 0;
  for (int i = 0; i < 100; ++i) {
    // One packet for every two 10 ms pulls matches the timestamp step of 20, so the sender keeps
    // pace with playout: 50 packets over one second.
    if (i % 2 == 0) {
      stream.PushRemoteAudioPacket("42", AsPacket(tx->Next(seq), seq, 1000 + 20u * seq));
      ++seq;
    }
    auto frame = DeviceFrame();
    stream.OnGetDataToPlay(frame.get());
    heard = std::max(heard, Peak(*frame));
  }
  EXPECT_GT(heard, 2000);  // the 8000-amplitude sine, through the codec
  // A second start keeps the member's buffer.
  stream.StartRemoteAudio("42", true);
  EXPECT_EQ(stream.GetRemoteUserCount(), 1);
}

TEST(RemoteAudioStreamTest, AnEmptyPullIsAWholeSilentFrameAndAStoppedStreamGivesNothing) {
  RemoteAudioStream stream;  // never started: mixes all the same
  for (const auto& [rate, channels, expected] : {std::tuple{48000, 2, 1920}, std::tuple{16000, 1, 320}}) {
    auto frame = DeviceFrame(rate, channels);
    // The non-zero fill proves that the pull itself writes the silence, rather than leaving a
    // buffer that happened to be zero.
    std::memset(frame->buffer, 0x55, static_cast<size_t>(frame->capacity));
    stream.OnGetDataToPlay(frame.get());
    EXPECT_EQ(frame->data_size, expected);
    EXPECT_EQ(Peak(*frame), 0);
  }
  // One failed mix is counted for each pull without a source, here one per format.
  EXPECT_EQ(stream.do_mix_audio_data_fail_count(), 2);
  // The device's byte count wins when it gives one.
  auto described = DeviceFrame();
  described->frame_size_desc_byte = true;
  // 960 bytes is half of what the 10 ms in frame_size_ms would give, so the two sizes cannot be
  // confused.
  described->frame_size_byte = 960;
  stream.OnGetDataToPlay(described.get());
  EXPECT_EQ(described->data_size, 960);
  stream.Start();
  stream.Stop();
  auto stopped = DeviceFrame();
  std::memset(stopped->buffer, 0x55, static_cast<size_t>(stopped->capacity));
  stream.OnGetDataToPlay(stopped.get());
  EXPECT_EQ(stopped->data_size, 0);
  EXPECT_EQ(Peak(*DeviceFrame()), 0);
  // With data_size 0 a peak would look at no samples, so the first byte is read directly: the 0x55
  // must be gone.
  EXPECT_EQ(stopped->buffer[0], 0);
  stream.Start();
  auto again = DeviceFrame();
  stream.OnGetDataToPlay(again.get());
  EXPECT_EQ(again->data_size, 1920);
}

TEST(RemoteAudioStreamTest, TracksAreSummedWithSaturationAndScaledByThePlayVolume) {
  RemoteAudioStream stream;
  stream.Start();
  stream.AddTrack(1, ConstantTrack(20000, 4));
  stream.AddTrack(2, ConstantTrack(20000, 4));
  stream.AddTrack(3, nullptr);  // refused
  EXPECT_EQ(stream.GetPlaySourceCount(), 2);
  auto frame = DeviceFrame();
  stream.OnGetDataToPlay(frame.get());
  ASSERT_EQ(frame->data_size, 1920);
  // 20000 + 20000 is 40000, which clamps to 32767; plain 16-bit wrapping would give -25536.
  EXPECT_EQ(reinterpret_cast<int16_t*>(frame->buffer)[100], 32767);
  stream.RemoveTrack(2);
  stream.RemoveTrack(2);  // not there: logged, nothing changes
  EXPECT_EQ(stream.GetPlaySourceCount(), 1);
  stream.SetSoftwarePlayVolume(0);
  frame = DeviceFrame();
  // Track 1 was given 40 ms and only 10 ms have been pulled, so the silence comes from volume 0
  // and not from a track run dry.
  stream.OnGetDataToPlay(frame.get());
  ASSERT_EQ(frame->data_size, 1920);
  EXPECT_EQ(Peak(*frame), 0);
  EXPECT_EQ(stream.GetSoftwarePlayVolume(), 0);
  stream.Stop();
  // Stop drops the tracks and puts the play volume back to 100, so a caller has to set both again
  // after a restart.
  EXPECT_EQ(stream.GetPlaySourceCount(), 0);
  EXPECT_EQ(stream.GetSoftwarePlayVolume(), 100);
}

TEST(RemoteAudioStreamTest, SettingsOfAMemberWithoutBufferWaitForItsStart) {
  RemoteAudioStream stream;
  stream.Start();
  stream.SetRemoteAudioVolume("7", 30);
  EXPECT_EQ(stream.GetRemoteAudioVolume("7"), 0);  // no buffer yet
  stream.StartRemoteAudio("7", true);
  EXPECT_EQ(stream.GetRemoteAudioVolume("7"), 30);
  stream.SetRemoteAudioVolume("7", 60);
  stream.StopRemoteAudio("7");
  // Set while no buffer exists, so this 30 waits and wins over the 60 that went to the previous
  // buffer.
  stream.SetRemoteAudioVolume("7", 30);
  stream.StartRemoteAudio("7", false);
  EXPECT_EQ(stream.GetRemoteAudioVolume("7"), 30);
  // A value set while the member played is not pending at the next start.
  stream.SetRemoteAudioVolume("7", 80);
  stream.StopRemoteAudio("7");
  stream.StartRemoteAudio("7", true);
  EXPECT_EQ(stream.GetRemoteAudioVolume("7"), 100);
}

TEST(RemoteAudioStreamTest, MuteOfAllMembersAndKeptSettingsOutliveAPlayoutStopUntilCleared) {
  RemoteAudioStream stream;
  stream.Start();
  stream.MuteAllRemoteAudio(true);
  // Member 9 is not started before the Stop below, so this 30 has to survive in the kept settings
  // alone.
  stream.SetRemoteAudioVolume("9", 30);
  stream.StartRemoteAudio("8", true);
  stream.AddTrack(5, ConstantTrack(1000, 1));
  auto track_only = DeviceFrame();
  stream.OnGetDataToPlay(track_only.get());
  // Playout stops when the last source goes, and starts again for the next.
  stream.StopRemoteAudio("8");
  stream.Stop();
  stream.Start();
  EXPECT_TRUE(stream.mute_all());
  stream.StartRemoteAudio("9", true);
  EXPECT_EQ(stream.GetRemoteAudioVolume("9"), 30);
  stream.ClearMemberSettings();
  EXPECT_FALSE(stream.mute_all());
  EXPECT_EQ(stream.pending_user_count(), 0u);
}

TEST(RemoteAudioStreamTest, PlayoutCallbackGetsItsFormatOrTheDeviceFrames) {
  RemoteAudioStream stream;
  stream.Start();
  stream.AddTrack(1, ConstantTrack(500, 100));
  auto converted = std::make_shared<FrameCollector>();
  stream.SetPlayoutDataCallback(converted);
  // Zero channels leaves the count to the device, which is why 2 is expected below; 441 is the
  // samples per channel in each callback.
  stream.SetPlayoutDataCallbackFormat(DataCallbackFormat{44100, 0, 441});
  for (int i = 0; i < 20; ++i) {
    auto frame = DeviceFrame();
    stream.OnGetDataToPlay(frame.get());
    EXPECT_EQ(frame->data_size, 1920);  // the device keeps its own format
  }
  ASSERT_FALSE(converted->sizes.empty());
  for (size_t i = 0; i < converted->sizes.size(); ++i) {
    EXPECT_EQ(converted->rates[i], 44100);
    EXPECT_EQ(converted->channels[i], 2);
    // 441 samples * 2 channels * 2 bytes is 1764 bytes, 10 ms at 44100 Hz.
    EXPECT_EQ(converted->sizes[i], 441 * 2 * 2);
  }
  // An unsupported rate: no converter, the callback sees the device frames.
  auto direct = std::make_shared<FrameCollector>();
  stream.SetPlayoutDataCallback(direct);
  stream.SetPlayoutDataCallbackFormat(DataCallbackFormat{22050, 1, 0});
  for (int i = 0; i < 3; ++i) {
    auto frame = DeviceFrame();
    stream.OnGetDataToPlay(frame.get());
  }
  // Without a converter in between, each pull makes exactly one callback.
  ASSERT_EQ(direct->sizes.size(), 3u);
  EXPECT_EQ(direct->rates[0], 48000);
  EXPECT_EQ(direct->channels[0], 2);
  EXPECT_EQ(direct->sizes[0], 1920);
}

TEST(RemoteAudioStreamTest, ObserversSeeEveryMixedFrameAndExpiredOnesAreDropped) {
  RemoteAudioStream stream;
  auto kept = std::make_shared<FrameCollector>();
  auto gone = std::make_shared<FrameCollector>();
  stream.AddPlayoutObserver(kept);
  stream.AddPlayoutObserver(kept);  // once only
  stream.AddPlayoutObserver(gone);
  // Drops the last strong reference while the stream still lists the observer, so the next pull
  // meets an expired entry.
  gone.reset();
  auto frame = DeviceFrame();
  stream.OnGetDataToPlay(frame.get());
  EXPECT_EQ(kept->sizes.size(), 1u);
  stream.RemovePlayoutObserver(kept);
  stream.OnGetDataToPlay(frame.get());
  EXPECT_EQ(kept->sizes.size(), 1u);
}

}  // namespace remote_audio_stream_test
}  // namespace zomirel::audio
