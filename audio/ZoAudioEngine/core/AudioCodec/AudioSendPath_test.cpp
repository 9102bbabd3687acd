// The send path as the local stream drives it (encode, pack, protect, pack
// the FEC packets) against the receive side's pieces (header reader, RS
// check, decode group, decoder): a lost media packet comes back byte for
// byte and decodes to the same audio.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecDecodeGroup.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace audio_send_path_test {

using Bytes = std::vector<uint8_t>;

// Receives the packets the FEC encoder emits, frames each with the same packager that framed the
// media, and keeps them in order of arrival. packager must be set before the first packet is
// emitted.
struct Sender : AudioFECEncoderCallback {
  AudioUlvoPackager* packager = nullptr;
  std::vector<Bytes> fec_packets;
  void OnFECPacket(AudioFrame& frame) override {
    AudioFrame packed;
    ASSERT_EQ(packager->PackFECFrame(frame, packed), 0);
    // Copied out because packed only views the packager's own buffer, which the next pack call
    // overwrites.
    fec_packets.emplace_back(packed.buffer, packed.buffer + packed.data_size);
  }
};

// Takes the first payload out of a packed packet and decodes it with the rate and channels read
// from that packet's header. It checks with EXPECT because ASSERT cannot be used in a function
// that returns a value. An Opus decoder keeps state from packet to packet, so packets must be
// passed in stream order.
Bytes DecodeOpus(OpusDecoder& dec, const Bytes& packet) {
  UlvoAudioHeaderReader r;
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(packet.data(), static_cast<int32_t>(packet.size()), &r), 0);
  const uint8_t* payload;
  int32_t len;
  EXPECT_EQ(r.NextPayload(&payload, &len), 0);
  AudioFrame in;
  in.SetBuffer(const_cast<uint8_t*>(payload), len, false);
  in.sample_rate = UlvoRateCodeToHz(r.rate_code);
  in.channels = r.channels;
  AudioFrame out;
  EXPECT_TRUE(dec.DoDecode(in, out, kAudioDecodeModeNormal));
  return Bytes(out.buffer, out.buffer + out.data_size);
}

TEST(AudioSendPathTest, LostPacketIsRebuiltAndDecodesTheSame) {
  std::vector<int16_t> speech;
  std::string error;
  if (!test::SpeechS16("Rebuild the missing packet.", 48000, &speech, &error)) {
    speech = test::SineS16(48000, 1, 440.0, 8000, 48000);
  }
  AudioEncParams params;
  params.sample_rate = 48000;
  params.channels = 1;
  params.bitrate = 32000;
  params.frame_len = 20;
  params.inbandfec = true;
  OpusEncoderSW encoder;
  ASSERT_EQ(encoder.Open(params), 0);
  AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecOpus, 48000, 1, 16, 20);
  auto sender = std::make_shared<Sender>();
  sender->packager = &packager;
  AudioFECEncoder fec;
  fec.SetCallback(sender);
  // 4 * 25 / 100 is 1 in integer arithmetic: one FEC packet for four media packets, enough to
  // rebuild a single loss.
  ASSERT_EQ(fec.SetRatio(4, 4 * 25 / 100), 0);  // the stream's 25 %

  std::vector<Bytes> media;
  // The four packets get 65533, 65534, 65535 and 0.
  const uint16_t first_seq = 65533;  // the group runs over the wrap
  for (int f = 0; f < 4; ++f) {
    // 960 samples are 20 ms at 48 kHz. The first 4800 samples are skipped, so the last frame ends
    // at sample 8640 and the signal must be at least that long.
    std::vector<int16_t> pcm(speech.begin() + f * 960 + 4800, speech.begin() + (f + 1) * 960 + 4800);
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 1920, false);
    in.samples_per_channel = 960;
    in.seq_number = static_cast<uint16_t>(first_seq + f);
    AudioFrame encoded;
    ASSERT_EQ(encoder.EncodeOneFrame(in, encoded), 0);
    encoded.energy = 1000;
    AudioFrame packed;
    ASSERT_EQ(packager.PackEncodedFrame(encoded, packed), 0);
    media.emplace_back(packed.buffer, packed.buffer + packed.data_size);
    // The FEC encoder is given the whole packed packet, header included, which is why the rebuilt
    // packet can be parsed again below.
    ASSERT_EQ(fec.EncodeOneFrame(packed), 0);
  }
  ASSERT_EQ(sender->fec_packets.size(), 1u);

  // Receive side: packet 2 of the group is lost.
  const int lost = 2;
  UlvoAudioHeaderReader r;
  const Bytes& fec_packet = sender->fec_packets[0];
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(fec_packet.data(), static_cast<int32_t>(fec_packet.size()), &r), 0);
  ASSERT_TRUE(IsUlvoFecPacket(r));
  const uint8_t* rs;
  int32_t rs_len;
  ASSERT_EQ(r.NextPayload(&rs, &rs_len), 0);
  AudioFecHeader h;
  ASSERT_TRUE(CheckRSHeader(rs, rs_len, &h));
  EXPECT_EQ(h.base_seq, first_seq);
  AudioFecDecodeGroup group(h);
  ASSERT_TRUE(group.AddFecPacket(h, rs, rs_len));
  for (int i = 0; i < 4; ++i) {
    if (i == lost) continue;
    UlvoAudioHeaderReader m;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(media[i].data(), static_cast<int32_t>(media[i].size()), &m), 0);
    ASSERT_TRUE(group.AddMediaPacket(m.seq, media[i].data(), static_cast<int32_t>(media[i].size())));
  }
  ASSERT_TRUE(group.Recover());
  const uint8_t* rebuilt = group.Output(lost);
  ASSERT_NE(rebuilt, nullptr);
  // The rebuilt packet is taken as h.Len bytes whatever the lost one measured, so this must hold
  // before the next line reads media[lost].size() bytes from it.
  ASSERT_LE(media[lost].size(), h.Len);
  EXPECT_EQ(Bytes(rebuilt, rebuilt + media[lost].size()), media[lost]);
  // The zero padding after the packet's terminator does not disturb its header.
  Bytes padded(rebuilt, rebuilt + h.Len);
  UlvoAudioHeaderReader m;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(padded.data(), h.Len, &m), 0);
  EXPECT_EQ(m.seq, static_cast<uint16_t>(first_seq + lost));
  EXPECT_EQ(m.energy, 1000);

  // Decoding packets 0, 1 then the rebuilt 2 gives what the original 2 gives.
  OpusDecoder original, recovered;
  // Both decoders are primed with the same two packets, so that a difference in the last
  // comparison points to packet 2.
  for (int i = 0; i < lost; ++i) {
    DecodeOpus(original, media[i]);
    DecodeOpus(recovered, media[i]);
  }
  EXPECT_EQ(DecodeOpus(recovered, padded), DecodeOpus(original, media[lost]));
}

}  // namespace
}  // namespace zomirel::audio
