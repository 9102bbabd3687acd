/*
 * Runs the software Opus encoder against real libopus. Each test opens one or more encoders from
 * an AudioEncParams, then checks return codes, the parameters the wrapper keeps, and the values
 * libopus reports through QuerySetting. PCM is wrapped in a PcmFrame, which lends its own samples
 * to the AudioFrame handed to EncodeOneFrame. The last two tests encode real signal: one checks
 * the exact size of the packets, the other decodes them and compares the result with the input.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace opus_encoder_sw_test {

AudioEncParams Params(int32_t rate, int32_t channels, bool fec, int32_t bitrate = 32000, int32_t frame_len = 20) {
  AudioEncParams p;
  p.sample_rate = rate;
  p.channels = channels;
  p.bits = 16;
  p.bitrate = bitrate;
  p.frame_len = frame_len;
  p.inbandfec = fec;
  return p;
}

// The odd start value shows up in the caller's comparison if the query fails or leaves the value
// untouched, since EXPECT_TRUE alone does not stop the test.
opus_int32 Setting(OpusEncoderSW& enc, int request) {
  opus_int32 v = -12345;
  EXPECT_TRUE(enc.QuerySetting(request, &v));
  return v;
}

// Owns the samples that its frame points at, so it must stay alive while the frame is in use.
// Sizes differ in unit: the buffer is given in bytes, two per sample, while samples_per_channel
// divides the interleaved total by the channel count.
struct PcmFrame {
  PcmFrame(std::vector<int16_t> samples, int32_t rate, int32_t channels) : pcm(std::move(samples)) {
    frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2), false);
    frame.sample_rate = rate;
    frame.channels = channels;
    frame.bits = 16;
    frame.samples_per_channel = static_cast<int32_t>(pcm.size()) / channels;
  }
  std::vector<int16_t> pcm;
  AudioFrame frame;
};

TEST(OpusEncoderSWTest, ApplicationSignalAndBandwidth) {
  struct Case {
    int32_t rate, channels;
    bool fec;
    int application, signal, bandwidth;
    // Value of inbandfec that GetEncParams must report after Open, which can differ from the one
    // requested in fec.
    bool fec_kept;
  };
  // Stereo expects the audio application with the music signal type, mono the VoIP application
  // with the type left automatic. Among the mono rows the bandwidth cap depends on the rate:
  // superwideband at 48 kHz, fullband at 16 kHz.
  const Case cases[] = {
      {48000, 2, false, OPUS_APPLICATION_AUDIO, OPUS_SIGNAL_MUSIC, OPUS_BANDWIDTH_FULLBAND, false},
      // In-band FEC is dropped for stereo before the codec is set up.
      {48000, 2, true, OPUS_APPLICATION_AUDIO, OPUS_SIGNAL_MUSIC, OPUS_BANDWIDTH_FULLBAND, false},
      {48000, 1, false, OPUS_APPLICATION_VOIP, OPUS_AUTO, OPUS_BANDWIDTH_SUPERWIDEBAND, false},
      {48000, 1, true, OPUS_APPLICATION_VOIP, OPUS_AUTO, OPUS_BANDWIDTH_SUPERWIDEBAND, true},
      {16000, 1, true, OPUS_APPLICATION_VOIP, OPUS_AUTO, OPUS_BANDWIDTH_FULLBAND, true},
      {16000, 1, false, OPUS_APPLICATION_VOIP, OPUS_AUTO, OPUS_BANDWIDTH_FULLBAND, false},
  };
  for (const auto& c : cases) {
    OpusEncoderSW enc;
    ASSERT_EQ(enc.Open(Params(c.rate, c.channels, c.fec)), 0);
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << " fec " << c.fec);
    EXPECT_EQ(enc.GetEncParams().inbandfec, c.fec_kept);
    EXPECT_EQ(Setting(enc, OPUS_GET_APPLICATION_REQUEST), c.application);
    EXPECT_EQ(Setting(enc, OPUS_GET_SIGNAL_REQUEST), c.signal);
    EXPECT_EQ(Setting(enc, OPUS_GET_MAX_BANDWIDTH_REQUEST), c.bandwidth);
    // VBR off means constant bitrate, which the exact packet sizes in ConstantBitratePacketSizes
    // depend on.
    EXPECT_EQ(Setting(enc, OPUS_GET_VBR_REQUEST), 0);
    EXPECT_EQ(Setting(enc, OPUS_GET_COMPLEXITY_REQUEST), 1);
    EXPECT_EQ(Setting(enc, OPUS_GET_EXPERT_FRAME_DURATION_REQUEST), OPUS_FRAMESIZE_20_MS);
    EXPECT_EQ(Setting(enc, OPUS_GET_BITRATE_REQUEST), 32000);
    // The setting only selects; FEC itself is not asked of libopus.
    EXPECT_EQ(Setting(enc, OPUS_GET_INBAND_FEC_REQUEST), 0);
  }
}

TEST(OpusEncoderSWTest, FrameSizesAndLengths) {
  test::LogCapture log;
  OpusEncoderSW enc;
  ASSERT_EQ(enc.Open(Params(48000, 1, true)), 0);
  // 48000 Hz for 20 ms is 960 mono samples, at two bytes each 1920.
  EXPECT_EQ(enc.GetFrameSizeInBytes(), 1920);
  // One sample too few: 959 samples are 1918 bytes, the figure expected in the log text.
  PcmFrame short_frame(std::vector<int16_t>(959, 0), 48000, 1);
  AudioFrame out;
  EXPECT_EQ(enc.EncodeOneFrame(short_frame.frame, out), -8);
  EXPECT_TRUE(log.Contains("AudioEncoder:Opus::EncodeOneFrameInternal: not enough data for encoding. [input_len:1918] [frame_len:1920]\n"));
  // With FEC on, 200 is accepted and 150 refused. The same 150 passes further down, once the
  // longer frame has switched FEC off.
  EXPECT_EQ(enc.SetInbandFecLevel(200), 0);
  EXPECT_EQ(enc.SetInbandFecLevel(150), -10);

  // FEC is kept only at 20 ms, so a successful change to 40 ms clears it in the stored parameters
  // and doubles the frame to 3840 bytes.
  EXPECT_EQ(enc.SetFrameLength(40), 0);
  EXPECT_FALSE(enc.GetEncParams().inbandfec);
  EXPECT_TRUE(log.Contains("OpusEncoderSW close inbandfec, because frame_length[40] not 20 ms"));
  EXPECT_EQ(enc.GetFrameSizeInBytes(), 3840);
  EXPECT_EQ(Setting(enc, OPUS_GET_EXPERT_FRAME_DURATION_REQUEST), OPUS_FRAMESIZE_40_MS);
  EXPECT_EQ(enc.SetInbandFecLevel(150), 0);  // FEC off: no check
  // A refused length must leave the previous one in force, hence the check that 40 is still
  // stored.
  EXPECT_EQ(enc.SetFrameLength(30), -5);
  EXPECT_EQ(enc.GetEncParams().frame_len, 40);
  EXPECT_EQ(enc.SetFrameLength(60), 0);
  EXPECT_EQ(enc.GetFrameSizeInBytes(), 5760);

  // Open reports a different code for each kind of bad parameter, and has_codec stays false for
  // the frame length and sample size cases. Calls that need a codec then return -6, as
  // EncodeOneFrame does after Close.
  OpusEncoderSW bad;
  EXPECT_EQ(bad.Open(Params(48000, 1, false, 32000, 30)), -5);
  EXPECT_FALSE(bad.has_codec());
  AudioEncParams eight = Params(48000, 1, false);
  eight.bits = 8;
  OpusEncoderSW bad_bits;
  EXPECT_EQ(bad_bits.Open(eight), -3);
  EXPECT_FALSE(bad_bits.has_codec());
  EXPECT_EQ(bad_bits.SetInbandFecLevel(0), -6);
  // 44100 Hz is not a rate libopus encodes, so creating the codec fails.
  OpusEncoderSW bad_rate;
  EXPECT_EQ(bad_rate.Open(Params(44100, 1, false)), -9);
  EXPECT_TRUE(log.Contains("AudioEncoder:Opus::OpenInternal: failed"));
}

TEST(OpusEncoderSWTest, BitrateAutoAndReconfig) {
  OpusEncoderSW enc;
  ASSERT_EQ(enc.Open(Params(48000, 1, false)), 0);
  // Reconfig with another rate fails but still applies the bitrate.
  AudioEncParams p = Params(16000, 1, false, 24000);
  EXPECT_EQ(enc.Reconfig(p), -1);
  EXPECT_EQ(Setting(enc, OPUS_GET_BITRATE_REQUEST), 24000);
  EXPECT_EQ(enc.GetEncParams().bitrate, 24000);
  // 0 means automatic: the same as libopus told OPUS_AUTO directly.
  EXPECT_EQ(enc.SetBitrate(0), 0);
  // The reference encoder shares rate, channel count and application with the one under test,
  // because the number libopus reports for an automatic bitrate depends on the stream's setup.
  int err = 0;
  ::OpusEncoder* ref = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_NE(ref, nullptr);
  opus_encoder_ctl(ref, OPUS_SET_BITRATE(OPUS_AUTO));
  opus_int32 auto_rate = 0;
  opus_encoder_ctl(ref, OPUS_GET_BITRATE(&auto_rate));
  opus_encoder_destroy(ref);
  EXPECT_EQ(Setting(enc, OPUS_GET_BITRATE_REQUEST), auto_rate);
  // Makes sure the comparison above means something: 24000 is what Reconfig left behind, so an
  // ignored SetBitrate(0) could not pass.
  EXPECT_NE(auto_rate, 24000);
}

TEST(OpusEncoderSWTest, ConstantBitratePacketSizes) {
  struct Case {
    int32_t rate, channels, bitrate, frame_len;
  };
  for (const Case c : {Case{16000, 1, 16000, 20}, Case{48000, 1, 32000, 20}, Case{48000, 2, 64000, 20},
                       Case{48000, 1, 32000, 40}, Case{48000, 2, 128000, 40}}) {
    OpusEncoderSW enc;
    ASSERT_EQ(enc.Open(Params(c.rate, c.channels, false, c.bitrate, c.frame_len)), 0);
    // Samples per channel in one frame: 16000 Hz at 20 ms gives 320. The slices below multiply by
    // the channel count because the samples are interleaved.
    const int32_t samples = c.rate * c.frame_len / 1000;
    const auto noise = test::NoiseS16(5, c.channels, 8000, samples * 10);
    for (int f = 0; f < 10; ++f) {
      PcmFrame in(std::vector<int16_t>(noise.begin() + f * samples * c.channels,
                                       noise.begin() + (f + 1) * samples * c.channels),
                  c.rate, c.channels);
      in.frame.seq_number = static_cast<uint16_t>(f);
      AudioFrame out;
      ASSERT_EQ(enc.EncodeOneFrame(in.frame, out), 0);
      // Bits per second times milliseconds, divided by 8000, gives bytes: 32000 at 20 ms is 80,
      // and 128000 at 40 ms is 640.
      EXPECT_EQ(out.data_size, c.bitrate * c.frame_len / 8000) << c.rate << "/" << c.channels;
      EXPECT_EQ(out.seq_number, f);
      EXPECT_EQ(out.sample_rate, c.rate);
      EXPECT_FALSE(out.is_buffer_malloc_by_self);
    }
  }
}

TEST(OpusEncoderSWTest, SpeechRoundTripThroughLibopus) {
  std::vector<int16_t> speech;
  std::string error;
  // Without a speech signal there is nothing to measure, so the test is skipped instead of failed.
  if (!test::SpeechS16("Hello, this is a test of the audio encoder.", 16000, &speech, &error))
    GTEST_SKIP() << error;
  OpusEncoderSW enc;
  ASSERT_EQ(enc.Open(Params(16000, 1, true, 24000)), 0);
  int err = 0;
  ::OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
  ASSERT_NE(dec, nullptr);
  const int32_t frame = 320;
  std::vector<int16_t> decoded;
  // Rounds down, so a last piece shorter than 20 ms is left out.
  const size_t frames = speech.size() / frame;
  for (size_t f = 0; f < frames; ++f) {
    PcmFrame in(std::vector<int16_t>(speech.begin() + f * frame, speech.begin() + (f + 1) * frame), 16000, 1);
    AudioFrame out;
    ASSERT_EQ(enc.EncodeOneFrame(in.frame, out), 0);
    std::vector<int16_t> pcm(frame);
    // opus_decode returns the samples decoded per channel, so each packet must give back a full
    // 320.
    ASSERT_EQ(opus_decode(dec, out.buffer, out.data_size, pcm.data(), frame, 0), frame);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(dec);
  enc.Close();
  AudioFrame out;
  PcmFrame in(std::vector<int16_t>(frame, 0), 16000, 1);
  EXPECT_EQ(enc.EncodeOneFrame(in.frame, out), -6);
  ASSERT_EQ(decoded.size(), frames * frame);
  // The codec delays the signal; after aligning, speech at 24 kbit/s keeps
  // its shape.
  const size_t n = decoded.size() - 2000;
  // The compared stretch is 2000 samples shorter than the decoded signal, which keeps decoded[i +
  // lag] inside the vector for lags up to the 1000 passed here.
  const int32_t lag = test::BestLag(speech.data(), n, decoded.data(), decoded.size(), 1000);
  // Normalized correlation: dividing by both energies makes the score independent of loudness,
  // with 1.0 for identical shapes.
  double ref_energy = 0, out_energy = 0, cross = 0;
  for (size_t i = 0; i < n; ++i) {
    ref_energy += double(speech[i]) * speech[i];
    out_energy += double(decoded[i + lag]) * decoded[i + lag];
    cross += double(speech[i]) * decoded[i + lag];
  }
  EXPECT_GT(cross / std::sqrt(ref_energy * out_energy), 0.8);
}

}  // namespace
}  // namespace zomirel::audio
