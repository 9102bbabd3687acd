/*
 * Adds reverberation to blocks of float audio by mixing the input with the delayed output of a
 * single GVerb network. LibIReverbOpen builds the handle, LibIReverbSetParam changes its gains and
 * timing, and LibIReverbProcess sends samples through the network, then the two pre-delays, then
 * the dry/wet mix. The network, the delay rings and their common counter live in the handle and
 * carry over between blocks, so a stream has to be processed in order.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/LibIReverb.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

namespace zomirel::audio {
namespace {

constexpr float kIReverbMaxRoom = 300.0f;
constexpr float kIReverbRoom = 66.0f;
constexpr float kIReverbRevTime = 8.0f;
constexpr float kIReverbDamping = 0.1f;
constexpr float kIReverbSpread = 15.0f;
constexpr float kIReverbBandwidth = 0.75f;
constexpr float kIReverbEarly = 0.1f;
constexpr float kIReverbTail = 0.0316f;
constexpr float kIReverbTimeScale = 16.2f;

// Ring delay with two phases. While the counter is below delay_length, the value is stored as it
// is and 0 comes back; after that the slot's old value is returned and replaced by the truncated
// new one. Left and right calls both advance the counter, so their order decides which slots a
// buffer uses.
float IReverbDelay(LibIReverb* h, std::vector<float>& buf, float w) {
  float result = 0.0f;
  if (h->delay_counter >= h->delay_length) {
    const size_t slot = static_cast<size_t>(h->delay_counter % h->delay_length);
    result = buf[slot];
    buf[slot] = std::trunc(w);
  } else {
    buf[static_cast<size_t>(h->delay_counter)] = w;
  }
  ++h->delay_counter;
  // Past the filling phase only the counter's remainder matters.
  if (h->delay_counter >= 2 * static_cast<int64_t>(h->delay_length)) {
    // With length 4, a counter reaching 8 folds to 4 + 8 % 4 = 4: still slot 0 and still past the
    // filling phase, so no second silence is inserted.
    h->delay_counter = h->delay_length + h->delay_counter % h->delay_length;
  }
  return result;
}

template <typename T>
void IReverbSplit(const T* in, T* left, T* right, int32_t frames, int32_t count, int32_t channels) {
  if (channels != 2 || frames * channels != count) return;
  for (int32_t i = 0; i < frames; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
}

template <typename T>
void IReverbJoin(const T* left, const T* right, T* out, int32_t frames, int32_t count, int32_t channels) {
  if (channels != 2 || frames * channels != count) return;
  for (int32_t i = 0; i < frames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

}  // namespace

LibIReverb* LibIReverbOpen(int32_t rate, int32_t channels, int32_t frame_samples, float max_delay_seconds) {
  // The delay test is written as !(x > 0) so that NaN is refused too.
  if (rate <= 0 || rate > 192000 || (channels != 1 && channels != 2) || frame_samples <= 0 ||
      frame_samples > 192000 || !(max_delay_seconds > 0) || max_delay_seconds > 10.0f) {
    return nullptr;
  }
  auto* h = new (std::nothrow) LibIReverb;
  if (h == nullptr) return nullptr;
  h->rate = rate;
  h->channels = channels;
  h->frame_samples = frame_samples;
  h->max_delay_seconds = max_delay_seconds;
  // One slot more than the longest delay, matching parameter 4 at its maximum: 48000 Hz and 1 s
  // give 48001.
  const auto delay_size = static_cast<size_t>(static_cast<float>(rate) * max_delay_seconds + 1);
  h->fDelayBufL.assign(delay_size, 0.0f);
  h->fDelayBufR.assign(delay_size, 0.0f);
  h->OutL.assign(static_cast<size_t>(frame_samples), 0.0f);
  h->OutR.assign(static_cast<size_t>(frame_samples), 0.0f);
  h->gverb = gverb_new(rate, kIReverbMaxRoom, kIReverbRoom, kIReverbRevTime, kIReverbDamping, kIReverbSpread,
                       kIReverbBandwidth, kIReverbEarly, kIReverbTail);
  if (h->gverb == nullptr) {
    delete h;
    return nullptr;
  }
  h->early_gain = h->gverb->earlylevel;
  h->reverb_time = kIReverbRevTime;
  return h;
}

void LibIReverbClose(LibIReverb* handle) {
  if (handle == nullptr) return;
  gverb_flush(handle->gverb);
  gverb_free(handle->gverb);
  delete handle;
}

LibIReverb* LibIReverbReset(LibIReverb* handle, int32_t rate, int32_t channels, int32_t frame_samples,
                            float max_delay_seconds) {
  // The old handle is gone even when the new values are refused, so the caller must drop its
  // pointer either way.
  LibIReverbClose(handle);
  return LibIReverbOpen(rate, channels, frame_samples, max_delay_seconds);
}

void LibIReverbSetParam(LibIReverb* handle, int32_t index, float value) {
  if (handle == nullptr || !std::isfinite(value)) return;
  switch (index) {
    case 1:
      if (!(value > 0)) return;  // a zero time has no decay base
      handle->reverb_time = value * kIReverbTimeScale;
      gverb_set_revtime(handle->gverb, handle->reverb_time);
      break;
    case 2: {
      const double v = value;
      // Both curves run from 1 at v = 0 to 0 at v = 1. For 0.8 the dry gain is 1 + 0.16 - 0.768 =
      // 0.392 and the early level 1 - 2.08 + 1.024 = -0.056; the early curve is below zero between
      // 0.625 and 1.
      handle->dry_gain = static_cast<float>(1.0 + 0.2 * v - 1.2 * v * v);
      handle->early_gain = static_cast<float>(1.0 - 2.6 * v + 1.6 * v * v);
      gverb_set_earlylevel(handle->gverb, handle->early_gain);
      break;
    }
    case 3:
      handle->wet_gain = 2.0f * value;
      break;
    case 4: {
      const float v = std::min(std::max(value, 0.0f), 1.0f);
      handle->delay_counter = 0;
      handle->delay_length = static_cast<int32_t>(v * static_cast<float>(handle->rate) * handle->max_delay_seconds + 1);
      // Keeps the slot index inside the buffers and the modulo's divisor above zero. For 0.03 at
      // 48000 Hz and 1 s the length is 1440 + 1 = 1441.
      handle->delay_length = std::clamp(handle->delay_length, 1, static_cast<int32_t>(handle->fDelayBufL.size()));
      // Calls alternate between the buffers on one counter, so the filling phase can leave slots
      // unwritten; without the clearing those would play old audio.
      std::fill(handle->fDelayBufL.begin(), handle->fDelayBufL.end(), 0.0f);
      std::fill(handle->fDelayBufR.begin(), handle->fDelayBufR.end(), 0.0f);
      break;
    }
    default:
      break;
  }
}

float LibIReverbDelayLeft(LibIReverb* handle, float w) { return IReverbDelay(handle, handle->fDelayBufL, w); }

float LibIReverbDelayRight(LibIReverb* handle, float w) { return IReverbDelay(handle, handle->fDelayBufR, w); }

int32_t LibIReverbProcess(LibIReverb* h, const float* in, int32_t n, float* out, int32_t out_count) {
  if (h == nullptr || in == nullptr || out == nullptr || n < 1) return -1;
  float left = 0.0f;
  float right = 0.0f;
  if (h->channels == 1) {
    for (int32_t i = 0; i < n; ++i) {
      const float x = in[i];
      gverb_do(h->gverb, x, &left, &right);
      const float dl = LibIReverbDelayLeft(h, left);
      const float dr = LibIReverbDelayRight(h, right);
      out[i] = h->wet_gain * dl + h->dry_gain * x;
      // The right mix has no place in mono output and goes to the work buffer; the modulo keeps
      // the index in range when n exceeds frame_samples.
      h->OutR[static_cast<size_t>(i % h->frame_samples)] = h->wet_gain * dr + h->dry_gain * x;
    }
    return 0;
  }
  // Stereo, in pieces of at most one work buffer of frames each.
  const int32_t frames = n / 2;
  // On a mismatch `out` is left untouched, though the network and the delays still advance.
  const bool join = frames * 2 == out_count;
  for (int32_t start = 0; start < frames; start += h->frame_samples) {
    const int32_t count = std::min(h->frame_samples, frames - start);
    const float* src = in + static_cast<std::ptrdiff_t>(start) * 2;
    if (n % 2 == 0) Deinterleave32(src, h->OutL.data(), h->OutR.data(), count, count * 2, 2);
    for (int32_t i = 0; i < count; ++i) {
      const float xl = h->OutL[static_cast<size_t>(i)];
      // Both channels pass through the one network in turn: this call supplies the left output,
      // the next one the right, and the other side of each is dropped.
      gverb_do(h->gverb, xl, &left, &right);
      h->OutL[static_cast<size_t>(i)] = h->wet_gain * LibIReverbDelayLeft(h, left) + h->dry_gain * xl;
      const float xr = h->OutR[static_cast<size_t>(i)];
      gverb_do(h->gverb, xr, &left, &right);
      h->OutR[static_cast<size_t>(i)] = h->wet_gain * LibIReverbDelayRight(h, right) + h->dry_gain * xr;
    }
    if (join) Interleave32(h->OutL.data(), h->OutR.data(), out + static_cast<std::ptrdiff_t>(start) * 2, count, count * 2, 2);
  }
  return 0;
}

int32_t LibIReverbGetChannels(const LibIReverb* handle) { return handle == nullptr ? 0 : handle->channels; }

void Deinterleave16(const int16_t* in, int16_t* left, int16_t* right, int32_t frames, int32_t count,
                    int32_t channels) {
  IReverbSplit(in, left, right, frames, count, channels);
}

void Interleave16(const int16_t* left, const int16_t* right, int16_t* out, int32_t frames, int32_t count,
                  int32_t channels) {
  IReverbJoin(left, right, out, frames, count, channels);
}

void Deinterleave32(const float* in, float* left, float* right, int32_t frames, int32_t count, int32_t channels) {
  IReverbSplit(in, left, right, frames, count, channels);
}

void Interleave32(const float* left, const float* right, float* out, int32_t frames, int32_t count,
                  int32_t channels) {
  IReverbJoin(left, right, out, frames, count, channels);
}

}  // namespace zomirel::audio
