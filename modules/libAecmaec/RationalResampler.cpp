/*
 * Converts 16-bit audio between two sample rates whose ratio is reduced to L/M, block by block.
 * RationalResampler_Configure reduces the rates, picks one kernel from the method and the
 * direction, and prepares the low-pass and, for the interpolating kernels, the phase tables.
 * RationalResampler_Process then calls that kernel for each channel, splitting and rejoining
 * stereo. Filter memory, read position and phase live in the channel, so consecutive blocks join
 * without a seam. Configure must succeed before Process yields output, and RationalResampler_Reset
 * needs the value of up that Configure sets.
 */
#include "modules/libAecmaec/RationalResampler.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/DspGcd.h"
#include "modules/libAecmaec/FilterDesign.h"
#include "modules/libAecmaec/SectionFilter.h"

namespace zomirel {
namespace {

constexpr float kStopbandDb = 90.0f;
constexpr float kPassbandShare = 0.93f;

// The fraction is cut off toward zero after the clamp to the 16-bit range.
int16_t RationalResamplerSaturate(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::min(v, 32767.0f));
}

// Filters data in place. The state arrays carry over between blocks, so each channel must pass its
// samples in order and exactly once.
void LowPass(const RationalResampler* rs, RationalResamplerChannel* ch, float* data, int32_t count) {
  Filter_ProcessFloat(rs->b, rs->a, 2, rs->order / 2, data, count, ch->xState, ch->yState);
}

// Capacity, per channel, that the caller's output provides for n inputs.
int32_t OutputBound(const RationalResampler* rs, int32_t n) {
  // For L/M = 147/160 and n = 480 this is 921, well above the roughly 441 values produced. With M
  // = 1 it is (L + 1) n, enough for the L n outputs of full interpolation.
  return static_cast<int32_t>((static_cast<float>(rs->up) / static_cast<float>(rs->down) + 1.0f) *
                              static_cast<float>(n));
}

// Linear interpolation between successive values of `x` (`previous` before
// the block), one output per phase step; `emit` stores each value.
template <typename Sample, typename Emit>
int32_t Interpolate(RationalResamplerChannel* ch, const RationalResampler* rs, const Sample* x, int32_t n,
                    float previous, Emit emit) {
  // pos is the input index of the newer of the two samples and p selects its weight. Both continue
  // from the previous block.
  int32_t pos = ch->inPos;
  int32_t p = ch->phase;
  int32_t count = 0;
  while (pos < n) {
    // Only index 0 needs the value carried from the block before; a larger starting position
    // already has its older neighbour in this block.
    const float older = pos == 0 ? previous : static_cast<float>(x[pos - 1]);
    emit(count++, static_cast<float>(x[pos]) * rs->frac[p] + older * rs->oneMinusFrac[p]);
    // The phase advances first, because step[p] is the distance that leads to the output of phase
    // p.
    p = (p + 1) % rs->up;
    pos += rs->step[p];
  }
  // When reducing the rate, the last step can jump past the end; the excess becomes the start
  // index in the next block.
  ch->inPos = pos - n;
  ch->phase = p;
  return count;
}

// Keeps every M-th value of `values` starting at decimPhase and carries the
// phase into the next block.
template <typename Value, typename Emit>
int32_t Keep(RationalResamplerChannel* ch, int32_t down, const Value* values, int32_t total, Emit emit) {
  int32_t count = 0;
  int32_t index = ch->decimPhase;
  // With down = 3, ten values and a start of 0, indices 0, 3, 6 and 9 are kept. The index ends at
  // 12, so the next block starts at 2.
  for (; index < total; index += down) emit(count++, values[index]);
  ch->decimPhase = index - total;
  return count;
}

// Puts up - 1 zeros after each input sample and low-pass filters the result at the raised rate,
// which removes the spectral images that the zeros create. The scaling of b in
// RationalResampler_Configure makes up for the lost level.
std::vector<float> ZeroStuffed(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                               int32_t n) {
  std::vector<float> buffer(static_cast<size_t>(rs->up) * n, 0.0f);
  for (int32_t i = 0; i < n; ++i) buffer[static_cast<size_t>(i) * rs->up] = static_cast<float>(x[i]);
  LowPass(rs, ch, buffer.data(), static_cast<int32_t>(buffer.size()));
  return buffer;
}

struct PhaseTables {
  std::vector<int32_t> step;
  std::vector<float> frac;
  std::vector<float> oneMinusFrac;
};

// The tables of each L/M pair met so far; made on first use under the lock
// and never changed or freed afterwards, so readers need no lock.
const PhaseTables& SharedPhaseTables(int32_t l, int32_t m) {
  static std::mutex mutex;
  static auto* tables = new std::map<std::pair<int32_t, int32_t>, std::unique_ptr<PhaseTables>>();
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<PhaseTables>& made = (*tables)[{l, m}];
  if (made) return *made;
  made = std::make_unique<PhaseTables>();
  made->step.resize(static_cast<size_t>(l));
  made->frac.resize(static_cast<size_t>(l));
  made->oneMinusFrac.resize(static_cast<size_t>(l));
  const float r = static_cast<float>(m) / static_cast<float>(l);
  for (int32_t k = 0; k < l; ++k) {
    // The last position is set to m exactly, since l times the rounded ratio could fall just short
    // and lose a whole step. For 2/3 the positions are 1.5 and 3, giving steps 1 and 2 and
    // fractions 0.5 and 0; the steps over one cycle add up to m.
    const float position = k == l - 1 ? static_cast<float>(m) : static_cast<float>(k + 1) * r;
    const int32_t whole = static_cast<int32_t>(position);
    made->step[k] = whole - static_cast<int32_t>(static_cast<float>(k) * r);
    made->frac[k] = position - static_cast<float>(whole);
    made->oneMinusFrac[k] = 1.0f - made->frac[k];
  }
  return *made;
}

// Stores bare pointers into the shared tables, which stay valid because those tables are never
// changed or freed.
void BuildPhaseTables(RationalResampler* rs) {
  const PhaseTables& tables = SharedPhaseTables(rs->up, rs->down);
  rs->step = tables.step.data();
  rs->frac = tables.frac.data();
  rs->oneMinusFrac = tables.oneMinusFrac.data();
}

}  // namespace

void RationalResampler_Linear(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                              int32_t n, int16_t* out, int32_t* count) {
  // y lies between two 16-bit samples, so truncation alone is enough.
  *count = Interpolate(ch, rs, x, n, static_cast<float>(ch->lastSample),
                       [&](int32_t i, float y) { out[i] = static_cast<int16_t>(y); });
  // Becomes the older neighbour of index 0 in the next block. n must be at least 1, which
  // RationalResampler_Process checks.
  ch->lastSample = x[n - 1];
}

// Interpolates first and filters afterwards, so that the low-pass runs at the higher output rate
// and can remove the images left by linear interpolation.
void RationalResampler_FirUp(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x, int32_t n,
                             int16_t* out, int32_t* count) {
  std::vector<float> work(static_cast<size_t>(OutputBound(rs, n)) + 1);
  const int32_t produced = Interpolate(ch, rs, x, n, static_cast<float>(ch->lastSample),
                                       [&](int32_t i, float y) { work[static_cast<size_t>(i)] = y; });
  ch->lastSample = x[n - 1];
  LowPass(rs, ch, work.data(), produced);
  for (int32_t i = 0; i < produced; ++i) out[i] = RationalResamplerSaturate(work[static_cast<size_t>(i)]);
  *count = produced;
}

// Filters at the input rate before interpolating, because content above the output's Nyquist
// frequency would fold back once samples are skipped.
void RationalResampler_FirDown(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                               int32_t n, int16_t* out, int32_t* count) {
  std::vector<float> filtered(x, x + n);
  LowPass(rs, ch, filtered.data(), n);
  *count = Interpolate(ch, rs, filtered.data(), n, ch->lastFiltered,
                       [&](int32_t i, float y) { out[i] = RationalResamplerSaturate(y); });
  // The carried neighbour must be the filtered value; the raw sample would put a jump at the block
  // border.
  ch->lastFiltered = filtered[static_cast<size_t>(n - 1)];
}

void RationalResampler_ZeroStuff(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                                 int32_t n, int16_t* out, int32_t* count) {
  const std::vector<float> buffer = ZeroStuffed(ch, rs, x, n);
  *count = Keep(ch, rs->down, buffer.data(), static_cast<int32_t>(buffer.size()),
                [&](int32_t i, float v) { out[i] = RationalResamplerSaturate(v); });
}

// Used when M is 1: each value at the raised rate is an output, so out needs room for up times n
// samples.
void RationalResampler_Interpolate(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                                   int32_t n, int16_t* out, int32_t* count) {
  const std::vector<float> buffer = ZeroStuffed(ch, rs, x, n);
  for (size_t i = 0; i < buffer.size(); ++i) out[i] = RationalResamplerSaturate(buffer[i]);
  *count = static_cast<int32_t>(buffer.size());
}

// Used when L is 1: the filter runs on the input itself, and only then are samples dropped.
void RationalResampler_Decimate(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                                int32_t n, int16_t* out, int32_t* count) {
  std::vector<float> filtered(x, x + n);
  LowPass(rs, ch, filtered.data(), n);
  *count = Keep(ch, rs->down, filtered.data(), n, [&](int32_t i, float v) { out[i] = RationalResamplerSaturate(v); });
}

// Keeps every down-th sample unfiltered, so content above the new Nyquist frequency folds into the
// output.
void RationalResampler_Drop(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x, int32_t n,
                            int16_t* out, int32_t* count) {
  *count = Keep(ch, rs->down, x, n, [&](int32_t i, int16_t v) { out[i] = v; });
}

void RationalResampler_Reset(RationalResampler* rs) {
  for (RationalResamplerChannel& ch : rs->channel) {
    std::fill(std::begin(ch.xState), std::end(ch.xState), 0.0f);
    std::fill(std::begin(ch.yState), std::end(ch.yState), 0.0f);
    ch.decimPhase = 0;
    ch.inPos = 0;
    // The last phase has fraction 0, so the first output is purely the carried value, zero after a
    // reset. The output therefore runs one input sample late, and phase 0 follows.
    ch.phase = rs->up - 1;
    ch.lastSample = 0;
    ch.lastFiltered = 0.0f;
  }
}

int32_t RationalResampler_Configure(RationalResampler* rs) {
  if (rs->inRate <= 0 || rs->outRate <= 0 || rs->order < 0 || rs->order > kRationalResamplerMaxOrder) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                      "RationalResampler_Configure: bad setup, rates %d -> %d, order %d\n", rs->inRate, rs->outRate,
                      rs->order);
    rs->kernel = nullptr;
    return -1;
  }
  // For 48000 to 44100 the divisor is 300, which gives L = 147 and M = 160.
  const int32_t g = Dsp_Gcd(rs->inRate, rs->outRate);
  const int32_t l = rs->outRate / g;
  const int32_t m = rs->inRate / g;
  if (l > kRationalResamplerMaxPhases) {
    // The phase tables hold at most 10000 phases.
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                      "RationalResampler_Configure: ratio %d/%d needs more than %d phases\n", l, m,
                      kRationalResamplerMaxPhases);
    rs->kernel = nullptr;
    return -1;
  }
  rs->up = l;
  rs->down = m;
  const bool down = m > l;
  switch (rs->method) {
    case 0:
      if (m == 1) {
        rs->kernel = RationalResampler_Interpolate;
      } else if (l == 1) {
        rs->kernel = rs->plainDecimation == 1 ? RationalResampler_Drop : RationalResampler_Decimate;
      } else {
        rs->kernel = RationalResampler_ZeroStuff;
      }
      break;
    case 1:
    // Methods 1 and 2 filter in both directions. Method 3 filters only when lowering the rate,
    // method 4 only when raising it or keeping it, and method 5 not at all.
    case 2:
      rs->kernel = down ? RationalResampler_FirDown : RationalResampler_FirUp;
      break;
    case 3:
      rs->kernel = down ? RationalResampler_FirDown : RationalResampler_Linear;
      break;
    case 4:
      rs->kernel = down ? RationalResampler_Linear : RationalResampler_FirUp;
      break;
    case 5:
      rs->kernel = RationalResampler_Linear;
      break;
    default:
      break;  // the kernel already set stays
  }
  const int32_t high = std::max(l, m);
  // Decided by the kernel rather than the method, so a kernel kept by the default case still gets
  // the setup it reads.
  if (rs->kernel == RationalResampler_ZeroStuff || rs->kernel == RationalResampler_Interpolate ||
      rs->kernel == RationalResampler_Decimate) {
    // The filter runs at L times the input rate; zero-stuffing costs a
    // factor L of gain, restored in the first section.
    const float fs = static_cast<float>(1.0 / (2.0 * high));
    Filter_DesignChebyshev2(rs->order, rs->b, rs->a, kPassbandShare * fs, fs, kStopbandDb);
    for (int32_t i = 0; i < 3; ++i) rs->b[i] *= static_cast<float>(l);
  } else {
    BuildPhaseTables(rs);
    // The filter runs at the lower of the two rates' sides; fs is that
    // rate's Nyquist frequency.
    const float fs = 1.0f / (2.0f * static_cast<float>(high) / static_cast<float>(std::min(l, m)));
    Filter_DesignChebyshev2(rs->order, rs->b, rs->a, kPassbandShare * fs, fs, kStopbandDb);
  }
  RationalResampler_Reset(rs);
  return 0;
}

int32_t RationalResampler_Init(RationalResampler* rs) {
  const int32_t result = RationalResampler_Configure(rs);
  // Configure resets only on success; this call clears the channels after a refusal too, when the
  // null kernel makes Process return no samples.
  RationalResampler_Reset(rs);
  return result;
}

void RationalResampler_Process(RationalResampler* rs, const int16_t* input, int32_t samples, int16_t* output,
                               int32_t* out_count) {
  *out_count = 0;
  // The kernels read x[n - 1], so each channel needs at least one sample.
  if (rs->kernel == nullptr || samples < rs->channels) return;
  if (rs->channels == 1) {
    rs->kernel(&rs->channel[0], rs, input, samples, output, out_count);
    return;
  }
  if (rs->channels != 2) return;
  // An odd trailing sample is left out, since it has no partner.
  const int32_t frames = samples / 2;
  std::vector<int16_t> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) {
    left[static_cast<size_t>(i)] = input[2 * i];
    right[static_cast<size_t>(i)] = input[2 * i + 1];
  }
  const size_t bound = static_cast<size_t>(OutputBound(rs, frames)) + 1;
  std::vector<int16_t> left_out(bound), right_out(bound);
  int32_t left_count = 0, right_count = 0;
  // Each channel has its own state but shares the tables and coefficients. As long as both have
  // seen the same blocks since a reset, their positions and phases agree, so the two counts are
  // equal and right_count can drive the interleaving below.
  rs->kernel(&rs->channel[0], rs, left.data(), frames, left_out.data(), &left_count);
  rs->kernel(&rs->channel[1], rs, right.data(), frames, right_out.data(), &right_count);
  for (int32_t i = 0; i < right_count; ++i) {
    output[2 * i] = left_out[static_cast<size_t>(i)];
    output[2 * i + 1] = right_out[static_cast<size_t>(i)];
  }
  *out_count = 2 * right_count;
}

}  // namespace zomirel
