/*
 * Tests the shared encoder logic with a fake codec whose results each test can set and whose calls
 * it counts. That separates what the base refuses by itself from what it hands on. Published
 * values are read back from the status store, log lines through LogCapture and time through a fake
 * clock. A last test checks which codec formats the encoder factory serves.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderFactory.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCStatusStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace audio_encoder_base_test {

// Records what the base asks of its codec.
class FakeEncoder : public AudioEncoderBase {
 public:
  int32_t SetInbandFecLevel(int32_t) override { return 0; }
  int32_t GetFrameSizeInBytes() override { return 4; }

  int open_calls = 0, close_calls = 0, bitrate_calls = 0, frame_len_calls = 0;
  // Results the fake hands back; setting one to a negative code plays a codec that refuses.
  int32_t open_result = 0, bitrate_result = 0, frame_len_result = 0;
  // The parameters as the codec received them, which may differ from those given to Open.
  AudioEncParams opened_with;
  uint8_t packet[100] = {};

 protected:
  int32_t OpenInternal(const AudioEncParams& p) override {
    ++open_calls;
    opened_with = p;
    return open_result;
  }
  void CloseInternal() override { ++close_calls; }
  int32_t EncodeOneFrameInternal(const AudioFrame& pcm, AudioFrame& out) override {
    // Leaves a fixed packet of 100 bytes for each frame, so the expected bitrate follows from the
    // call interval alone.
    CopyAudioFrameInfo(pcm, out);
    out.SetBuffer(packet, 100, false);
    return 0;
  }
  int32_t SetBitrateInternal(int32_t) override {
    ++bitrate_calls;
    return bitrate_result;
  }
  int32_t SetFrameLengthInternal(int32_t) override {
    ++frame_len_calls;
    return frame_len_result;
  }
};

// A valid set of parameters; tests vary one or two fields of it so that a refusal has a known
// cause.
AudioEncParams Params(int32_t rate = 48000, int32_t channels = 1, bool fec = false) {
  AudioEncParams p;
  p.sample_rate = rate;
  p.channels = channels;
  p.bits = 16;
  p.bitrate = 32000;
  p.frame_len = 20;
  p.inbandfec = fec;
  return p;
}

// Reads what the encoder published under the local member's id, the way another module would.
int64_t Status(int32_t key) {
  return ZoCStatusStore::GetInstance().GetIntValue(ZoCStatusStore::kLocalMemberId, key);
}

TEST(AudioEncoderBaseTest, OpenChecksParameters) {
  // The online log stops printing a line once it has been repeated 20 times
  // in the process; encoders opened by earlier tests may have used it up.
  mirel::monitor::ResetForTesting();
  struct Case {
    AudioEncParams params;
    int32_t result;
    const char* line;
  };
  // Builds a case by breaking one field of the valid set.
  auto with = [](auto change) {
    AudioEncParams p = Params();
    change(p);
    return p;
  };
  const Case cases[] = {
      {with([](AudioEncParams& p) { p.sample_rate = 0; }), -1, "AudioEncoderBase::Open: invalid sample rate(0)"},
      {with([](AudioEncParams& p) { p.channels = 0; }), -2, "AudioEncoderBase::Open: invalid channels(0)"},
      {with([](AudioEncParams& p) { p.bits = -1; }), -3, "AudioEncoderBase::Open: invalid bits per sample(-1)"},
      {with([](AudioEncParams& p) { p.frame_len = 0; }), -5, "AudioEncoderBase::Open: invalid frame len(0)"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so a line logged by an earlier case can't satisfy this one.
    test::LogCapture log;
    FakeEncoder enc;
    EXPECT_EQ(enc.Open(c.params), c.result);
    EXPECT_FALSE(enc.opened());
    // Bad parameters must be caught before the codec is asked.
    EXPECT_EQ(enc.open_calls, 0);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  test::LogCapture log;
  // Held by pointer so that the encoder can be destroyed in mid-test and its status values checked
  // afterwards.
  auto enc_owner = std::make_unique<FakeEncoder>();
  FakeEncoder& enc = *enc_owner;
  ASSERT_EQ(enc.Open(Params()), 0);
  EXPECT_EQ(Status(kStatusEncoderFrameLen), 20);
  EXPECT_TRUE(log.Contains("AudioEncoder Open. sample_rate:48000 channels:1 inbandfec_enabled:0"));
  // The second Open asks for 16000, but the stored rate must stay 48000 and the codec must not be
  // called again.
  EXPECT_EQ(enc.Open(Params(16000)), -7);
  EXPECT_TRUE(log.Contains("AudioEncoder::Open: has opened!"));
  EXPECT_EQ(enc.GetEncParams().sample_rate, 48000);
  EXPECT_EQ(enc.open_calls, 1);
  enc.Close();
  EXPECT_EQ(enc.close_calls, 1);
  // A repeated Close is only logged; the codec was closed once.
  enc.Close();
  EXPECT_TRUE(log.Contains("AudioEncoder::Close: not yet opened"));
  // After Close the encoder can be opened again, and with another sample rate.
  EXPECT_EQ(enc.Open(Params(16000)), 0);
  enc_owner.reset();
  // The destructor put the frame length back to 0 although the encoder was still open.
  EXPECT_EQ(Status(kStatusEncoderFrameLen), 0);

  // A failing codec leaves the encoder marked open.
  FakeEncoder failing;
  failing.open_result = -9;
  EXPECT_EQ(failing.Open(Params()), -9);
  EXPECT_TRUE(failing.opened());
}

TEST(AudioEncoderBaseTest, InbandFecKeptOnlyForMonoAt16Or48kHz) {
  struct Case {
    int32_t rate, channels;
    bool kept;
  };
  // Neither condition is enough alone: 44100 mono and 48000 stereo both lose FEC.
  for (const Case c : {Case{16000, 1, true}, Case{48000, 1, true}, Case{44100, 1, false}, Case{32000, 1, false},
                       Case{48000, 2, false}, Case{16000, 2, false}}) {
    FakeEncoder enc;
    ASSERT_EQ(enc.Open(Params(c.rate, c.channels, true)), 0);
    EXPECT_EQ(enc.GetEncParams().inbandfec, c.kept) << c.rate << "/" << c.channels;
    // The codec must see the corrected flag too, not just GetEncParams.
    EXPECT_EQ(enc.opened_with.inbandfec, c.kept);
  }
}

TEST(AudioEncoderBaseTest, ReconfigAppliesWhatItCan) {
  test::LogCapture log;
  FakeEncoder enc;
  EXPECT_EQ(enc.Reconfig(Params()), -6);
  ASSERT_EQ(enc.Open(Params(48000, 1, true)), 0);
  // Changes all five compared fields and also leaves FEC off. Rate, channels and bits are refused,
  // while bitrate and frame length are accepted, so -3 for bits remains as the result.
  AudioEncParams p = Params(16000, 2);
  p.bits = 8;
  p.bitrate = 64000;
  p.frame_len = 40;
  EXPECT_EQ(enc.Reconfig(p), -3);  // the last failure
  EXPECT_TRUE(log.Contains("AudioEncoderBase::Reconfig: can not change sample rate while encoder has opened"));
  EXPECT_TRUE(log.Contains("AudioEncoderBase::Reconfig: can not change channels while encoder has opened"));
  EXPECT_EQ(enc.GetEncParams().bitrate, 64000);
  EXPECT_EQ(enc.GetEncParams().frame_len, 40);
  EXPECT_EQ(enc.GetEncParams().sample_rate, 48000);
  // Reconfig was given false here, yet the flag from Open stays.
  EXPECT_TRUE(enc.GetEncParams().inbandfec);
  EXPECT_EQ(Status(kStatusEncoderFrameLen), 40);

  // A frame length the codec refuses keeps the old one.
  enc.frame_len_result = -5;
  // Starting from the current parameters makes frame length the only difference, so -5 can come
  // from nowhere else.
  p = enc.GetEncParams();
  p.frame_len = 30;
  EXPECT_EQ(enc.Reconfig(p), -5);
  EXPECT_EQ(enc.GetEncParams().frame_len, 40);
  EXPECT_TRUE(log.Contains("AudioEncoderBase::Reconfig: invalid frame len(30)"));

  // The same bitrate again does not reach the codec.
  const int calls = enc.bitrate_calls;
  EXPECT_EQ(enc.SetBitrate(64000), 0);
  EXPECT_EQ(enc.bitrate_calls, calls);
  // Now the codec refuses: its code is returned unchanged and 64000 stays stored.
  enc.bitrate_result = -6;
  EXPECT_EQ(enc.SetBitrate(1000), -6);
  EXPECT_EQ(enc.GetEncParams().bitrate, 64000);
}

TEST(AudioEncoderBaseTest, EncodeOnClosedOrEmptyInput) {
  test::LogCapture log;
  FakeEncoder enc;
  std::vector<uint8_t> pcm(4, 1);
  AudioFrame in;
  in.SetBuffer(pcm.data(), 4, false);
  in.seq_number = 9;
  AudioFrame out;
  // A marker that shows whether a refused call wrote to `out`.
  out.seq_number = 3;
  EXPECT_EQ(enc.EncodeOneFrame(in, out), -6);
  // Still the marker, not 9: the check for an open encoder comes before any write.
  EXPECT_EQ(out.seq_number, 3);
  EXPECT_EQ(out.buffer, nullptr);
  EXPECT_EQ(enc.SetBitrate(1), -6);
  EXPECT_EQ(enc.SetFrameLength(40), -6);
  ASSERT_EQ(enc.Open(Params()), 0);
  AudioFrame empty;
  EXPECT_EQ(enc.EncodeOneFrame(empty, out), -8);
  EXPECT_TRUE(log.Contains("AudioEncoder::EncodeOneFrame: data not enough."));
  // The same input that was refused before Open now passes, and `out` takes over sequence number
  // 9.
  EXPECT_EQ(enc.EncodeOneFrame(in, out), 0);
  EXPECT_EQ(out.seq_number, 9);
  EXPECT_EQ(out.data_size, 100);
}

TEST(AudioEncoderBaseTest, BitrateStatusAtMostOnceASecond) {
  // Must exist before the encoder, whose constructor reads the clock as the start of the first
  // reporting second.
  test::FakeClock clock;
  FakeEncoder enc;
  EXPECT_EQ(Status(kStatusEncoderBitrate), 0);
  ASSERT_EQ(enc.Open(Params()), 0);
  std::vector<uint8_t> pcm(4, 1);
  AudioFrame in;
  in.SetBuffer(pcm.data(), 4, false);
  AudioFrame out;
  for (int i = 0; i < 49; ++i) {
    clock.AdvanceMs(20);
    ASSERT_EQ(enc.EncodeOneFrame(in, out), 0);
  }
  EXPECT_EQ(Status(kStatusEncoderBitrate), 0);  // 980 ms: not yet
  // The 50th frame brings the elapsed time to exactly 1000 ms, which is enough, as the limit is
  // inclusive.
  clock.AdvanceMs(20);
  ASSERT_EQ(enc.EncodeOneFrame(in, out), 0);
  // 100 bytes per 20 ms is 40000 bit/s, published >> 10.
  EXPECT_NEAR(static_cast<double>(Status(kStatusEncoderBitrate)), 40000 >> 10, 2);
}

TEST(AudioEncoderFactoryTest, CodecFormats) {
  EXPECT_NE(AudioEncoderFactory::CreateEncoder(kAudioCodecOpus), nullptr);
  EXPECT_NE(AudioEncoderFactory::CreateEncoder(kAudioCodecAac), nullptr);
  // PCM and MP3 have no encoder here, though the decoder factory does accept MP3.
  EXPECT_EQ(AudioEncoderFactory::CreateEncoder(kAudioCodecPcm), nullptr);
  EXPECT_EQ(AudioEncoderFactory::CreateEncoder(kAudioCodecMp3), nullptr);
}

}  // namespace
}  // namespace zomirel::audio
