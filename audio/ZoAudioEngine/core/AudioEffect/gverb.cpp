/*
 * Builds and runs a reverberator that handles one sample per call. The input is smoothed and
 * diffused, then stored in a tap delay whose early reflections feed four recirculating lines. The
 * lines' damped outputs are mixed back into them and also summed with the reflections and the
 * input, and that sum passes through separate left and right diffuser chains. All state lives in
 * the Gverb object, so each independent mono stream needs its own. Construction follows a fixed
 * order, since line lengths come from the room size, and gains and diffuser sizes from those
 * lengths.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/gverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace zomirel::audio {
namespace {

constexpr float kGverbSpeedOfSound = 340.0f;
constexpr double kGverbFdnRatios[4] = {1.0, 0.81649, 0.7071, 0.63245};
constexpr double kGverbTapRatios[4] = {0.41, 0.3, 0.155, 0.0};

// Values this small only cost time (denormals) and are never heard.
float GverbFlushTiny(float w) {
  uint32_t bits;
  std::memcpy(&bits, &w, sizeof bits);
  // The exponent field is below 16 for magnitudes under 2^-111, about 3.9e-34, which takes in zero
  // and all denormals. NaN and infinity have the field at 255 and pass through.
  return ((bits >> 23) & 0xffu) < 16u ? 0.0f : w;
}

void GverbMakeDiffusers(GverbDiffuser* difs, double diffscale, int32_t a, int32_t b) {
  // The offsets a and b cancel: 210 + 159 + 562 + 410 = 1341 whatever they are. Since diffscale is
  // the shortest line divided by 1341, each chain's total delay stays close to that line's length,
  // while a and b make the left and right stages differ.
  const int32_t sizes[4] = {static_cast<int32_t>(210 * diffscale), static_cast<int32_t>((159 + a) * diffscale),
                            static_cast<int32_t>((562 - a + b) * diffscale),
                            static_cast<int32_t>((410 - b) * diffscale)};
  const float coeffs[4] = {0.75f, 0.75f, 0.625f, 0.625f};
  for (int i = 0; i < 4; ++i) diffuser_make(&difs[i], sizes[i], coeffs[i]);
}

void GverbComputeFdnGains(Gverb* p) {
  // A pass through a line of n samples costs alpha^n, so lines of different length decay at the
  // same rate per second. With alpha = 0.001^(1/384000) and n = 9317 the gain is about -0.846.
  for (int i = 0; i < 4; ++i) p->fdngains[i] = static_cast<float>(-std::pow(p->alpha, p->fdnlens[i]));
}

}  // namespace

void damper_make(GverbDamper* p, float damping) {
  p->damping = damping;
  p->state = 0;
}

void damper_flush(GverbDamper* p) { p->state = 0; }

float damper_do(GverbDamper* p, float x) {
  // One-pole low-pass: a damping of 0 passes the input unchanged, and values nearer 1 smooth more.
  // With 0.1, an impulse of 1 gives 0.9, then 0.09.
  const double y = static_cast<double>(x) * (1.0 - p->damping) + static_cast<double>(p->state) * p->damping;
  p->state = static_cast<float>(y);
  return p->state;
}

void diffuser_make(GverbDiffuser* p, int32_t size, float coeff) {
  // At least one slot, because the index is taken modulo the buffer size.
  p->buf.assign(static_cast<size_t>(std::max(size, 1)), 0.0f);
  p->index = 0;
  p->coeff = coeff;
}

void diffuser_flush(GverbDiffuser* p) { std::fill(p->buf.begin(), p->buf.end(), 0.0f); }

float diffuser_do(GverbDiffuser* p, float x) {
  const float y = p->buf[static_cast<size_t>(p->index)];
  // All-pass step: y is the value stored one buffer length ago. With coeff 0.75, an impulse of 1
  // gives 0.75 at once and 1 - 0.75 × 0.75 = 0.4375 one buffer length later.
  const float w = GverbFlushTiny(x - y * p->coeff);
  p->buf[static_cast<size_t>(p->index)] = w;
  p->index = (p->index + 1) % static_cast<int32_t>(p->buf.size());
  return y + p->coeff * w;
}

void fixeddelay_make(GverbFixedDelay* p, int32_t size) {
  p->buf.assign(static_cast<size_t>(std::max(size, 1)), 0.0f);
  p->index = 0;
}

void fixeddelay_flush(GverbFixedDelay* p) { std::fill(p->buf.begin(), p->buf.end(), 0.0f); }

float fixeddelay_read(const GverbFixedDelay* p, int32_t n) {
  const int32_t size = static_cast<int32_t>(p->buf.size());
  // The index marks the next slot to write, so n = 1 is the newest sample and n = size the oldest.
  // n must lie in 0 to size; adding size keeps the modulo operand from going negative.
  return p->buf[static_cast<size_t>((p->index - n + size) % size)];
}

void fixeddelay_write(GverbFixedDelay* p, float x) {
  p->buf[static_cast<size_t>(p->index)] = x;
  p->index = (p->index + 1) % static_cast<int32_t>(p->buf.size());
}

Gverb* gverb_new(int32_t rate, float maxroomsize, float roomsize, float revtime, float damping, float spread,
                 float inputbandwidth, float earlylevel, float taillevel) {
  // The network lines are sized from the largest room; a room beyond it
  // would read outside them.
  if (rate <= 0 || rate > 384000 || !(maxroomsize > 0) || maxroomsize > 1000 || !(roomsize > 0) ||
      roomsize > maxroomsize || !(revtime > 0) || static_cast<int64_t>(rate * revtime) < 1) {
    return nullptr;
  }
  auto* p = new (std::nothrow) Gverb;
  if (p == nullptr) return nullptr;
  p->rate = rate;
  p->inputbandwidth = inputbandwidth;
  p->taillevel = taillevel;
  p->earlylevel = earlylevel;
  p->maxroomsize = maxroomsize;
  p->roomsize = roomsize;
  p->revtime = revtime;
  p->fdndamping = damping;
  p->maxdelay = static_cast<int32_t>(maxroomsize * static_cast<float>(rate) / kGverbSpeedOfSound);
  p->largestdelay = static_cast<int32_t>(static_cast<float>(rate) * roomsize / kGverbSpeedOfSound);

  damper_make(&p->inputdamper, 1.0f - inputbandwidth);
  for (int i = 0; i < 4; ++i) {
    fixeddelay_make(&p->fdndels[i], p->maxdelay + 1000);
    damper_make(&p->fdndamps[i], damping);
  }
  // Per-sample factor that reaches 0.001, or -60 dB, after rate × revtime samples. The check above
  // keeps that count from being 0, which would divide by zero.
  p->alpha = std::pow(0.001, 1.0 / static_cast<int32_t>(static_cast<float>(rate) * revtime));
  for (int i = 0; i < 4; ++i) {
    // Ties to even, as the default rounding mode does.
    p->fdnlens[i] = static_cast<int32_t>(std::nearbyint(p->largestdelay * kGverbFdnRatios[i]));
  }
  GverbComputeFdnGains(p);

  const double diffscale = static_cast<double>(p->fdnlens[3]) / 1341.0;
  GverbMakeDiffusers(p->ldifs, diffscale, static_cast<int32_t>(spread * 0.125541),
                     static_cast<int32_t>(3 * spread * 0.854046));
  GverbMakeDiffusers(p->rdifs, diffscale, static_cast<int32_t>(spread * -0.568366),
                     static_cast<int32_t>(3 * spread * -0.126815));

  fixeddelay_make(&p->tapdelay, kGverbTapDelaySamples);
  for (int i = 0; i < 4; ++i) {
    // The 5 samples keep the last tap, whose ratio is 0, from reading the slot about to be
    // overwritten. The cap keeps large rooms inside the tap delay.
    p->taps[i] = std::min(static_cast<int32_t>(p->largestdelay * kGverbTapRatios[i] + 5.0), kGverbTapDelaySamples - 1);
    p->tapgains[i] = static_cast<float>(std::pow(p->alpha, p->taps[i]));
  }
  return p;
}

void gverb_free(Gverb* p) { delete p; }

void gverb_flush(Gverb* p) {
  if (p == nullptr) return;
  damper_flush(&p->inputdamper);
  for (int i = 0; i < 4; ++i) {
    fixeddelay_flush(&p->fdndels[i]);
    damper_flush(&p->fdndamps[i]);
    diffuser_flush(&p->ldifs[i]);
    diffuser_flush(&p->rdifs[i]);
    p->d[i] = p->u[i] = p->f[i] = 0;
  }
  fixeddelay_flush(&p->tapdelay);
}

void gverb_set_revtime(Gverb* p, float revtime) {
  if (p == nullptr || !(revtime > 0)) return;
  p->revtime = revtime;
  p->alpha = static_cast<float>(std::pow(0.001f, 1.0f / (static_cast<float>(p->rate) * revtime)));
  // Only gains change; the lines keep their contents, so sound already in the network decays at
  // the new rate.
  GverbComputeFdnGains(p);
}

void gverb_set_earlylevel(Gverb* p, float earlylevel) {
  if (p != nullptr) p->earlylevel = earlylevel;
}

void gverb_do(Gverb* p, float x, float* out_left, float* out_right) {
  // A bad sample would recirculate in the lines, so it becomes silence before touching any state.
  // NaN needs its own test because it compares false with the limit.
  if (std::isnan(x) || std::fabs(x) > 100000.0f) x = 0.0f;
  float z = damper_do(&p->inputdamper, x);
  z = diffuser_do(&p->ldifs[0], z);
  // Taps and lines are read before this call's writes, so a length of n means exactly n calls ago.
  for (int i = 0; i < 4; ++i) p->u[i] = p->tapgains[i] * fixeddelay_read(&p->tapdelay, p->taps[i]);
  fixeddelay_write(&p->tapdelay, z);
  for (int i = 0; i < 4; ++i) {
    p->d[i] = damper_do(&p->fdndamps[i], p->fdngains[i] * fixeddelay_read(&p->fdndels[i], p->fdnlens[i]));
  }
  const float e = p->earlylevel;
  const float t = p->taillevel;
  const float* u = p->u;
  const float* d = p->d;
  const float sum = u[0] * e + d[0] * t - (u[1] * e + d[1] * t) + u[2] * e + d[2] * t - (u[3] * e + d[3] * t) + x * e;
  // The four rows are orthogonal and of unit length, so mixing keeps the energy; decay comes from
  // the line gains and dampers alone.
  p->f[0] = 0.5f * (d[0] + d[1] - d[2] - d[3]);
  p->f[1] = 0.5f * (d[0] - d[1] - d[2] + d[3]);
  p->f[2] = 0.5f * (-d[0] + d[1] - d[2] + d[3]);
  p->f[3] = 0.5f * (d[0] + d[1] + d[2] + d[3]);
  for (int i = 0; i < 4; ++i) fixeddelay_write(&p->fdndels[i], u[i] + p->f[i]);
  float left = sum;
  float right = sum;
  // Starts at 1 because left stage 0 has already diffused the input. Both sides start from the
  // same sum and differ only through their buffer lengths.
  for (int i = 1; i < 4; ++i) {
    left = diffuser_do(&p->ldifs[i], left);
    right = diffuser_do(&p->rdifs[i], right);
  }
  *out_left = left;
  *out_right = right;
}

}  // namespace zomirel::audio
