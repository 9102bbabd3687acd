// Test helpers: a sending side made of the real Opus encoder, packager and
// audio FEC encoder, and a receiving side that feeds packets through the
// receive parser into a packet buffer the way the jitter buffer does.
#pragma once

#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio::testing_ulvo {

using Bytes = std::vector<uint8_t>;

// Opus 48 kHz mono 20 ms; every group of `media` packets gets `fec` FEC packets.
class OpusSender : public AudioFECEncoderCallback {
 public:
  static std::shared_ptr<OpusSender> Create(int32_t media, int32_t fec) {
    auto sender = std::make_shared<OpusSender>();
    AudioEncParams params;
    params.sample_rate = 48000;
    params.channels = 1;
    params.bitrate = 32000;
    params.frame_len = 20;
    if (sender->encoder.Open(params) != 0) return nullptr;
    sender->packager.SetParams(kAudioCodecOpus, 48000, 1, 16, 20);
    sender->fec.SetCallback(sender);
    if (sender->fec.SetRatio(media, fec) != 0) return nullptr;
    sender->signal = test::SineS16(48000, 1, 440.0, 8000, 48000 * 4);
    return sender;
  }

  // Encodes the next 20 ms as media packet `seq`; FEC packets it completes
  // land in fec_packets.
  Bytes Next(uint16_t seq) {
    const size_t offset = (static_cast<size_t>(count_++) * 960) % (signal.size() - 960);
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(signal.data() + offset), 1920, false);
    in.samples_per_channel = 960;
    in.seq_number = seq;
    AudioFrame encoded;
    if (encoder.EncodeOneFrame(in, encoded) != 0) return {};
    AudioFrame packed;
    if (packager.PackEncodedFrame(encoded, packed) != 0) return {};
    Bytes packet(packed.buffer, packed.buffer + packed.data_size);
    fec.EncodeOneFrame(packed);
    return packet;
  }

  void OnFECPacket(AudioFrame& frame) override {
    AudioFrame packed;
    if (packager.PackFECFrame(frame, packed) == 0) fec_packets.emplace_back(packed.buffer, packed.buffer + packed.data_size);
  }

  OpusEncoderSW encoder;
  AudioUlvoPackager packager;
  AudioFECEncoder fec;
  std::vector<int16_t> signal;
  std::vector<Bytes> fec_packets;

 private:
  int count_ = 0;
};

// The input side of a real-time jitter buffer: parse, store, recover.
class Receiver {
 public:
  Receiver() : buffer(60000, &timer), parser(&buffer) {}

  // Returns what ParsePacket returned.
  int32_t Receive(const Bytes& packet, uint32_t timestamp_ms = 0) {
    AudioFrame frame(static_cast<int32_t>(packet.size()));
    frame.AppendData(packet.data(), static_cast<int32_t>(packet.size()));
    frame.timestamp_ms = timestamp_ms;
    const int32_t result = parser.ParsePacket(&frame);
    if (result == 0 && frame.frame_type != kAudioFrameFec && frame.frame_type != kAudioFrameEos) Store(frame);
    parser.TryRecoverPackets(&frame);
    for (auto& rebuilt : parser.GetRecoveredPackets()) {
      Store(*rebuilt);
      recovered.push_back(Bytes(rebuilt->buffer, rebuilt->buffer + rebuilt->data_size));
      recovered_info.emplace_back(std::make_unique<AudioFrame>());
      recovered_info.back()->CopyInfoFrom(*rebuilt);
    }
    parser.ClearRecoveredPackets();
    return result;
  }

  void Store(const AudioFrame& frame) {
    auto record = Packet::FromFrame(frame);
    record->priority = kPacketPriorityMedia;
    buffer.InsertPacket(std::move(record));
  }

  TickTimer timer;
  PacketBuffer buffer;
  ZoCUlvoParser parser;
  std::vector<Bytes> recovered;
  std::vector<std::unique_ptr<AudioFrame>> recovered_info;
};

}  // namespace zomirel::audio::testing_ulvo
