#include "modules/libAecmaec/DspComplexFft.h"

#include "modules/libAecmaec/DspVector.h"
#include "modules/libAecmaec/SplSinTable.h"

namespace zomirel {
namespace {

constexpr int32_t kMaxStages = 10;  // the sine table covers 1024 points
constexpr int32_t kQuarterTable = 256;

// Both transforms share the butterfly loop; they differ in the sign of the
// twiddle's sine and in how each stage scales its outputs.
struct StageScaling {
  int32_t shift;  // right shift applied to the butterfly outputs
  int32_t round;  // added before that shift (mode 1 only)
};

void RunStage(int16_t* data, int32_t points, int32_t span, int32_t table_shift, int32_t sine_sign, int32_t mode,
              StageScaling scaling) {
  const int32_t step = span << 1;
  for (int32_t m = 0; m < span; ++m) {
    const int32_t t = m << table_shift;
    const int32_t wr = kSplSinTable1024[t + kQuarterTable];
    const int32_t wi = sine_sign * kSplSinTable1024[t];
    for (int32_t i = m; i < points; i += step) {
      int16_t* top = data + 2 * i;
      int16_t* bottom = data + 2 * (i + span);
      int32_t tr = wr * bottom[0] - wi * bottom[1];
      int32_t ti = wr * bottom[1] + wi * bottom[0];
      int32_t qr = top[0];
      int32_t qi = top[1];
      if (mode == 0) {
        tr >>= 15;
        ti >>= 15;
        bottom[0] = static_cast<int16_t>((qr - tr) >> scaling.shift);
        bottom[1] = static_cast<int16_t>((qi - ti) >> scaling.shift);
        top[0] = static_cast<int16_t>((qr + tr) >> scaling.shift);
        top[1] = static_cast<int16_t>((qi + ti) >> scaling.shift);
      } else {
        // Products kept in Q14 with rounding, the other input raised to match.
        tr = (tr + 1) >> 1;
        ti = (ti + 1) >> 1;
        qr <<= 14;
        qi <<= 14;
        const int32_t out_shift = scaling.shift + 14;
        bottom[0] = static_cast<int16_t>((qr - tr + scaling.round) >> out_shift);
        bottom[1] = static_cast<int16_t>((qi - ti + scaling.round) >> out_shift);
        top[0] = static_cast<int16_t>((qr + tr + scaling.round) >> out_shift);
        top[1] = static_cast<int16_t>((qi + ti + scaling.round) >> out_shift);
      }
    }
  }
}

}  // namespace

int32_t Dsp_ComplexFft(int16_t* data, int32_t stages, int32_t mode) {
  if (stages < 0 || stages > kMaxStages) return -1;
  const int32_t points = 1 << stages;
  int32_t table_shift = kMaxStages - 1;
  for (int32_t span = 1; span < points; span <<= 1, --table_shift)
    RunStage(data, points, span, table_shift, -1, mode, StageScaling{1, 16384});
  return 0;
}

int32_t Dsp_ComplexIfft(int16_t* data, int32_t stages, int32_t mode) {
  if (stages < 0 || stages > kMaxStages) return -1;
  const int32_t points = 1 << stages;
  int32_t scale = 0;
  int32_t table_shift = kMaxStages - 1;
  for (int32_t span = 1; span < points; span <<= 1, --table_shift) {
    // Scale only as far as this stage's growth needs.
    const int32_t peak = Dsp_MaxAbsInt16(data, 2 * points);
    int32_t shift = 0;
    if (peak > 13573) ++shift;
    if (peak > 27146) ++shift;
    scale += shift;
    RunStage(data, points, span, table_shift, +1, mode, StageScaling{shift, 8192 << shift});
  }
  return scale;
}

}  // namespace zomirel
