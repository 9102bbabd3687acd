/*
 * Checks the packager's output both as raw bytes and through the header reader that a receiver
 * would use. The cases cover media, FEC and end-of-stream packets, the settings that are refused,
 * and the timestamp that passes from one packager to the next. Because that timestamp is shared by
 * the whole process, the tests read the starting value or compare differences instead of expecting
 * zero.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace audio_ulvo_packager_test {

using Bytes = std::vector<uint8_t>;

// An input frame together with the bytes it points to, so the frame is usable only while this
// object lives. The byte pattern i * 3 + 1 starts 1, 4, 7 and wraps at 256, which makes a shifted
// or truncated payload show up in a comparison.
struct EncodedInput {
  explicit EncodedInput(int32_t size, uint16_t seq = 7, int32_t samples = 960) : bytes(size) {
    for (int32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    frame.SetBuffer(bytes.data(), size, false);
    frame.seq_number = seq;
    frame.energy = 1234;
    frame.samples_per_channel = samples;
  }
  Bytes bytes;
  AudioFrame frame;
};

Bytes View(const AudioFrame& f) { return Bytes(f.buffer, f.buffer + f.data_size); }

TEST(AudioUlvoPackagerTest, OpusPacketByteForByte) {
  AudioUlvoPackager packager;
  // Read rather than assumed to be 0, since packagers destroyed in earlier tests may have raised
  // it.
  const uint32_t start = packager.timestamp();
  EncodedInput in(80);
  AudioFrame out;
  ASSERT_EQ(packager.PackEncodedFrame(in.frame, out), 0);
  // 22 bytes up to and including the payload length, 80 of payload and 2 zero bytes at the end.
  ASSERT_EQ(out.data_size, 104);
  const uint32_t ts = start + 960;
  // The values that follow from the input are big-endian: sequence number 7 as 00 07, energy 1234
  // as 04 D2 and payload length 80 as 00 50.
  Bytes expect = {0x00, 0x03, 0xBF, 0x01, 0x01, 0x7E, 0x00, 0x07, static_cast<uint8_t>(ts >> 24),
                  static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                  0, 0, 0, 0, 0x10, 0x01, 0x04, 0xD2, 0x00, 0x50};
  expect.insert(expect.end(), in.bytes.begin(), in.bytes.end());
  expect.push_back(0);
  expect.push_back(0);
  EXPECT_EQ(View(out), expect);
  EXPECT_EQ(out.frame_type, kAudioFrameMedia);
  EXPECT_EQ(out.packet_type, 5);
  EXPECT_FALSE(out.is_buffer_malloc_by_self);
  EXPECT_EQ(out.seq_number, 7);
  EXPECT_EQ(packager.timestamp(), ts);
}

TEST(AudioUlvoPackagerTest, CodecBytesByFormat) {
  struct Case {
    int32_t codec, rate, channels, frame_len;
    uint8_t codec_byte;
  };
  const Case cases[] = {
      {kAudioCodecOpus, 48000, 2, 20, 0xFE},
      {kAudioCodecOpus, 16000, 1, 20, 0x2E},
      {kAudioCodecOpus, 32000, 1, 20, 0x6E},
      {kAudioCodecOpus, 24000, 1, 20, 0x4E},
      {kAudioCodecOpus, 8000, 1, 40, 0x0E},
  };
  for (const auto& c : cases) {
    AudioUlvoPackager packager;
    packager.SetParams(c.codec, c.rate, c.channels, 16, c.frame_len);
    EncodedInput in(10);
    AudioFrame out;
    ASSERT_EQ(packager.PackEncodedFrame(in.frame, out), 0);
    // One byte holds rate and channels together: 48000 Hz stereo gives 0xFE, where the mono packet
    // in the test above has 0x7E.
    EXPECT_EQ(out.buffer[5], c.codec_byte) << c.rate;
    UlvoAudioHeaderReader r;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(out.buffer, out.data_size, &r), 0);
    EXPECT_EQ(UlvoRateCodeToHz(r.rate_code), c.rate);
    EXPECT_EQ(r.frame_code, c.frame_len == 40 ? 2 : 1);
  }
}

TEST(AudioUlvoPackagerTest, AacGoesOutWithItsCodeAndAPrefixTheReaderAccepts) {
  AudioUlvoPackager packager;
  // 21 ms has no frame-length code, yet AAC accepts it because that branch of FillFormat does not
  // look at the frame length.
  packager.SetParams(kAudioCodecAac, 24000, 2, 16, 21);
  EncodedInput in(300, 9, 1024);
  AudioFrame out;
  ASSERT_EQ(packager.PackEncodedFrame(in.frame, out), 0);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(out.buffer, out.data_size, &r), 0);
  EXPECT_EQ(r.codec, kUlvoCodecAac);
  EXPECT_EQ(r.rate_code, kUlvoRate24000);
  EXPECT_EQ(r.channels, 2);
  // With the flag cleared the code is not in the packet, so the 1 expected next is the reader's
  // default and not the 0 set in the descriptor.
  EXPECT_EQ(r.flags & kUlvoFlagFrameCode, 0);
  EXPECT_EQ(r.frame_code, 1);
  EXPECT_NE(out.packet_type, 5);
  const uint8_t* p;
  int32_t n;
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  // 300 bytes of input plus the prefix byte.
  ASSERT_EQ(n, 301);
  const int prefix = (p[0] >> 4) + 1;
  EXPECT_EQ(prefix, 1);
  EXPECT_EQ(Bytes(p + prefix, p + n), in.bytes);
}

TEST(AudioUlvoPackagerTest, SettingsTheHeaderCannotCarryAreRefused) {
  struct Case {
    int32_t codec, rate, frame_len;
    const char* needle;
  };
  // The rate is checked before the codec, so 44100 is reported in the same way for Opus and AAC.
  const Case cases[] = {
      {kAudioCodecOpus, 44100, 20, "sample rate 44100"},
      {kAudioCodecAac, 44100, 21, "sample rate 44100"},
      {kAudioCodecOpus, 48000, 60, "frame length 60"},
      {kAudioCodecOpus, 48000, 30, "frame length 30"},
      {kAudioCodecPcm, 48000, 20, "codec format 99"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    AudioUlvoPackager packager;
    packager.SetParams(c.codec, c.rate, 1, 16, c.frame_len);
    EXPECT_TRUE(log.Contains(c.needle));
    // Cleared so that the later Contains proves the pack call logs the refusal itself, and is not
    // satisfied by the entry from SetParams.
    log.Clear();
    const uint32_t ts = packager.timestamp();
    EncodedInput in(10);
    AudioFrame out;
    EXPECT_EQ(packager.PackEncodedFrame(in.frame, out), -1);
    // A fresh frame that still has no buffer shows the refused call did not touch it.
    EXPECT_EQ(out.buffer, nullptr);
    EXPECT_EQ(packager.timestamp(), ts);
    EXPECT_TRUE(log.Contains(c.needle));
    AudioFrame pcm;
    pcm.samples_per_channel = 960;
    EXPECT_EQ(packager.PackEOSFrame(pcm, out), -1);
    EXPECT_EQ(out.buffer, nullptr);
  }
}

TEST(AudioUlvoPackagerTest, EndOfStreamCadenceAndTimestamp) {
  AudioUlvoPackager packager;
  EncodedInput media(20);
  AudioFrame out;
  ASSERT_EQ(packager.PackEncodedFrame(media.frame, out), 0);
  const uint32_t ts0 = packager.timestamp();
  std::vector<int> sent;
  AudioFrame pcm;
  pcm.samples_per_channel = 960;
  pcm.sample_rate = 48000;
  uint32_t last_ts = ts0;
  int last_frame = 0;
  // The nine intervals add up to 34 frames; ten more show that the last interval repeats.
  for (int frame = 1; frame <= 44; ++frame) {
    pcm.seq_number = static_cast<uint16_t>(frame);
    // A value the packager would not produce, so a 0 afterwards must have been written by this
    // call.
    out.data_size = -5;
    ASSERT_EQ(packager.PackEOSFrame(pcm, out), 0);
    if (out.data_size == 0) continue;
    sent.push_back(frame);
    ASSERT_EQ(out.data_size, 28);
    UlvoAudioHeaderReader r;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(out.buffer, out.data_size, &r), 0);
    EXPECT_TRUE(IsUlvoEosPacket(r));
    EXPECT_EQ(r.seq, frame);
    EXPECT_EQ(r.energy, 0);
    // The timestamp covers the silent frames too: the packet at frame 10 follows the one at frame
    // 6, so it is 4 * 960 = 3840 further on. Unsigned subtraction keeps this right across a wrap.
    EXPECT_EQ(r.timestamp - last_ts, static_cast<uint32_t>(960 * (frame - last_frame)));
    EXPECT_EQ(out.frame_type, kAudioFrameMedia);
    EXPECT_EQ(out.packet_type, 5);
    last_ts = r.timestamp;
    last_frame = frame;
  }
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 6, 10, 16, 24, 34, 44}));

  // The next media frame restarts the cadence.
  ASSERT_EQ(packager.PackEncodedFrame(media.frame, out), 0);
  ASSERT_EQ(packager.PackEOSFrame(pcm, out), 0);
  EXPECT_EQ(out.data_size, 28);
}

TEST(AudioUlvoPackagerTest, TimestampContinuesFromOnePackagerToTheNext) {
  uint32_t end;
  {
    // The inner scope matters: the timestamp is published by the destructor, so first must be gone
    // before LastTimestamp is read.
    AudioUlvoPackager first;
    EncodedInput in(10);
    AudioFrame out;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(first.PackEncodedFrame(in.frame, out), 0);
    end = first.timestamp();
  }
  EXPECT_EQ(AudioUlvoPackager::LastTimestamp(), end);
  AudioUlvoPackager second;
  EXPECT_EQ(second.timestamp(), end);
  EncodedInput in(10);
  AudioFrame out;
  ASSERT_EQ(second.PackEncodedFrame(in.frame, out), 0);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(out.buffer, out.data_size, &r), 0);
  EXPECT_EQ(r.timestamp, end + 960);
}

TEST(AudioUlvoPackagerTest, EmptyInputsAreLoggedAndChangeNothing) {
  test::LogCapture log;
  AudioUlvoPackager packager;
  const uint32_t ts = packager.timestamp();
  AudioFrame empty;
  // Gives out a known buffer and size, so that a refused call which altered either would be
  // noticed.
  uint8_t sentinel[3] = {1, 2, 3};
  AudioFrame out;
  out.SetBuffer(sentinel, 3, false);
  EXPECT_EQ(packager.PackEncodedFrame(empty, out), -1);
  EXPECT_EQ(packager.PackFECFrame(empty, out), -1);
  EXPECT_EQ(packager.PackEOSFrame(empty, out), -1);
  EXPECT_EQ(out.buffer, sentinel);
  EXPECT_EQ(out.data_size, 3);
  EXPECT_EQ(packager.timestamp(), ts);
  EXPECT_TRUE(log.Contains("AudioUlvoPackager::PackEncodedFrame: input buf invalid. [buf:"));
  EXPECT_TRUE(log.Contains("AudioUlvoPackager::PackFECFrame: input buf invalid."));
  EXPECT_TRUE(log.Contains(
      "AudioUlvoPackager::PackEOSFrame: input samples_per_channel invalid. [samples_per_channel:0]"));
}

TEST(AudioUlvoPackagerTest, FecPacketHeader) {
  AudioUlvoPackager packager;
  EncodedInput rs(92, 300);
  rs.frame.timestamp_ms = 0xA0B0C0D0;
  AudioFrame out;
  ASSERT_EQ(packager.PackFECFrame(rs.frame, out), 0);
  EXPECT_EQ(out.frame_type, kAudioFrameFec);
  // 105 bytes: the 92 of payload stand behind a 2-byte sequence number, a 4-byte timestamp and a
  // 2-byte length, with no energy or codec fields as in a media packet.
  EXPECT_EQ(out.data_size, 3 + 2 + 4 + 2 + 92 + 2);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(out.buffer, out.data_size, &r), 0);
  EXPECT_TRUE(IsUlvoFecPacket(r));
  EXPECT_EQ(r.flags, 0x0E);
  EXPECT_EQ(r.seq, 300);
  EXPECT_EQ(r.timestamp, 0xA0B0C0D0u);
  const uint8_t* p;
  int32_t n;
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(Bytes(p, p + n), rs.bytes);
}

}  // namespace
}  // namespace zomirel::audio
