/*
 * Runs 48 kHz stereo frames through the callbacker and checks what a recording callback receives.
 * The cases cover delivery without a format, the splitting and checking of the format word, and
 * conversion to a requested rate, channel count and length.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/FormattedRemoteStreamDataCallbacker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel {
namespace formatted_remote_stream_data_callbacker_test {

// Copies the fields of each delivered frame into parallel vectors, so index i in every vector
// describes the same delivery.
class Recorder : public QumoRemoteAudioStreamDataCallback {
 public:
  void OnRemoteAudioStreamData(AudioFrame& frame, const std::string& user_id) override {
    rates.push_back(frame.sample_rate);
    channels.push_back(frame.channels);
    bytes.push_back(frame.data_size);
    users.push_back(user_id);
  }
  std::vector<int32_t> rates, channels, bytes;
  std::vector<std::string> users;
};

void Push(FormattedRemoteStreamDataCallbacker& callbacker, int count) {
  // 1920 samples over 2 channels are 960 per channel, which is 20 ms at 48 kHz; at 2 bytes each
  // they fill the 3840 bytes set below.
  std::vector<int16_t> pcm(1920, 500);  // 20 ms of 48 kHz stereo
  for (int i = 0; i < count; ++i) {
    AudioFrame frame;
    frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 3840, false);
    frame.sample_rate = 48000;
    frame.channels = 2;
    frame.bits = 16;
    callbacker.OnFrame(frame);
  }
}

TEST(FormattedRemoteStreamDataCallbackerTest, WithoutAFormatFramesGoStraightThroughWithTheUserId) {
  FormattedRemoteStreamDataCallbacker callbacker;
  callbacker.SetUserId("u7");
  auto recorder = std::make_shared<Recorder>();
  Push(callbacker, 1);  // no callback yet
  callbacker.SetCallback(recorder);
  Push(callbacker, 2);
  ASSERT_EQ(recorder->bytes.size(), 2u);
  EXPECT_EQ(recorder->bytes[0], 3840);
  EXPECT_EQ(recorder->users[1], "u7");
  // An empty frame is not delivered.
  AudioFrame empty;
  callbacker.OnFrame(empty);
  EXPECT_EQ(recorder->bytes.size(), 2u);
}

TEST(FormattedRemoteStreamDataCallbackerTest, TheFormatWordIsSplitAndEachFieldChecked) {
  struct Case {
    uint64_t word;
    int32_t samples;
    uint32_t rate, channels, length;
  };
  // The third case has both 3 channels and 22050 Hz replaced by 0, and its length of 100 as well.
  // The fourth keeps 44100 Hz and loses only the length of 9000.
  for (const Case c : {Case{16000, 320, 16000, 2, 320}, Case{(uint64_t{1} << 32) | 32000, 0, 32000, 1, 0},
                       Case{(uint64_t{3} << 32) | 22050, 100, 0, 0, 0}, Case{44100, 9000, 44100, 2, 0}}) {
    FormattedRemoteStreamDataCallbacker callbacker;
    callbacker.SetCallbackFormat(c.word, c.samples);
    EXPECT_EQ(callbacker.format().sample_rate, c.rate) << c.word;
    EXPECT_EQ(callbacker.format().channels, c.channels) << c.word;
    EXPECT_EQ(callbacker.format().length, c.length) << c.word;
    // A converter is expected as soon as one field is non-zero; the all-zero case must leave none.
    EXPECT_EQ(callbacker.has_converter(), c.rate != 0 || c.channels != 0 || c.length != 0) << c.word;
  }
}

TEST(FormattedRemoteStreamDataCallbackerTest, ConvertedFramesHaveTheAskedRateChannelsAndLength) {
  FormattedRemoteStreamDataCallbacker callbacker;
  auto recorder = std::make_shared<Recorder>();
  callbacker.SetCallback(recorder);
  callbacker.SetCallbackFormat((uint64_t{1} << 32) | 16000, 160);
  Push(callbacker, 10);  // 200 ms: 20 frames of 10 ms at 16 kHz mono
  // The bound is two below the ideal 20, so the test does not depend on the last frames having
  // come out yet.
  ASSERT_GE(recorder->bytes.size(), 18u);
  for (size_t i = 0; i < recorder->bytes.size(); ++i) {
    EXPECT_EQ(recorder->rates[i], 16000);
    EXPECT_EQ(recorder->channels[i], 1);
    // 160 samples of one channel at 2 bytes each make 320 bytes.
    EXPECT_EQ(recorder->bytes[i], 320);
  }
  // A callback that goes away takes the converter with it.
  recorder.reset();
  callbacker.SetCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback>());
  EXPECT_FALSE(callbacker.has_converter());
}

}  // namespace
}  // namespace zomirel
