/*
 * Halves the sample rate: even and odd input samples each pass through their own first-order
 * all-pass section, and the mean of the two branches becomes one output sample, so the filtering
 * already runs at the lower rate.
 */
#include "modules/libAecmaec/ResamplerDownBy2AllPass.h"

#include "modules/libAecmaec/ResamplerFixedPoint.h"

namespace zomirel {

namespace {
constexpr int32_t kResamplerDownBy2AllPassDown2Even = 39809 - 65536;  // (0.60744 + z^-1) / (1 + 0.60744 z^-1)
constexpr int32_t kResamplerDownBy2AllPassDown2Odd = 9872;            // (0.15063 + z^-1) / (1 + 0.15063 z^-1)
}  // namespace

void Resampler_DownBy2AllPass(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  using namespace resampler_fp;
  for (int32_t k = 0; k < count / 2; ++k) {
    int32_t a = static_cast<int32_t>(in[2 * k]) << 10;
    int32_t y = a - s[0];
    int32_t x = Smlawb(y, y, kResamplerDownBy2AllPassDown2Even);
    int32_t sum = s[0] + x;
    s[0] = a + x;
    const int32_t b = static_cast<int32_t>(in[2 * k + 1]) << 10;
    y = b - s[1];
    x = Smulwb(y, kResamplerDownBy2AllPassDown2Odd);
    sum = sum + s[1] + x;
    s[1] = b + x;
    // The shift of 11 removes the Q10 scale and halves the two-branch sum.
    out[k] = Sat16(RshiftRound(sum, 11));
  }
}

}  // namespace zomirel
