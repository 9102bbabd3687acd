/*
 * Runs voice through a reverb and then an equaliser, both configured from preset tables or caller
 * values. A mono handle is created, reset, parsed and then processed in float blocks, with the
 * equaliser working in place on the reverb's output. The multi-channel layer performs the create,
 * reset and parse steps itself, one mono handle per channel, and splits and rejoins 16-bit audio
 * around them. Stage failures are mostly printed rather than returned, and the stages' settings
 * and history live in the handles.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/libKaraoke.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace zomirel::audio {
namespace {

constexpr int32_t kKaraokePresets = 10;
// The tables are indexed by preset. Preset 0 switches both stages off, yet its modes are still
// parsed.
constexpr int32_t kKaraokeStagesOn[kKaraokePresets] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int32_t kKaraokeReverbMode[kKaraokePresets] = {2, 2, 3, 1, 2, 4, 5, 6, 7, 1};
constexpr int32_t kKaraokeEqMode[kKaraokePresets] = {1, 1, 3, 2, 5, 4, 6, 7, 8, 2};
// The user-defined tables differ from the built-in ones only at index 9, where both modes become
// 0.
constexpr int32_t kKaraokeUserReverbMode[kKaraokePresets] = {2, 2, 3, 1, 2, 4, 5, 6, 7, 0};
constexpr int32_t kKaraokeUserEqMode[kKaraokePresets] = {1, 1, 3, 2, 5, 4, 6, 7, 8, 0};
constexpr float kKaraokeCentres[kApeqBands] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr float kKaraokeQ = 1.4142f;
constexpr float kKaraokeDefaultReverb[kKaraokeReverbValues] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0};
// This value turns the equaliser's compressor on and leaves its limiter off.
constexpr int32_t kKaraokeEqSwitchSet = 1;

struct KaraokeModes {
  int32_t stages_on;
  int32_t reverb_mode;
  int32_t eq_mode;
};

KaraokeModes KaraokeModesFor(int32_t preset, bool user_defined) {
  // An unknown preset gets the same modes as preset 3: stages on, reverb mode 1, equaliser mode 2.
  if (preset < 0 || preset >= kKaraokePresets) return {1, 1, 2};
  const auto i = static_cast<size_t>(preset);
  return {kKaraokeStagesOn[i], user_defined ? kKaraokeUserReverbMode[i] : kKaraokeReverbMode[i],
          user_defined ? kKaraokeUserEqMode[i] : kKaraokeEqMode[i]};
}

// Common end of both parsers. A reverb failure is only printed, and the result returned is the
// equaliser's. The frequencies and gains are passed as writable arrays because the equaliser
// parser may change them.
int32_t KaraokeConfigure(Karaoke* h, int32_t sample_rate, const KaraokeModes& modes, float* freqs, float* gains,
                         const float* reverb_values) {
  h->reverb_on = modes.stages_on;
  h->eq_on = modes.stages_on;
  if (libVoiceReverbParser(h->reverb, sample_rate, modes.reverb_mode, reverb_values) != 0) {
    std::printf("VoiceReverbParser error\n");
  }
  float qs[kApeqBands];
  std::fill(std::begin(qs), std::end(qs), kKaraokeQ);
  const int32_t result =
      libApeqXbandParser(h->eq, freqs, qs, gains, sample_rate, modes.eq_mode, kKaraokeEqSwitchSet);
  if (result != 0) std::printf("APEQ Parser error\n");
  return result;
}

void KaraokeMultiRelease(KaraokeMulti* m) {
  for (auto*& h : m->handles) {
    // Freeing a null handle just returns -1, so empty slots need no check. Clearing the slot
    // afterwards prevents a second free on the next release.
    libKaraokeFree(h);
    h = nullptr;
  }
}

int32_t KaraokeMultiSetup(KaraokeMulti* m, int32_t sample_rate, int32_t channels, int32_t preset,
                          int32_t frame_samples, float* eq_gains, const float* reverb_values) {
  // Two channels at most, matching the two handle slots. Refused arguments leave the present
  // handles in place, as nothing has been released yet.
  if (m == nullptr || sample_rate > 48000 || channels > 2) return -1;
  // The same rate, channel count and preset keep the handles, so repeated calls do not cut off a
  // sounding reverb tail.
  if (sample_rate == m->sample_rate && channels == m->channels && preset == m->preset) return 0;
  KaraokeMultiRelease(m);
  // Without channels there is nothing to build; processing then returns 0 and leaves the output
  // untouched.
  if (channels < 1) {
    m->sample_rate = sample_rate;
    m->channels = channels;
    m->preset = preset;
    return 0;
  }
  for (int32_t c = 0; c < channels; ++c) {
    Karaoke*& h = m->handles[c];
    int32_t result = libKaraokeCreate(&h);
    // Each handle is mono, so it gets its share of the interleaved count: 960 stereo samples make
    // 480 per channel.
    if (result == 0) result = libKaraokeReset(h, sample_rate, 1, frame_samples / channels, 1.0f);
    if (result == 0) {
      // A null eq_gains selects the built-in presets; the user-defined entry point has already
      // refused null.
      result = eq_gains != nullptr ? libKaraokeParserUserDefinedIF(h, sample_rate, preset, eq_gains, reverb_values)
                                   : libKaraokeParser(h, sample_rate, preset);
    }
    if (result != 0) {
      // A half-built layer would pass some channels unprocessed.
      KaraokeMultiRelease(m);
      // With zero channels recorded, a retry with the same arguments does not match the early
      // return above and builds again.
      m->channels = 0;
      m->sample_rate = 0;
      return -1;
    }
  }
  m->sample_rate = sample_rate;
  m->channels = channels;
  m->preset = preset;
  return 0;
}

}  // namespace

int32_t libKaraokeCreate(Karaoke** out) {
  if (out == nullptr) return -1;
  auto* h = new (std::nothrow) Karaoke;
  if (h == nullptr) return -1;
  // Each failure releases what was built before it, and the caller's pointer is written only once
  // both stages exist.
  if (libVoiceReverbCreate(&h->reverb) != 0) {
    std::printf("VoiceReverb Create error\n");
    delete h;
    return -1;
  }
  if (libApeqXbandCreate(&h->eq) != 0) {
    std::printf("APEQ Create error\n");
    libVoiceReverbFree(h->reverb);
    delete h;
    return -1;
  }
  *out = h;
  return 0;
}

int32_t libKaraokeFree(Karaoke* handle) {
  if (handle == nullptr) return -1;
  // A stage that fails to free is reported, but the handle is deleted all the same.
  if (libVoiceReverbFree(handle->reverb) != 0) std::printf("VoiceReverbFree error\n");
  if (libApeqXbandFree(handle->eq) != 0) std::printf("ApeqXbandFree error\n");
  delete handle;
  return 0;
}

int32_t libKaraokeReset(Karaoke* handle, int32_t sample_rate, int32_t channels, int32_t frame_samples,
                        float max_delay_seconds) {
  if (handle == nullptr) return -1;
  // Both stages start switched on until a parser applies the preset's switch. Clearing the printed
  // flags lets each error be reported once more after a reset.
  handle->reverb_on = 1;
  handle->eq_on = 1;
  handle->reverb_error_printed = false;
  handle->eq_error_printed = false;
  if (libVoiceReverbReset(handle->reverb, sample_rate, channels, frame_samples, max_delay_seconds) != 0) {
    std::printf("VoiceReverbReset error\n");
  }
  const int32_t result = libApeqXbandReset(handle->eq);
  if (result != 0) std::printf("APEQ Reset error\n");
  return result;
}

int32_t libKaraokeParser(Karaoke* handle, int32_t sample_rate, int32_t preset) {
  if (handle == nullptr || sample_rate < 1) return -1;
  float freqs[kApeqBands];
  float gains[kKaraokeEqValues] = {};
  const float scale = static_cast<float>(sample_rate) / 48000.0f;
  // Scales every centre with the rate, so the top band is always a third of it: 16000 Hz at 48000,
  // 8000 Hz at 24000. No band can reach half the rate.
  for (int k = 0; k < kApeqBands; ++k) freqs[k] = kKaraokeCentres[k] * scale;
  return KaraokeConfigure(handle, sample_rate, KaraokeModesFor(preset, false), freqs, gains, kKaraokeDefaultReverb);
}

int32_t libKaraokeParserUserDefinedIF(Karaoke* handle, int32_t sample_rate, int32_t preset, float* eq_gains,
                                      const float* reverb_values) {
  if (handle == nullptr || eq_gains == nullptr || reverb_values == nullptr || sample_rate < 1) return -1;
  float freqs[kApeqBands];
  for (int k = 0; k < kApeqBands; ++k) {
    freqs[k] = kKaraokeCentres[k];
    // Only bands at or above half the rate move here, and their gain is cleared in the caller's
    // array. At 32000 the 16000 Hz band becomes 10666.67 Hz with 0 dB, while 8000 Hz stays as it
    // is.
    if (freqs[k] >= static_cast<float>(sample_rate) / 2) {
      freqs[k] = freqs[k] * static_cast<float>(sample_rate) / 48000.0f;
      eq_gains[k] = 0;
    }
  }
  return KaraokeConfigure(handle, sample_rate, KaraokeModesFor(preset, true), freqs, eq_gains, reverb_values);
}

int32_t libKaraokeProc(Karaoke* handle, const float* in, float* out, int32_t n) {
  if (handle == nullptr || in == nullptr || out == nullptr || n < 1) return -1;
  int32_t result = 0;
  if (handle->reverb_on == 1) {
    result = libVoiceReverbProc(handle->reverb, in, out, n);
    if (result != 0 && !handle->reverb_error_printed) {
      std::printf("VoiceReverb Proc error\n");
      handle->reverb_error_printed = true;
    }
  } else if (in != out) {
    // With the reverb off, the input still has to reach the output buffer, where the equaliser
    // reads it. memmove allows the two buffers to overlap.
    std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
  }
  if (handle->eq_on == 1) {
    // When the equaliser runs, its code is the one returned; the reverb's is returned only with
    // the equaliser off.
    const int32_t eq = libApeqXbandProc(handle->eq, out, out, n);
    if (eq != 0 && !handle->eq_error_printed) {
      std::printf("ApeqXband Proc error\n");
      handle->eq_error_printed = true;
    }
    return eq;
  }
  return result;
}

int32_t libKaraokeMultiCreate(KaraokeMulti** out) {
  if (out == nullptr) return -1;
  auto* h = new (std::nothrow) KaraokeMulti;
  // The new layer has no channels, so processing does nothing until a setup call succeeds.
  if (h == nullptr) return -1;
  *out = h;
  return 0;
}

int32_t libKaraokeMultiFree(KaraokeMulti* handle) {
  if (handle == nullptr) return -1;
  KaraokeMultiRelease(handle);
  delete handle;
  return 0;
}

int32_t libKaraokeMultiSetup(KaraokeMulti* handle, int32_t sample_rate, int32_t channels, int32_t preset,
                             int32_t frame_samples) {
  return KaraokeMultiSetup(handle, sample_rate, channels, preset, frame_samples, nullptr, nullptr);
}

int32_t libKaraokeMultiSetupUserDefined(KaraokeMulti* handle, int32_t sample_rate, int32_t channels, int32_t preset,
                                        int32_t frame_samples, float* eq_gains, const float* reverb_values) {
  // Null gains must be refused here, because the shared setup would take them as a request for the
  // built-in presets.
  if (eq_gains == nullptr || reverb_values == nullptr) return -1;
  return KaraokeMultiSetup(handle, sample_rate, channels, preset, frame_samples, eq_gains, reverb_values);
}

int32_t libKaraokeMultiProc(KaraokeMulti* handle, const int16_t* in, int16_t* out, int32_t n) {
  // The limit counts samples over all channels, so a stereo block may hold 24000 frames.
  if (handle == nullptr || in == nullptr || out == nullptr || n < 1 || n > kKaraokeMaxSamples) return -1;
  if (handle->channels < 1) return 0;
  const int32_t channels = handle->channels;
  const int32_t frames = n / channels;
  // Per handle, so that handles on different threads never share them.
  handle->work_in.resize(static_cast<size_t>(frames));
  // Shrinking or regrowing within the capacity already reached allocates nothing; only a block
  // longer than any before it does.
  handle->work_out.resize(static_cast<size_t>(frames));
  int32_t result = 0;
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t i = 0; i < frames; ++i) {
      // Picks one channel and scales it to -1 up to just below 1: frame 3 of channel 1 in stereo
      // is sample 7. Each channel is read before its own positions are written, so in and out may
      // be the same buffer.
      handle->work_in[static_cast<size_t>(i)] = static_cast<float>(in[i * channels + c]) / 32768.0f;
    }
    result = libKaraokeProc(handle->handles[c], handle->work_in.data(), handle->work_out.data(), frames);
    for (int32_t i = 0; i < frames; ++i) {
      // Clamps before the cast, because converting a float outside the 16-bit range is undefined.
      // An output of 1.0 would be 32768 and becomes 32767.
      const float y = std::clamp(handle->work_out[static_cast<size_t>(i)] * 32768.0f, -32768.0f, 32767.0f);
      out[i * channels + c] = static_cast<int16_t>(y);
    }
  }
  return result;
}

}  // namespace zomirel::audio
