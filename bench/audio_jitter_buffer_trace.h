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
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/NetworkTraceReplayer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/ReceivedFrame.h"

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

using test::ReceivedFrame;

// The network models of the behaviour tables; the 300 ms freeze comes at
// 30 s in the model named so.
inline std::vector<test::TraceModel> TraceModels() {
  using test::TraceModel;
  return {
      TraceModel{.name = "quiet (5 ms jitter)", .jitter_sigma_ms = 5},
      TraceModel{.name = "gaussian 20 ms", .jitter_sigma_ms = 20},
      TraceModel{.name = "pareto spikes",
                 .jitter_sigma_ms = 5,
                 .spike_probability = 0.02,
                 .spike_scale_ms = 40,
                 .spike_cap_ms = 500},
      TraceModel{.name = "bernoulli 5 %", .jitter_sigma_ms = 10, .bernoulli_loss = 0.05},
      TraceModel{.name = "gilbert-elliott",
                 .jitter_sigma_ms = 10,
                 .ge_to_bad = 0.02,
                 .ge_to_good = 0.25,
                 .ge_loss_bad = 0.6},
      TraceModel{.name = "dup + reorder", .jitter_sigma_ms = 10, .duplicate = 0.05, .reorder = 0.05},
      TraceModel{.name = "drift +100 ppm", .jitter_sigma_ms = 10, .drift_ppm = 100},
      TraceModel{.name = "drift -100 ppm", .jitter_sigma_ms = 10, .drift_ppm = -100},
      TraceModel{.name = "300 ms spike", .jitter_sigma_ms = 5, .freezes = {{30000, 300}}},
  };
}

}  // namespace zomirel::bench
