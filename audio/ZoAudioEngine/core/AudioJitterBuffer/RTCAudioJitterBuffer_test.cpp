// The real-time jitter buffer's receive side fed with packets from the real
// Opus encoder, packager and audio FEC encoder.
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/testing/UlvoStreamRig.h"

namespace zomirel {
namespace {
using audio::testing_ulvo::Bytes;
using audio::testing_ulvo::OpusSender;

// A received packet as the receive path hands it over: the whole packet in
// the buffer, the header's information filled in.
std::unique_ptr<AudioFrame> Received(const Bytes& packet, uint32_t timestamp_ms) {
  auto frame = std::make_unique<AudioFrame>(static_cast<int32_t>(packet.size()));
  frame->AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  TickTimer timer;
  PacketBuffer scratch(1000, &timer);
  audio::ZoCUlvoParser reader(&scratch);
  AudioFrame info(static_cast<int32_t>(packet.size()));
  info.AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  reader.ParsePacket(&info);
  frame->CopyInfoFrom(info);
  frame->data_size = static_cast<int32_t>(packet.size());
  frame->has_ulvo_header = true;
  // The parser marks only FEC and end-of-stream packets; the rest is media.
  if (frame->frame_type == 0) frame->frame_type = kAudioFrameMedia;
  frame->timestamp_ms = timestamp_ms;
  return frame;
}

TEST(RTCAudioJitterBufferTest, EmptyOrMissingFramesAreRefused) {
  RTCAudioJitterBuffer jb;
  EXPECT_EQ(jb.InputPacket(nullptr), 0);
  EXPECT_EQ(jb.InputPacket(std::make_unique<AudioFrame>()), 0);
  auto no_data = std::make_unique<AudioFrame>(64);
  EXPECT_EQ(jb.InputPacket(std::move(no_data)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 0u);
}

TEST(RTCAudioJitterBufferTest, OpusPacketsWithHeaderAreStoredWithNackAndFecRecovery) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  size_t fec_sent = 0;
  for (int i = 0; i < 8; ++i) {
    const Bytes media = tx->Next(static_cast<uint16_t>(100 + i));
    ASSERT_FALSE(media.empty());
    if (i != 5) {  // lost on the way, rebuilt from the group's FEC packet
      EXPECT_EQ(jb.InputPacket(Received(media, 1000 + 20 * i)), static_cast<int32_t>(media.size())) << i;
    }
    while (fec_sent < tx->fec_packets.size()) {
      jb.InputPacket(Received(tx->fec_packets[fec_sent++], 1000 + 20 * i));
    }
  }
  EXPECT_TRUE(jb.nack_enabled());
  EXPECT_EQ(jb.NumPacketsInBuffer(), 8u);
  EXPECT_EQ(jb.sample_rate(), 48000);
  EXPECT_EQ(jb.channels(), 1);
}

TEST(RTCAudioJitterBufferTest, PacketTypeOneIsRefusedAfterEveryCheck) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto frame = Received(tx->Next(1), 1000);
  frame->packet_type = 1;
  EXPECT_EQ(jb.InputPacket(std::move(frame)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 0u);
  const Bytes next = tx->Next(2);
  EXPECT_EQ(jb.InputPacket(Received(next, 1020)), static_cast<int32_t>(next.size()));
}

TEST(RTCAudioJitterBufferTest, HeaderlessStreamsAreCheckedAndNumberedLocally) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  // The raw Opus payload without the packet header.
  AudioFrame in;
  in.SetBuffer(reinterpret_cast<uint8_t*>(tx->signal.data()), 1920, false);
  in.samples_per_channel = 960;
  struct Case {
    int32_t rate;
    int32_t channels;
    bool accepted;
  };
  const Case cases[] = {{48000, 3, false}, {44100, 2, false}, {48000, 0 + 1, true}};
  for (const Case& c : cases) {
    RTCAudioJitterBuffer jb;
    int32_t accepted = 0;
    for (int i = 0; i < 3; ++i) {
      AudioFrame encoded;
      ASSERT_EQ(tx->encoder.EncodeOneFrame(in, encoded), 0);
      auto frame = std::make_unique<AudioFrame>(encoded.data_size);
      frame->AppendData(encoded.buffer, encoded.data_size);
      frame->codec_format = kAudioCodecOpus;
      frame->sample_rate = c.rate;
      frame->channels = c.channels;
      frame->frame_size_ms = 20;
      frame->frame_type = kAudioFrameMedia;
      frame->seq_number = static_cast<uint16_t>(7000 - i);  // ignored: numbered locally
      if (jb.InputPacket(std::move(frame)) > 0) ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted ? 3 : 0) << c.rate << "/" << c.channels;
    EXPECT_EQ(jb.NumPacketsInBuffer(), c.accepted ? 3u : 0u);
    EXPECT_FALSE(jb.nack_enabled());
  }
}

}  // namespace
}  // namespace zomirel
