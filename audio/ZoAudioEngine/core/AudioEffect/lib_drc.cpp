/*
 * Controls level by following the peak of each sample pair, turning it into a gain through a curve
 * in dB, and applying the smoothed gain to a delayed copy of the pair. The setters store a value
 * and call DrcRecompute, which derives the coefficients that DrcPair reads for each pair.
 * Envelope, gain and delay lines live in the handle, so a signal may be cut into blocks of any
 * accepted length. The 16-bit entry converts in chunks and goes through the float entry.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/lib_drc.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace zomirel::audio {
namespace {

// As a float this is 32767 / 32768, so scaling by 32768 gives 32767, the largest 16-bit sample.
constexpr float kDrcOutMax = 0.9999695f;

// Turns the settings into per-sample values. At 48000 Hz an attack of 0.5 ms gives 1 -
// exp(-0.0917) = 0.0876. The ratios are divisors and must not be zero. Both delay lines are
// cleared as well, so changing a setting in mid-stream replaces the held samples with silence;
// envelope and gain carry on.
void DrcRecompute(LibDrc* h) {
  h->alpha_attack = 1.0f - std::exp(-2.2f / static_cast<float>(h->sample_rate) / h->attack_ms * 1000.0f);
  h->alpha_release = 1.0f - std::exp(-2.2f / static_cast<float>(h->sample_rate) / h->release_ms * 1000.0f);
  h->slope_l = 1.0f;
  h->slope_c = 1.0f - 1.0f / h->cr;
  h->slope_e = 1.0f - 1.0f / h->er;
  h->slope_n = 1.0f - 1.0f / h->nr;
  // Lifts the curve's output at lt to 0 dB. With ct = -9, lt = -3 and cr = 2 the curve gives -6
  // there, and the make-up is 9 - 6 / 2 = 6.
  if (h->makeup_on == 1) h->makeup_db = -h->ct - (h->lt - h->ct) / h->cr;
  std::memset(h->delay_l, 0, sizeof h->delay_l);
  std::memset(h->delay_r, 0, sizeof h->delay_r);
}

// Restores the settings too, the sample rate included, and not just the running state.
void DrcDefaults(LibDrc* h) {
  *h = LibDrc{};
  DrcRecompute(h);
}

// Returns the gain in dB for a level in dB. The tests run from the loudest region down, so they
// need lt > ct > et > nt. With lt = -3, ct = -9 and cr = 2, a level of 0 gives -6 * 0.5 - 3 = -6,
// and a level of -6 gives -3 * 0.5 = -1.5.
float DrcGainDb(const LibDrc* h, float level) {
  if (level > h->lt) return (h->ct - h->lt) * h->slope_c - (level - h->lt) * h->slope_l;
  if (level > h->ct) return -(level - h->ct) * h->slope_c;
  if (level > h->et) return 0.0f;
  if (level > h->nt) return -(level - h->et) * h->slope_e;
  return (h->et - h->nt) * h->slope_e - (level - h->et) * h->slope_n;
}

// The slot is read before it is overwritten, so a sample comes back exactly size calls later, even
// when size is 1.
float DrcDelay(float* buf, uint16_t& pos, int32_t size, float x) {
  const float delayed = buf[pos];
  buf[pos] = x;
  if (++pos >= size) pos = 0;
  return delayed;
}

void DrcPair(LibDrc* h, float l, float r, float* out_l, float* out_r) {
  // The louder channel steers the gain for both, which keeps the balance between left and right.
  const float peak = std::max(std::fabs(l), std::fabs(r));
  if (peak > h->envelope) {
    h->envelope = h->alpha_attack * peak + (1.0f - h->alpha_attack) * h->envelope;
  } else {
    // Release decays toward zero, not toward the current peak; the next higher peak takes over
    // again.
    h->envelope = (1.0f - h->alpha_release) * h->envelope;
  }
  // The small offset keeps the logarithm finite: an envelope of 0 reads as -120 dB.
  h->level_db = 20.0f * std::log10(h->envelope + 1e-6f);
  const float target = std::pow(10.0f, (DrcGainDb(h, h->level_db) + h->makeup_db) / 20.0f);
  // A falling gain moves at attack speed, a rising one at release speed.
  const float c = h->gain > target ? h->alpha_attack : h->alpha_release;
  h->gain = c * target + (1.0f - c) * h->gain;
  // The gain already reflects the new input while the audio is delay_size pairs old, so it starts
  // to drop before a loud peak comes out.
  const float dl = DrcDelay(h->delay_l, h->pos_l, h->delay_size, l);
  const float dr = DrcDelay(h->delay_r, h->pos_r, h->delay_size, r);
  *out_l = std::clamp(dl * h->gain, -1.0f, kDrcOutMax);
  *out_r = std::clamp(dr * h->gain, -1.0f, kDrcOutMax);
}

// The null check has to come first, since field is null whenever h is. NaN and infinity are
// refused before the store, so the old value stays in force.
int32_t DrcSet(LibDrc* h, float* field, float value, bool positive) {
  if (h == nullptr) return kDrcNullHandle;
  if (!std::isfinite(value) || (positive && !(value > 0))) return kDrcBadValue;
  *field = value;
  DrcRecompute(h);
  return 0;
}

}  // namespace

int32_t lib_drc_init(LibDrc** out) {
  if (out == nullptr) return kDrcNullHandle;
  auto* h = new (std::nothrow) LibDrc;
  if (h == nullptr) return kDrcNullHandle;
  DrcDefaults(h);
  *out = h;
  return 0;
}

int32_t lib_drc_free(LibDrc* handle) {
  if (handle == nullptr) return kDrcNullHandle;
  delete handle;
  return 0;
}

int32_t lib_drc_reset(LibDrc* handle) {
  if (handle == nullptr) return kDrcNullHandle;
  DrcDefaults(handle);
  return 0;
}

int32_t lib_drc_set_sample_rate(LibDrc* handle, int32_t rate) {
  if (handle == nullptr) return kDrcNullHandle;
  if (rate < 1 || rate > 384000) return kDrcBadValue;
  handle->sample_rate = rate;
  DrcRecompute(handle);
  return 0;
}

// The conditional avoids forming a member address from a null handle before DrcSet can reject it.
int32_t lib_drc_set_drc_LT(LibDrc* handle, float db) { return DrcSet(handle, handle ? &handle->lt : nullptr, db, false); }
int32_t lib_drc_set_drc_CT(LibDrc* handle, float db) { return DrcSet(handle, handle ? &handle->ct : nullptr, db, false); }
int32_t lib_drc_set_drc_ET(LibDrc* handle, float db) { return DrcSet(handle, handle ? &handle->et : nullptr, db, false); }
int32_t lib_drc_set_drc_NT(LibDrc* handle, float db) { return DrcSet(handle, handle ? &handle->nt : nullptr, db, false); }
int32_t lib_drc_set_drc_CR(LibDrc* handle, float ratio) {
  return DrcSet(handle, handle ? &handle->cr : nullptr, ratio, true);
}
int32_t lib_drc_set_drc_ER(LibDrc* handle, float ratio) {
  return DrcSet(handle, handle ? &handle->er : nullptr, ratio, true);
}
int32_t lib_Set_DRC_Attack_time(LibDrc* handle, float ms) {
  return DrcSet(handle, handle ? &handle->attack_ms : nullptr, ms, true);
}
int32_t lib_Set_DRC_Release_time(LibDrc* handle, float ms) {
  return DrcSet(handle, handle ? &handle->release_ms : nullptr, ms, true);
}

int32_t lib_Set_DRC_Delay_size(LibDrc* handle, int32_t samples) {
  if (handle == nullptr) return kDrcNullHandle;
  // The upper limit is the size of the delay arrays, which DrcDelay indexes without a check.
  if (samples < 1 || samples > kDrcMaxDelay) return 0;
  handle->delay_size = samples;
  handle->pos_l = 0;
  handle->pos_r = 0;
  DrcRecompute(handle);
  return 0;
}

int32_t lib_Set_DRC_M_gain(LibDrc* handle, int32_t on, float db) {
  if (handle == nullptr) return kDrcNullHandle;
  // With switch 1 the db argument is not used, so it is not checked either.
  if (on != 1 && !std::isfinite(db)) return kDrcBadValue;
  handle->makeup_on = on;
  if (on == 1) {
    DrcRecompute(handle);
  } else {
    handle->makeup_db = db;
  }
  return 0;
}

int32_t lib_drc_set_drc_flag(LibDrc* handle, int32_t on) {
  if (handle == nullptr) return kDrcNullHandle;
  // Envelope, gain and delay lines are left as they are, and resume from there when processing is
  // switched on again.
  handle->enabled = on;
  return 0;
}

int32_t lib_drc_get_drc_flag(const LibDrc* handle) { return handle == nullptr ? kDrcNullHandle : handle->enabled; }

int32_t lib_drc_proc_floatIO(LibDrc* handle, const float* in, float* out, int32_t n, int32_t channels) {
  if (handle == nullptr || in == nullptr || out == nullptr || n < 1 || n > kDrcMaxBlock ||
      (channels != 1 && channels != 2)) {
    return kDrcBadBlock;
  }
  if (handle->enabled == 0) {
    // Switched off, the audio passes without the look-ahead delay. memmove allows overlapping
    // buffers.
    if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(channels));
    return 0;
  }
  // Pairs are read before they are written, so working in place needs no
  // copy of the block.
  float l = 0.0f;
  float r = 0.0f;
  if (channels == 1) {
    for (int32_t i = 0; i < n; ++i) {
      DrcPair(handle, in[i], in[i], &l, &r);
      out[i] = l;
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      DrcPair(handle, in[2 * i], in[2 * i + 1], &l, &r);
      out[2 * i] = l;
      out[2 * i + 1] = r;
    }
  }
  return 0;
}

int32_t lib_drc_proc(LibDrc* handle, const int16_t* in, int16_t* out, int32_t n, int32_t channels) {
  if (handle == nullptr || in == nullptr || out == nullptr || n < 1 || n > kDrcMaxBlock ||
      (channels != 1 && channels != 2)) {
    return kDrcBadBlock;
  }
  float block[2 * 480];
  const int32_t step = 480;
  // 1000 frames run as 480, 480 and 40. The state in the handle carries over, so the cuts do not
  // affect the result.
  for (int32_t start = 0; start < n; start += step) {
    const int32_t frames = std::min(step, n - start);
    const int32_t samples = frames * channels;
    const int16_t* src = in + static_cast<std::ptrdiff_t>(start) * channels;
    int16_t* dst = out + static_cast<std::ptrdiff_t>(start) * channels;
    for (int32_t i = 0; i < samples; ++i) block[i] = static_cast<float>(src[i]) / 32768.0f;
    lib_drc_proc_floatIO(handle, block, block, frames, channels);
    // The cast truncates toward zero, and DrcPair's clamp keeps the product within the 16-bit
    // range.
    for (int32_t i = 0; i < samples; ++i) dst[i] = static_cast<int16_t>(block[i] * 32768.0f);
  }
  return 0;
}

}  // namespace zomirel::audio
