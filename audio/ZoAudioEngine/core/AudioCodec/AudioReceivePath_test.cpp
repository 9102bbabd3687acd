// The receive path as a real-time jitter buffer drives it: packets from the
// real packager (and FEC encoder) go through the receive parser into the
// packet buffer, come out in order and are decoded; the audio must be what
// decoding the encoder's own output gives.
#include <gtest/gtest.h>
#include <opus.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AacTestPackets.h"
#include "audio/ZoAudioEngine/core/AudioCodec/FFmpegAACDecoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusRedundancy.h"
#include "audio/ZoAudioEngine/core/AudioCodec/testing/UlvoStreamRig.h"

namespace zomirel::audio {
namespace audio_receive_path_test {

using testing_ulvo::Bytes;
using testing_ulvo::OpusSender;
using testing_ulvo::Receiver;
using Pcm = std::vector<uint8_t>;

// Takes every packet out of the buffer and decodes it as the jitter buffer
// does: the parser attaches the codec payload, the record's mode goes along.
template <typename Decode>
void Drain(Receiver& rx, Decode decode) {
  // A failed ASSERT inside this helper returns from Drain alone, so tests also check counts or
  // output after the call.
  while (!rx.buffer.Empty()) {
    auto record = rx.buffer.GetNextPacket();
    ASSERT_EQ(rx.parser.ParseMediaPacketWithPayload(*record), 0);
    decode(*record);
  }
}

// Decodes one frame and returns its PCM as an independent copy, taken before the decoder gets its
// buffer back. A failed decode is recorded without ending the test.
Pcm DecodeOne(AudioDecoderBase& dec, const AudioFrame& in, int mode) {
  AudioFrame out;
  EXPECT_TRUE(dec.DoDecode(in, out, mode));
  Pcm pcm(out.buffer, out.buffer + out.data_size);
  if (out.is_buffer_malloc_by_self) {
    uint8_t* taken = out.buffer;
    // The flag is cleared before the release so that out no longer claims a buffer the decoder is
    // taking back.
    out.is_buffer_malloc_by_self = false;
    dec.ReleaseBuffer(&taken);
  }
  return pcm;
}

// Presents a byte vector as a frame. The frame is given the vector's own memory, so callers keep
// the vector alive while the view is in use. Sample count and sequence number are left for callers
// that need them.
struct View : AudioFrame {
  View(const Bytes& bytes, int32_t rate, int32_t channel_count) {
    SetBuffer(const_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), false);
    sample_rate = rate;
    channels = channel_count;
  }
};

TEST(AudioReceivePathTest, AacThroughPackagerParserAndDecoderIsIntact) {
  // Twelve blocks of 1024 samples, the AAC frame length used below, so at least twelve packets are
  // expected.
  const auto sine = test::SineS16(48000, 1, 440.0, 9000, 1024 * 12);
  const auto raw = testing_aac::EncodeAacPackets(48000, 1, sine);
  ASSERT_GE(raw.size(), 12u);

  AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecAac, 48000, 1, 16, 20);
  Receiver rx;
  for (size_t i = 0; i < raw.size(); ++i) {
    View in(raw[i], 48000, 1);
    in.samples_per_channel = 1024;
    in.seq_number = static_cast<uint16_t>(i);
    AudioFrame packed;
    ASSERT_EQ(packager.PackEncodedFrame(in, packed), 0);
    const Bytes packet(packed.buffer, packed.buffer + packed.data_size);
    UlvoAudioHeaderReader r;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(packet.data(), static_cast<int32_t>(packet.size()), &r), 0);
    EXPECT_EQ(r.codec, kUlvoCodecAac);
    EXPECT_EQ(r.flags & kUlvoFlagFrameCode, 0);
    const uint8_t* payload = nullptr;
    int32_t len = 0;
    ASSERT_EQ(r.NextPayload(&payload, &len), 0);
    // An ADTS header would begin with 0xFF, so this also shows that the payload is carried without
    // one.
    EXPECT_EQ(payload[0], 0x00);
    ASSERT_EQ(rx.Receive(packet), 0);
  }
  // Equal counts show that the buffer merged or dropped nothing before draining starts.
  ASSERT_EQ(rx.buffer.NumPacketsInBuffer(), raw.size());

  FFmpegAACDecoder received;
  Pcm through_path;
  bool opened = false;
  Drain(rx, [&](Packet& record) {
    AudioFrame& f = record.frame;
    EXPECT_EQ(f.codec_format, kAudioCodecAac);
    EXPECT_EQ(f.sample_rate, 48000);
    EXPECT_EQ(f.frame_size_ms, 20);
    EXPECT_EQ(record.decode_mode, kAudioDecodeModeNormal);
    // Set by hand here and on the direct path, so that both decoders are initialised from matching
    // frames.
    f.has_ulvo_header = true;
    // Initialisation needs a real frame, so it waits for the first record. If it fails, the next
    // record tries again.
    if (!opened) opened = received.Init(f);
    const Pcm pcm = DecodeOne(received, f, record.decode_mode);
    through_path.insert(through_path.end(), pcm.begin(), pcm.end());
  });
  ASSERT_TRUE(opened);

  // AAC decoding carries state from frame to frame, so the reference needs its own decoder, fed
  // the same packets in the same order.
  FFmpegAACDecoder direct;
  View first(raw[0], 48000, 1);
  first.codec_format = kAudioCodecAac;
  first.has_ulvo_header = true;
  ASSERT_TRUE(direct.Init(first));
  Pcm expected;
  for (const Bytes& p : raw) {
    const Pcm pcm = DecodeOne(direct, View(p, 48000, 1), kAudioDecodeModeNormal);
    expected.insert(expected.end(), pcm.begin(), pcm.end());
  }
  // Each mono 16-bit sample takes two bytes, so 12288 samples need at least 24576 bytes of PCM.
  EXPECT_GE(through_path.size(), sine.size() * 2);
  EXPECT_EQ(through_path, expected);
}

TEST(AudioReceivePathTest, OpusLossRebuiltByFecDecodesAsSent) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  std::vector<Bytes> media;
  // The numbers start at 65530 and wrap to 0 at i = 6. The second group therefore holds 65534,
  // 65535, 0 and 1, and the rebuild has to work across the wrap.
  for (int i = 0; i < 12; ++i) media.push_back(tx->Next(static_cast<uint16_t>(65530 + i)));
  // One FEC packet for every four media packets.
  ASSERT_EQ(tx->fec_packets.size(), 3u);

  Receiver rx;
  // This packet has sequence number 65535, the last one before the wrap.
  const int lost = 5;  // second group
  for (int i = 0; i < 12; ++i) {
    if (i != lost) {
      ASSERT_EQ(rx.Receive(media[i]), 0);
    }
    // Each FEC packet is delivered right after the last media packet of its group, at i = 3, 7 and
    // 11.
    if (i % 4 == 3) {
      ASSERT_EQ(rx.Receive(tx->fec_packets[static_cast<size_t>(i / 4)]), 0);
    }
  }
  // Just the lost packet may be reported as recovered; the two complete groups must add nothing.
  // The buffer then holds 11 received packets and 1 rebuilt one.
  ASSERT_EQ(rx.recovered.size(), 1u);
  ASSERT_EQ(rx.buffer.NumPacketsInBuffer(), 12u);

  OpusDecoder received;
  std::vector<Pcm> through_path;
  Drain(rx, [&](Packet& record) {
    EXPECT_EQ(record.frame.codec_format, kAudioCodecOpus);
    through_path.push_back(DecodeOne(received, record.frame, record.decode_mode));
  });

  OpusDecoder direct;
  // Must hold before the loop, which indexes both vectors with i.
  ASSERT_EQ(through_path.size(), media.size());
  // One decoder runs through the sent packets in order, because Opus output depends on earlier
  // frames. Matching at every index therefore also shows that the buffer gave the packets back in
  // sending order across the wrap.
  for (size_t i = 0; i < media.size(); ++i) {
    UlvoAudioHeaderReader r;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(media[i].data(), static_cast<int32_t>(media[i].size()), &r), 0);
    const uint8_t* payload = nullptr;
    int32_t len = 0;
    ASSERT_EQ(r.NextPayload(&payload, &len), 0);
    const Bytes opus(payload, payload + len);
    EXPECT_EQ(through_path[i], DecodeOne(direct, View(opus, 48000, 1), kAudioDecodeModeNormal)) << i;
  }
}

// 48 kHz stereo music in 40 ms packets at 128 kbit/s. With a constant rate
// (this system's own stereo settings) libopus sends two padded 20 ms CELT
// frames (first bytes 0xFF 0x42); with a variable rate, as a peer may send,
// mostly two equal frames, whose first byte is 0xFD.
std::vector<Bytes> StereoMusic40Ms(int packets, bool variable_rate) {
  // 40 ms at 48 kHz is 1920 samples per channel.
  const int32_t n = 1920 * packets;
  auto a = test::SineS16(48000, 2, 220.0, 5000, n);
  auto b = test::SineS16(48000, 2, 277.2, 4000, n);
  auto c = test::SineS16(48000, 2, 329.6, 3000, n);
  auto noise = test::NoiseS16(7, 2, 600, n);
  std::vector<int16_t> music(a.size());
  for (size_t i = 0; i < music.size(); ++i) {
    // Samples are interleaved with the right channel at odd indexes. Halving one tone there makes
    // the channels differ, so the signal is truly stereo.
    const int right = (i % 2) ? c[i] / 2 : c[i];
    music[i] = static_cast<int16_t>(a[i] + b[i] / 2 + right + noise[i]);
  }
  OpusEncoderSW encoder;
  AudioEncParams params;
  params.sample_rate = 48000;
  params.channels = 2;
  params.bitrate = 128000;
  params.frame_len = 40;
  std::vector<Bytes> out;
  // A failure here or below gives an empty or short vector, which the caller detects by counting
  // packets.
  if (encoder.Open(params) != 0) return out;
  int error = 0;
  ::OpusEncoder* peer = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  if (peer == nullptr) return out;
  // The rate mode is left alone because libopus encoders use a variable rate by default.
  opus_encoder_ctl(peer, OPUS_SET_BITRATE(128000));
  opus_encoder_ctl(peer, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecOpus, 48000, 2, 16, 40);
  for (int p = 0; p < packets; ++p) {
    // A packet covers 3840 interleaved samples, 1920 for each of two channels, or 7680 bytes.
    int16_t* pcm = music.data() + p * 3840;
    AudioFrame encoded;
    uint8_t peer_bytes[1500];
    if (variable_rate) {
      const int len = opus_encode(peer, pcm, 1920, peer_bytes, sizeof(peer_bytes));
      // Leaving by break rather than return still reaches the call that destroys the peer encoder.
      if (len < 1) break;
      encoded.SetBuffer(peer_bytes, len, false);
    } else {
      AudioFrame in;
      in.SetBuffer(reinterpret_cast<uint8_t*>(pcm), 3840 * 2, false);
      in.samples_per_channel = 1920;
      if (encoder.EncodeOneFrame(in, encoded) != 0) break;
    }
    encoded.samples_per_channel = 1920;
    encoded.seq_number = static_cast<uint16_t>(p);
    AudioFrame packed;
    if (packager.PackEncodedFrame(encoded, packed) != 0) break;
    // The packet is copied out here because the frames and peer_bytes last for one pass of the
    // loop.
    out.emplace_back(packed.buffer, packed.buffer + packed.data_size);
  }
  opus_encoder_destroy(peer);
  return out;
}

// Returns a copy of the first payload in a packet, or an empty vector if the header or payload
// cannot be read.
Bytes OpusPayload(const Bytes& packet) {
  UlvoAudioHeaderReader r;
  const uint8_t* payload = nullptr;
  int32_t len = 0;
  if (UlvoAudioHeaderReader::Parse(packet.data(), static_cast<int32_t>(packet.size()), &r) != 0 ||
      r.NextPayload(&payload, &len) != 0)
    return {};
  return Bytes(payload, payload + len);
}

TEST(AudioReceivePathTest, PlainStereoOpusIsNeverTakenForRedundancy) {
  for (bool variable_rate : {false, true}) {
    SCOPED_TRACE(variable_rate ? "variable rate" : "constant rate");
    const auto packets = StereoMusic40Ms(50, variable_rate);
    ASSERT_EQ(packets.size(), 50u);
    int starting_fd = 0;
    int loose_matches = 0;
    Receiver rx;
    for (size_t i = 0; i < packets.size(); ++i) {
      const Bytes payload = OpusPayload(packets[i]);
      // The checks below index the first bytes, so a short payload must end the test here.
      ASSERT_GE(payload.size(), 4u);
      // CELT fullband 20 ms frames, stereo, two of them.
      EXPECT_EQ(payload[0] & 0xFC, 0xFC) << i;
      EXPECT_EQ(opus_packet_get_nb_frames(payload.data(), static_cast<int32_t>(payload.size())), 2) << i;
      if (!variable_rate) {
        // 0xFF is configuration 31, stereo, with the frame count in the next byte. In that byte,
        // 0x42 means padding (0x40) plus two frames of equal size.
        EXPECT_EQ(payload[0], 0xFF) << i;
        EXPECT_EQ(payload[1], 0x42) << i;  // two frames, padded to the constant size
      }
      // The first byte of an Opus packet packs configuration, stereo flag and frame layout: 31 * 8
      // + 4 + 1 is 0xFD for two equal stereo frames. An ordinary packet can thus look like the
      // start of a redundant one.
      if (payload[0] == kOpusRedundancyMarker) ++starting_fd;
      if (OpusRedundancyLayoutFits(payload.data(), static_cast<int32_t>(payload.size()))) ++loose_matches;
      View frame(packets[i], 48000, 2);
      // Starting at -1 shows that the check really writes 0 when it finds no redundancy.
      int32_t level = -1;
      EXPECT_FALSE(rx.parser.CheckInbandFec(frame, &level)) << i;
      EXPECT_EQ(level, 0);
      // The loss comes after the checks, so all 50 packets are examined although fewer reach the
      // buffer.
      if (i % 6 == 2) continue;  // lost
      ASSERT_EQ(rx.Receive(packets[i]), 0);
    }
    // Guards the test itself: without enough look-alike packets, the checks above would pass
    // without proving anything.
    if (variable_rate) {
      EXPECT_GT(starting_fd, 25);
      // The layout test alone would have taken many of them for redundancy.
      EXPECT_GT(loose_matches, 10);
    }

    // Every packet that arrived decodes to 40 ms; a decode told to use a
    // redundant copy (the old misreading) falls back to the whole packet.
    OpusDecoder as_plain, as_redundant;
    size_t decoded = 0;
    // Each decoder sees every surviving packet once, so their histories stay in step and equal PCM
    // is a fair demand. The expected size is 1920 samples times 2 channels times 2 bytes, or 7680.
    Drain(rx, [&](Packet& record) {
      EXPECT_EQ(record.decode_mode, kAudioDecodeModeNormal);
      const Pcm plain = DecodeOne(as_plain, record.frame, record.decode_mode);
      EXPECT_EQ(plain.size(), 1920u * 2 * 2);
      EXPECT_EQ(DecodeOne(as_redundant, record.frame, kAudioDecodeModeCopyOneBefore), plain);
      ++decoded;
    });
    EXPECT_EQ(decoded, 50u - 8u);  // 2, 8, ..., 44 lost
  }
}

TEST(AudioReceivePathTest, RedundantPayloadIsRecognisedAndItsCopiesDecode) {
  auto tx = OpusSender::Create(4, 0);
  ASSERT_NE(tx, nullptr);
  const Bytes two_before = OpusPayload(tx->Next(1));
  const Bytes one_before = OpusPayload(tx->Next(2));
  Bytes primary = OpusPayload(tx->Next(3));
  // Each copy's size must fit in a one-byte length field, and the older copy must not be empty
  // because length 0 stands for its absence.
  ASSERT_TRUE(!two_before.empty() && two_before.size() < 256 && one_before.size() < 256);
  // Lays out the marker, the length and bytes of the copy from two frames back, the length and
  // bytes of the copy from one frame back, then the primary frame without a length, which runs to
  // the end.
  auto build = [&](bool with_two) {
    Bytes p = {kOpusRedundancyMarker, static_cast<uint8_t>(with_two ? two_before.size() : 0)};
    if (with_two) p.insert(p.end(), two_before.begin(), two_before.end());
    p.push_back(static_cast<uint8_t>(one_before.size()));
    p.insert(p.end(), one_before.begin(), one_before.end());
    p.insert(p.end(), primary.begin(), primary.end());
    // Keep the whole from also reading as an ordinary two-frame packet.
    if ((p.size() - 1) % 2 == 0) {
      // Two equal frames after one leading byte give an odd total, so 201 bytes would fit that
      // form and one more would not. The primary is captured by reference and keeps the extra byte
      // for the next build, where the whole size is tested again.
      primary.push_back(0);
      p.push_back(0);
    }
    return p;
  };
  UlvoAudioHeaderDesc d;
  d.flags = 0xBF;
  d.channels = 1;
  d.rate_code = kUlvoRate48000;
  d.codec = kUlvoCodecOpus;
  d.frame_code = 1;
  d.seq = 3;
  ZoCUlvoParser parser(nullptr);
  for (bool with_two : {true, false}) {
    const Bytes payload = build(with_two);
    // The writer gets spare room, and the vector is cut to the length reported by Finish so that
    // the view ends with the packet.
    Bytes packet(2080);
    UlvoAudioHeaderWriter w;
    ASSERT_EQ(w.Begin(d, packet.data(), 2080), 0);
    ASSERT_EQ(w.AppendPayload(payload.data(), static_cast<int32_t>(payload.size())), 0);
    int32_t len = 0;
    ASSERT_EQ(w.Finish(&len), 0);
    packet.resize(static_cast<size_t>(len));
    int32_t level = 0;
    EXPECT_TRUE(parser.CheckInbandFec(View(packet, 48000, 1), &level));
    // The level tells how far back the copies reach: 200 with both copies, 100 with just the
    // previous frame.
    EXPECT_EQ(level, with_two ? 200 : 100);

    // Mode 2 decodes the copy of the frame before, like that frame alone.
    OpusDecoder copy_decoder, reference;
    // Both decoders are new in each round, so neither has history that could make the outputs
    // differ. The decoder gets the bare payload here, whereas the parser above got the whole
    // packet.
    EXPECT_EQ(DecodeOne(copy_decoder, View(payload, 48000, 1), kAudioDecodeModeCopyOneBefore),
              DecodeOne(reference, View(one_before, 48000, 1), kAudioDecodeModeNormal));
  }
}

}  // namespace
}  // namespace zomirel::audio
