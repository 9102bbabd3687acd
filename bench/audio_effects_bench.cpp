// Every voice effect on 10 ms of 48 kHz stereo (960 samples) per operation,
// in nanoseconds per sample, beside a reference on the same buffer: a copy
// of it (the least any effect can cost), or SoundTouch called directly for
// the speed and pitch effector, which wraps it. Real time allows
// 1e9 / 96000 = 10417 ns per sample; the last column is the share of it
// used. Rounds alternate ours and the reference; min, median and max are
// over rounds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <SoundTouch.h>

#include "audio/ZoAudioEngine/core/AudioEffect/AudioReverbEffector.h"
#include "audio/ZoAudioEngine/core/AudioEffect/AudioSpeedPitchEffector.h"
#include "audio/ZoAudioEngine/core/AudioEffect/libKaraoke.h"
#include "basic/utils/zog_logger.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::AudioFrame;
using zomirel::bench::Median;
using zomirel::bench::NanosPerOp;
using zomirel::bench::Smoke;
using zomirel::bench::SmokeOr;

// Times voice effects and prints one row for each, beside a reference. One synthetic voice buffer
// made in main feeds them all; Report warms up both callables, times them in turn and prints the
// figures. Effects behind the AudioEffector interface go through Effector, which refills a frame
// before each call, while the karaoke stages are driven directly through create, set up, process
// and free calls. The copy reference and the timed lambdas hold their buffers by reference, so
// those buffers must outlive the Report call that uses them.
constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr size_t kSamples = kRate / 100 * kChannels;
constexpr double kRealTimeNsPerSample = 1e9 / (kRate * kChannels);

// A store to a volatile is observable behaviour, so the compiler cannot discard the processing
// that produced the stored sample.
volatile int16_t g_sink;
volatile float g_fsink;

// Sums three sines whose amplitudes add up to 16000, so the casts to int16_t cannot overflow. The
// right channel is 0.8 of the left, which keeps the two channels different. Ten milliseconds hold
// 1.8 periods of the 180 Hz tone, so replaying the buffer makes a step at each join.
std::vector<int16_t> Voice() {
  std::vector<int16_t> out(kSamples);
  for (size_t i = 0; i < kSamples / kChannels; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double v = 9000 * std::sin(2 * M_PI * 180 * t) + 5000 * std::sin(2 * M_PI * 1230 * t) +
                     2000 * std::sin(2 * M_PI * 3400 * t);
    out[i * 2] = static_cast<int16_t>(v);
    out[i * 2 + 1] = static_cast<int16_t>(0.8 * v);
  }
  return out;
}

// Both callables take an operation count and run that many 10 ms blocks; dividing by kSamples
// turns time per block into time per sample. The unmeasured first calls (41 blocks in a full run)
// let caches and effect state warm up. State carries over between rounds, since the same callables
// are used throughout.
void Report(const char* name, const std::function<void(int64_t)>& ours, const std::function<void(int64_t)>& ref,
            const char* ref_name) {
  const int rounds = SmokeOr(9, 1);
  const int64_t ops = SmokeOr<int64_t>(400, 1);
  ours(ops / 10 + 1);
  ref(ops / 10 + 1);
  std::vector<double> a, b, pairs;
  for (int i = 0; i < rounds; ++i) {
    // Swapping which side goes first in odd rounds keeps a steady drift in machine speed from
    // favouring one side.
    if (i % 2 == 0) {
      a.push_back(NanosPerOp(ours, ops) / kSamples);
      b.push_back(NanosPerOp(ref, ops) / kSamples);
    } else {
      b.push_back(NanosPerOp(ref, ops) / kSamples);
      a.push_back(NanosPerOp(ours, ops) / kSamples);
    }
    // The ratio is taken within a round, where both sides saw similar conditions, and the median
    // of these is printed. It can therefore differ from the ratio of the two printed medians.
    pairs.push_back(a.back() / b.back());
  }
  const auto [amin, amax] = std::minmax_element(a.begin(), a.end());
  const auto [bmin, bmax] = std::minmax_element(b.begin(), b.end());
  std::printf("%-34s ours %7.1f/%7.1f/%7.1f ns/sample   %-18s %6.2f/%6.2f/%6.2f   ratio %7.1f   %5.2f%% of real time%s\n",
              name, *amin, Median(a), *amax, ref_name, *bmin, Median(b), *bmax, Median(pairs),
              100.0 * Median(a) / kRealTimeNsPerSample, Smoke() ? " (smoke run)" : "");
  // Shows each row as soon as it is done, even when stdout is a pipe or a file.
  std::fflush(stdout);
}

// Restores the input and its format fields before each Process call, because the result is read
// back from the same frame. Sizes here are in bytes: 960 samples of two bytes make 1920. The
// refill is part of the measured time.
AudioFrame& Frame(AudioFrame& frame, const std::vector<int16_t>& pcm) {
  if (frame.capacity < static_cast<int32_t>(kSamples * 2)) frame.Reserve(static_cast<int32_t>(kSamples * 2));
  std::memcpy(frame.buffer, pcm.data(), kSamples * 2);
  frame.data_size = static_cast<int32_t>(kSamples * 2);
  frame.sample_rate = kRate;
  frame.channels = kChannels;
  frame.bits = 16;
  frame.frame_size_ms = 10;
  return frame;
}

// The reference for every effect: one copy of the same buffer.
std::function<void(int64_t)> CopyReference(const std::vector<int16_t>& voice, std::vector<int16_t>& out) {
  // Captures references, so the caller must keep both vectors alive as long as the returned
  // function.
  return [&voice, &out](int64_t ops) {
    for (int64_t i = 0; i < ops; ++i) {
      std::memcpy(out.data(), voice.data(), kSamples * 2);
      // The index moves with i, so successive copies are read at different places.
      g_sink = out[static_cast<size_t>(i) % kSamples];
    }
  };
}

// The frame lives outside the lambda, so its buffer is reused over the warm-up and all rounds
// instead of being allocated per operation.
void Effector(const char* name, zomirel::audio::AudioEffector& effector, const std::vector<int16_t>& voice,
              const std::function<void(int64_t)>& ref, const char* ref_name) {
  AudioFrame frame;
  Report(
      name,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          effector.Process(Frame(frame, voice));
          // An effect may leave the frame empty; the size test avoids reading a sample that is not
          // there.
          g_sink = frame.data_size > 0 ? reinterpret_cast<int16_t*>(frame.buffer)[0] : 0;
        }
      },
      ref, ref_name);
}

// SoundTouch as the effector sets it up, fed floats the same way.
std::function<void(int64_t)> SoundTouchReference(const std::vector<int16_t>& voice, float speed, float pitch) {
  // std::function needs a copyable callable, so the stream and its buffers sit behind shared
  // pointers. Copies of the function then share one stream, whose state runs on between
  // operations.
  auto st = std::make_shared<soundtouch::SoundTouch>();
  st->setSampleRate(kRate);
  st->setChannels(kChannels);
  st->setSetting(SETTING_SEQUENCE_MS, 40);
  st->setSetting(SETTING_SEEKWINDOW_MS, 16);
  st->setSetting(SETTING_OVERLAP_MS, 8);
  st->setSetting(SETTING_USE_QUICKSEEK, 1);
  // speed is a factor but setRateChange takes a percentage: 1.5 becomes 50, and 1.0 becomes 0, no
  // change.
  st->setRateChange((speed - 1.0f) * 100.0f);
  st->setPitchOctaves(pitch);
  auto in = std::make_shared<std::vector<float>>(kSamples);
  for (size_t i = 0; i < kSamples; ++i) (*in)[i] = static_cast<float>(voice[i]) / 32768.0f;
  auto out = std::make_shared<std::vector<float>>(kSamples);
  return [st, in, out](int64_t ops) {
    for (int64_t i = 0; i < ops; ++i) {
      // SoundTouch counts samples per channel, so the 960 interleaved values are passed as 480.
      st->putSamples(in->data(), kSamples / kChannels);
      // Takes out all that is ready, however much that is for this block; otherwise output would
      // pile up inside SoundTouch over the operations.
      while (st->receiveSamples(out->data(), kSamples / kChannels) > 0) {
      }
      g_fsink = (*out)[0];
    }
  };
}

}  // namespace

int main() {
  // Silenced before the first effect is created, so logging does not add to the timings or mix
  // with the table.
  zoclogger_SetLevel(kZoLogNone);
  using namespace zomirel::audio;
  std::printf("10 ms of 48 kHz stereo (960 samples) per operation; min/median/max over rounds\n");
  const std::vector<int16_t> voice = Voice();
  std::vector<int16_t> copy(kSamples);
  const auto memcpy_ref = CopyReference(voice, copy);

  for (int32_t type : {1, 3, 5}) {
    AudioReverbEffector effector(type, kRate, kChannels);
    char name[64];
    std::snprintf(name, sizeof name, "reverb plate type %d", type);
    Effector(name, effector, voice, memcpy_ref, "memcpy");
  }
  {
    // The effector's own path for stereo (one interleaved signal, where
    // the reverberator refuses two channels) ...
    AudioReverbEffector effector(8, kRate, kChannels);
    Effector("reverb karaoke type 8 (effector)", effector, voice, memcpy_ref, "memcpy");
    // ... and the full karaoke chain per channel, reverberator included.
    KaraokeMulti* multi = nullptr;
    libKaraokeMultiCreate(&multi);
    float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12};
    const float reverb[7] = {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f};
    libKaraokeMultiSetupUserDefined(multi, kRate, kChannels, 9, static_cast<int32_t>(kSamples), gains, reverb);
    std::vector<int16_t> out(kSamples);
    Report(
        "karaoke type 8, per channel",
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            // Output goes to a separate buffer, so voice stays intact and needs no refill, unlike
            // in the Effector rows.
            libKaraokeMultiProc(multi, voice.data(), out.data(), static_cast<int32_t>(kSamples));
            g_sink = out[0];
          }
        },
        memcpy_ref, "memcpy");
    libKaraokeMultiFree(multi);
  }
  {
    // The two stages of the karaoke reverb alone, on the same 960 samples.
    std::vector<float> in(kSamples), out(kSamples);
    for (size_t i = 0; i < kSamples; ++i) in[i] = static_cast<float>(voice[i]) / 32768.0f;
    ApeqXband* eq = nullptr;
    libApeqXbandCreate(&eq);
    libApeqXbandReset(eq);
    float freqs[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    float qs[10];
    std::fill(std::begin(qs), std::end(qs), 1.4142f);
    float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12};
    libApeqXbandParser(eq, freqs, qs, gains, kRate, 0, 1);
    Report(
        "equaliser + compressor",
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            libApeqXbandProc(eq, in.data(), out.data(), static_cast<int32_t>(kSamples));
            g_fsink = out[0];
          }
        },
        memcpy_ref, "memcpy");
    libApeqXbandFree(eq);

    // This stage reads the same untouched input as the equaliser did, not the equaliser's output,
    // so the stages are timed independently.
    LibDrc* drc = nullptr;
    lib_drc_init(&drc);
    Report(
        "compressor (stereo pairs)",
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            // 480 pairs of 2 channels are again 960 values, which keeps Report's division by
            // kSamples right.
            lib_drc_proc_floatIO(drc, in.data(), out.data(), static_cast<int32_t>(kSamples / 2), 2);
            g_fsink = out[0];
          }
        },
        memcpy_ref, "memcpy");
    lib_drc_free(drc);

    VoiceReverb* vreb = nullptr;
    libVoiceReverbCreate(&vreb);
    libVoiceReverbReset(vreb, kRate, 1, kRate / 50, 1.0f);
    const float reverb[7] = {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f};
    libVoiceReverbParser(vreb, kRate, 0, reverb);
    Report(
        "voice reverb (GVerb, LibIReverb)",
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            libVoiceReverbProc(vreb, in.data(), out.data(), static_cast<int32_t>(kSamples));
            g_fsink = out[0];
          }
        },
        memcpy_ref, "memcpy");
    // The same reverb object is switched to the other mode for the next row, so it is freed after
    // both.
    libVoiceReverbParser(vreb, kRate, 1, nullptr);
    Report(
        "voice reverb mode 1 (echo, network)",
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            libVoiceReverbProc(vreb, in.data(), out.data(), static_cast<int32_t>(kSamples));
            g_fsink = out[0];
          }
        },
        memcpy_ref, "memcpy");
    libVoiceReverbFree(vreb);
  }
  {
    auto speed = CreateAudioSpeedPitchEffector(kRate, kChannels, 1.5f, 0.0f);
    // The reference must get the same speed and pitch as the effector, or the ratio would compare
    // different work.
    Effector("speed 1.5", *speed, voice, SoundTouchReference(voice, 1.5f, 0.0f), "SoundTouch direct");
    auto pitch = CreateAudioSpeedPitchEffector(kRate, kChannels, 1.0f, 0.5f);
    Effector("pitch +0.5 octave", *pitch, voice, SoundTouchReference(voice, 1.0f, 0.5f), "SoundTouch direct");
    auto changer = CreateAudioVoiceChangerEffector(3, kRate, kChannels);
    // Set against the plain copy, so its ratio cannot be read beside those of the two rows above.
    Effector("voice changer type 3", *changer, voice, memcpy_ref, "memcpy");
  }
  return 0;
}
