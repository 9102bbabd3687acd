// The volume controller and the mixing helper on one 10 ms block of 48 kHz
// stereo, each beside the plainest code doing the same job: a copy for
// unity volume, a float multiply with clamping for scaling, a clamped add
// for mixing. Above 100 percent the limiter is set against the plain scaling
// loop, so its ratio is the price of limiting instead of clipping.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"
#include "basic/utils/zog_logger.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::AudioFrame;
using zomirel::audio::AudioVolumeController;

// Times volume scaling and mixing on one short stereo block, each beside a simple loop or copy.
// main calls Volume once per volume setting and then compares the two mixers directly. Both sides
// of a comparison begin an operation by copying the same Music block into a work buffer and end it
// by writing one sample to g_sink, so that overhead is common to both.
constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
// 480 samples for each of 2 channels make 960 values, or 1920 bytes.
constexpr size_t kSamples = kRate / 100 * kChannels;

std::vector<int16_t> Music() {
  std::vector<int16_t> out(kSamples);
  for (size_t i = 0; i < kSamples / kChannels; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The two tones together stay within 23000, so the source does not clip. A gain of 1.2 gives
    // 27600 at most and stays in range, while 1.5 drives the peaks past 32767.
    const double v = 14000 * std::sin(2 * 3.14159265 * 220 * t) + 9000 * std::sin(2 * 3.14159265 * 1330 * t);
    out[i * 2] = static_cast<int16_t>(v);
    out[i * 2 + 1] = static_cast<int16_t>(-v);
  }
  return out;
}

void ScaleReference(const int16_t* in, int16_t* out, size_t n, float gain) {
  for (size_t i = 0; i < n; ++i) {
    // The clamp has to come before the cast, because converting a float outside the int16_t range
    // is undefined.
    out[i] = static_cast<int16_t>(std::clamp(static_cast<float>(in[i]) * gain, -32768.0f, 32767.0f));
  }
}

void MixReference(int16_t* d, const int16_t* s, size_t n) {
  // The operands are promoted to int, so 20000 + 20000 gives 40000 without wrapping and is then
  // cut to 32767.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<int16_t>(std::clamp(d[i] + s[i], -32768, 32767));
}

// A volatile write has to be carried out, which keeps the compiler from dropping the work behind
// it.
volatile int16_t g_sink;

zomirel::bench::Ratio Volume(const char* name, int32_t volume, float reference_gain, bool copy_reference) {
  const std::vector<int16_t> music = Music();
  std::vector<int16_t> work(kSamples), out(kSamples);
  AudioFrame frame;
  frame.SetBuffer(reinterpret_cast<uint8_t*>(work.data()), static_cast<int32_t>(kSamples * 2), false);
  frame.sample_rate = kRate;
  frame.channels = kChannels;
  frame.bits = 16;
  AudioVolumeController controller;
  controller.SetVolume(volume);
  return zomirel::bench::Compare(
      name, 9, 20000,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          // Process changes work in place, so the block is refilled first; otherwise volume 50
          // would halve the signal again on each operation until it was silent.
          std::memcpy(work.data(), music.data(), kSamples * 2);
          controller.Process(frame);
          g_sink = work[static_cast<size_t>(i) % kSamples];
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          std::memcpy(work.data(), music.data(), kSamples * 2);
          if (copy_reference) {
            std::memcpy(out.data(), work.data(), kSamples * 2);
          } else {
            ScaleReference(work.data(), out.data(), kSamples, reference_gain);
          }
          g_sink = out[static_cast<size_t>(i) % kSamples];
        }
      });
}

}  // namespace

int main() {
  zoclogger_SetLevel(kZoLogNone);
  std::printf("10 ms of 48 kHz stereo per operation; reference beside each\n");
  Volume("volume 100 vs memcpy", 100, 1.0f, true);
  Volume("volume 50 (Q16 gain) vs float scale loop", 50, 0.5f, false);
  Volume("volume 120 (gain+limiter) vs float scale loop", 120, 1.2f, false);
  Volume("volume 150 (gain+limiter) vs float scale loop", 150, 1.5f, false);

  const std::vector<int16_t> music = Music();
  std::vector<int16_t> a(kSamples), b(kSamples);
  zomirel::bench::Compare(
      "MixS16 vs clamped add loop", 9, 20000,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          std::memcpy(a.data(), music.data(), kSamples * 2);
          // The length here is in bytes, 1920, while MixReference below takes 960 samples. Mixing
          // the block with itself doubles it, so the loud peaks reach the clamp.
          zomirel::audio::MixS16(a.data(), music.data(), static_cast<int32_t>(kSamples * 2));
          g_sink = a[static_cast<size_t>(i) % kSamples];
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          std::memcpy(b.data(), music.data(), kSamples * 2);
          MixReference(b.data(), music.data(), kSamples);
          g_sink = b[static_cast<size_t>(i) % kSamples];
        }
      });
  return 0;
}
