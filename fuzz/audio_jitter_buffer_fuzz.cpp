// A remote user's audio packets through a seeded network into a real-time
// or a live jitter buffer, pulled by a virtual playout clock: the trace replayer
// decides loss, delay, duplication and order, the input decides the packets.
// Every pull delivers nothing or exactly what was asked for, and nothing
// leaks or reads outside a packet.
//
// Input: 8 bytes of seed, a network-model byte, a pull-pattern byte, a
// stream byte (bit 0: packets without the packet header; bits 1-3 their
// rate, bits 4-5 their channels, bit 6 AAC, bit 7 the live buffer), then
// packets, each a kind byte
// (frame type, packet type 1 in bit 3) and a 16-bit little-endian length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/LiveAudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/NetworkTraceReplayer.h"
#include "basic/utils/zog_logger.h"

using namespace zomirel;

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}

struct FuzzPacket {
  std::vector<uint8_t> bytes;
  uint8_t kind = 0;
};

test::TraceModel ModelOf(uint8_t m) {
  test::TraceModel model;
  model.jitter_sigma_ms = (m & 3) * 10.0;
  model.bernoulli_loss = ((m >> 2) & 3) * 0.05;
  if (m & 0x10) {
    model.ge_to_bad = 0.05;
    model.ge_to_good = 0.3;
    model.ge_loss_bad = 0.7;
  }
  if (m & 0x20) model.duplicate = 0.1;
  if (m & 0x40) {
    model.reorder = 0.1;
    model.spike_probability = 0.05;
  }
  if (m & 0x80) model.drift_ppm = (m & 1) ? 100 : -100;
  return model;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  // The header reader prints its refusals; the fuzzer needs none of them.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = seed << 8 | data[i];
  const uint8_t model_byte = data[8];
  const uint8_t pull_byte = data[9];
  const uint8_t stream = data[10];
  std::vector<FuzzPacket> packets;
  size_t pos = 11;
  while (pos + 3 <= size && packets.size() < 96) {
    FuzzPacket p;
    p.kind = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1] | size_t{data[pos + 2]} << 8, size - pos - 3);
    pos += 3;
    p.bytes.assign(data + pos, data + pos + std::min<size_t>(len, 1500));
    pos += len;
    packets.push_back(std::move(p));
  }
  if (packets.empty()) return 0;

  static const int32_t kRates[8] = {8000, 16000, 24000, 32000, 44100, 48000, 22050, 96000};
  const bool header = (stream & 1) == 0;
  test::NetworkTraceReplayer replayer(ModelOf(model_byte), seed);
  const auto plan = replayer.Plan(packets.size(), 20);
  std::vector<int32_t> pattern;
  for (int i = 0; i < 3; ++i) pattern.push_back(10 + 5 * ((pull_byte >> (2 * i)) % 3));

  audio::StreamSelector selector;
  const bool live = (stream & 0x80) != 0;
  std::unique_ptr<AudioJitterBuffer> buffer;
  if (live) {
    buffer = std::make_unique<LiveAudioJitterBuffer>();
  } else {
    buffer = std::make_unique<RTCAudioJitterBuffer>(false, &selector);
  }
  AudioJitterBuffer& jb = *buffer;
  jb.SetUserId("fuzz");
  int deliveries = 0;
  test::NetworkTraceReplayer::Replay(
      plan, pattern, static_cast<int64_t>(packets.size()) * 20 + 300,
      [&](const test::TraceArrival& a) {
        const FuzzPacket& p = packets[a.index];
        // An exact-size owned copy, so the sanitizer sees any read past it.
        auto frame = std::make_unique<AudioFrame>(static_cast<int32_t>(p.bytes.empty() ? 1 : p.bytes.size()));
        if (!p.bytes.empty()) frame->AppendData(p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
        frame->has_ulvo_header = header;
        frame->frame_type = 1 + (p.kind & 3);
        frame->packet_type = (p.kind >> 3) & 1;
        frame->timestamp_ms = static_cast<uint32_t>(a.index * 20);
        if (!header) {
          frame->codec_format = (stream & 0x40) ? kAudioCodecAac : kAudioCodecOpus;
          frame->sample_rate = kRates[(stream >> 1) & 7];
          frame->channels = (stream >> 4) & 3;
          frame->frame_size_ms = 20;
        }
        const int32_t size_in = frame->data_size;
        const int32_t taken = jb.InputPacket(std::move(frame));
        Check(taken >= 0 && taken <= size_in);
        if (++deliveries % 16 == 0) jb.SetRTT(40 + deliveries);
      },
      [&](int64_t, int32_t ms) {
        AudioFrame out;
        out.frame_size_ms = ms;
        const int32_t got = jb.GetAudioFrame(out, nullptr);
        if (got != 0) {
          Check(out.channels == 1 || out.channels == 2);
          const int32_t asked = ms * out.sample_rate / 1000 * out.channels * 2;
          if (live) {
            // The live buffer hands out what its output track holds, in whole
            // sample frames.
            Check(got > 0 && got <= asked && got % (out.channels * 2) == 0);
          } else {
            Check(got == asked);
          }
        }
      });
  uint32_t decoded = 0, inserted = 0, buffered = 0, target = 0;
  jb.GetJitterInfo(&decoded, &inserted, &buffered, &target);
  return 0;
}
