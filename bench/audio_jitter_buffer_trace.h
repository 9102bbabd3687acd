// Shared by the jitter-buffer benchmarks: a minute of 48 kHz stereo Opus
// from the packager and the 4+1 audio FEC encoder, and the network models
// the benchmarks replay it through.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/NetworkTraceReplayer.h"

namespace zomirel::bench {

using Bytes = std::vector<uint8_t>;

struct TracePacket {
  Bytes bytes;
  double sent_ms = 0;  // sender clock
  uint16_t seq = 0;
  bool fec = false;
};

// Speech-like test audio: a tone whose level moves, with pauses.
class OpusTraceStream : public audio::AudioFECEncoderCallback {
 public:
  static constexpr uint16_t kFirstSeq = 1000;

  // `frames` media packets of 20 ms; FEC packets follow the media packet
  // that completed their group.
  static std::vector<TracePacket> Make(int frames, std::vector<Bytes>* raw_opus = nullptr) {
    auto s = std::make_shared<OpusTraceStream>();
    audio::AudioEncParams params;
    params.sample_rate = 48000;
    params.channels = 2;
    params.bitrate = 64000;
    params.frame_len = 20;
    if (s->encoder_.Open(params) != 0) return {};
    s->packager_.SetParams(kAudioCodecOpus, 48000, 2, 16, 20);
    s->fec_.SetCallback(s);
    s->fec_.SetRatio(4, 1);
    std::vector<int16_t> pcm(1920);
    double phase = 0;
    for (int i = 0; i < frames; ++i) {
      // 2 s talk spurts with 0.6 s pauses, the level moving within a spurt.
      const int in_cycle = i % 130;
      const double level = in_cycle < 100 ? 6000.0 * (0.6 + 0.4 * std::sin(i * 0.15)) : 0.0;
      for (int n = 0; n < 960; ++n) {
        phase += 2 * 3.141592653589793 * (220.0 + 40.0 * std::sin(i * 0.05)) / 48000.0;
        const auto v = static_cast<int16_t>(level * std::sin(phase) + level * 0.3 * std::sin(3 * phase));
        pcm[2 * n] = v;
        pcm[2 * n + 1] = v;
      }
      AudioFrame in;
      in.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 3840, false);
      in.samples_per_channel = 960;
      in.seq_number = static_cast<uint16_t>(kFirstSeq + i);
      AudioFrame encoded;
      if (s->encoder_.EncodeOneFrame(in, encoded) != 0) return {};
      if (raw_opus != nullptr) raw_opus->emplace_back(encoded.buffer, encoded.buffer + encoded.data_size);
      encoded.energy = static_cast<uint16_t>(level);
      AudioFrame packed;
      if (s->packager_.PackEncodedFrame(encoded, packed) != 0) return {};
      s->out_.push_back({Bytes(packed.buffer, packed.buffer + packed.data_size), 20.0 * i,
                         static_cast<uint16_t>(kFirstSeq + i), false});
      s->now_ms_ = 20.0 * i;
      s->fec_.EncodeOneFrame(packed);
    }
    return std::move(s->out_);
  }

  void OnFECPacket(AudioFrame& frame) override {
    AudioFrame packed;
    if (packager_.PackFECFrame(frame, packed) == 0) {
      out_.push_back({Bytes(packed.buffer, packed.buffer + packed.data_size), now_ms_, 0, true});
    }
  }

 private:
  audio::OpusEncoderSW encoder_;
  audio::AudioUlvoPackager packager_;
  audio::AudioFECEncoder fec_;
  std::vector<TracePacket> out_;
  double now_ms_ = 0;
};

// A received packet as the receive path hands it to a jitter buffer.
inline std::unique_ptr<AudioFrame> ReceivedFrame(const Bytes& packet, uint32_t timestamp_ms) {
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
  if (frame->frame_type == 0) frame->frame_type = kAudioFrameMedia;
  frame->timestamp_ms = timestamp_ms;
  return frame;
}

// The network models of the behaviour tables; the 300 ms freeze comes at
// 30 s in the model named so.
inline std::vector<testing::TraceModel> TraceModels() {
  using testing::TraceModel;
  std::vector<TraceModel> models;
  TraceModel m;
  m.name = "quiet (5 ms jitter)";
  m.jitter_sigma_ms = 5;
  models.push_back(m);
  m = TraceModel();
  m.name = "gaussian 20 ms";
  m.jitter_sigma_ms = 20;
  models.push_back(m);
  m = TraceModel();
  m.name = "pareto spikes";
  m.jitter_sigma_ms = 5;
  m.spike_probability = 0.02;
  m.spike_scale_ms = 40;
  m.spike_cap_ms = 500;
  models.push_back(m);
  m = TraceModel();
  m.name = "bernoulli 5 %";
  m.jitter_sigma_ms = 10;
  m.bernoulli_loss = 0.05;
  models.push_back(m);
  m = TraceModel();
  m.name = "gilbert-elliott";
  m.jitter_sigma_ms = 10;
  m.ge_to_bad = 0.02;
  m.ge_to_good = 0.25;
  m.ge_loss_bad = 0.6;
  models.push_back(m);
  m = TraceModel();
  m.name = "dup + reorder";
  m.jitter_sigma_ms = 10;
  m.duplicate = 0.05;
  m.reorder = 0.05;
  models.push_back(m);
  m = TraceModel();
  m.name = "drift +100 ppm";
  m.jitter_sigma_ms = 10;
  m.drift_ppm = 100;
  models.push_back(m);
  m.name = "drift -100 ppm";
  m.drift_ppm = -100;
  models.push_back(m);
  m = TraceModel();
  m.name = "300 ms spike";
  m.jitter_sigma_ms = 5;
  m.freezes.push_back({30000, 300});
  models.push_back(m);
  return models;
}

}  // namespace zomirel::bench
