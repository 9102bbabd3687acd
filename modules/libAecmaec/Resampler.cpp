/*
 * Converts 16-bit mono audio between two sample rates in fixed point. Resampler_Init divides rates
 * above 48 kHz down with a pre or post stage, picks one core kernel from the ratio that remains,
 * and stores function pointers, steps and batch sizes in the state. Resampler_Process relies on
 * that state alone: it passes the input straight to the kernel, or runs 10 ms pieces through pre
 * stage, kernel and post stage. Init must succeed before Process will run.
 */
#include "modules/libAecmaec/Resampler.h"

#include <algorithm>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/DspGcd.h"
#include "modules/libAecmaec/ResamplerDownBy2AllPass.h"
#include "modules/libAecmaec/ResamplerFixedPoint.h"
#include "modules/libAecmaec/ResamplerKernels.h"

namespace zomirel {
namespace {

using namespace resampler_fp;

constexpr int32_t kMinRate = 8000;
// Bounds the scratch buffers in Resampler_Process: 10 ms at 192000 Hz is 1920 samples, which the
// 4:1 stage turns into 480, exactly kResamplerMaxBatch.
constexpr int32_t kMaxRate = 192000;
// 39809 exceeds the signed 16 bits that Smulwb reads, so it is stored less 65536 and applied as
// Smlawb(y, y, c), which adds the y back.
constexpr int32_t kDown2Even = 39809 - 65536;
constexpr int32_t kDown2Odd = 9872;

}  // namespace

int32_t Resampler_Init(ResamplerState* st, int32_t in, int32_t out) {
  std::memset(st, 0, sizeof(*st));
  if (in < kMinRate || in > kMaxRate || out < kMinRate || out > kMaxRate) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Resampler_Init: unsupported rates %d -> %d\n",
                      in, out);
    return -1;
  }
  if (in > 96000) {
    st->nPreDownsamplers = 2;
    st->down_pre_function = Resampler_Down4;
  } else if (in > 48000) {
    st->nPreDownsamplers = 1;
    st->down_pre_function = Resampler_DownBy2AllPass;
  }
  if (out > 96000) {
    st->nPostUpsamplers = 2;
    st->up_post_function = Resampler_Up4;
  } else if (out > 48000) {
    st->nPostUpsamplers = 1;
    st->up_post_function = Resampler_Up2;
  }
  if (st->nPreDownsamplers + st->nPostUpsamplers > 0) {
    // Shifting by 13 and then by 3 keeps out << 13 inside 32 bits at 192000. The loop rounds up so
    // that a batch's output length is not cut short: 96000 to 44100 starts at 30104, which gives
    // 440 samples for 960, and ends at 30106, which gives 441.
    st->ratio_Q16 = ((out << 13) / in) << 3;
    while (Smulww(st->ratio_Q16, in) < out) ++st->ratio_Q16;
    st->batchSizePrePost = in / 100;
    in >>= st->nPreDownsamplers;
    out >>= st->nPostUpsamplers;
  }
  st->batchSize = in / 100;
  if (in % 100 != 0) {
    // The kernels restart their position at zero in each batch, so a batch must hold whole ratio
    // cycles: 11025 to 16000 has a gcd of 25, which makes the cycle and the batch 441 samples.
    const int32_t cycle = in / Dsp_Gcd(in, out);
    const int32_t cycles = kResamplerMaxBatch / cycle;
    st->batchSize = cycles == 0 ? kResamplerMaxBatch : cycles * cycle;
  }
  int32_t up2 = 0;
  int32_t down2 = 0;
  auto iir_fir_over_up2 = [&] {
    st->resampler_function = Resampler_IirFir;
    up2 = 1;
    st->up2_function = in > 24000 ? Resampler_Up2 : Resampler_Up2HQ;
  };
  auto down_fir = [&](int32_t fracs, const int16_t* coefs, int32_t halve) {
    st->resampler_function = Resampler_DownFir;
    st->FIR_Fracs = fracs;
    st->Coefs = coefs;
    down2 = halve;
  };
  auto arma4 = [&](const int16_t* coefs) {
    st->resampler_function = Resampler_IirFir;
    st->Coefs = coefs;
  };
  if (out > in) {
    if (out == 2 * in)
      st->resampler_function = Resampler_Up2HQWrapper;
    else
      iir_fir_over_up2();
  } else if (out < in) {
    if (4 * out == 3 * in) down_fir(3, kResampler3_4Coefs, 0);
    else if (3 * out == 2 * in) down_fir(2, kResampler2_3Coefs, 0);
    else if (2 * out == in) down_fir(1, kResampler1_2Coefs, 0);
    else if (8 * out == 3 * in) down_fir(3, kResampler3_8Coefs, 0);
    else if (3 * out == in) down_fir(1, kResampler1_3Coefs, 0);
    else if (4 * out == in) down_fir(1, kResampler1_2Coefs, 1);
    else if (6 * out == in) down_fir(1, kResampler1_3Coefs, 1);
    else if (441 * out == 80 * in) arma4(kResampler80_441Arma4Coefs);
    else if (441 * out == 120 * in) arma4(kResampler120_441Arma4Coefs);
    else if (441 * out == 160 * in) arma4(kResampler160_441Arma4Coefs);
    else if (441 * out == 240 * in) arma4(kResampler240_441Arma4Coefs);
    else if (441 * out == 320 * in) arma4(kResampler320_441Arma4Coefs);
    else iir_fir_over_up2();
  } else {
    st->resampler_function = Resampler_CopySameRate;
  }
  // One flag serves both batching kernels: Resampler_IirFir reads it as doubled input,
  // Resampler_DownFir as halved input.
  st->input2x = up2 | down2;
  // Input step per output sample, rounded up so that no extra sample appears: 44100 to 16000 gives
  // 180632, raised to 180634, and 160 steps then just pass the limit of 441 << 16.
  st->invRatio_Q16 = static_cast<int32_t>((static_cast<int64_t>(in) << (14 + up2 - down2)) / out) << 2;
  while (Smulww(st->invRatio_Q16, out << down2) < (in << up2)) ++st->invRatio_Q16;
  // Set last, so a rejected rate pair leaves it zero and Resampler_Process refuses the state.
  st->magic_number = kResamplerMagic;
  return 0;
}

int32_t Resampler_Process(ResamplerState* st, int16_t* out, const int16_t* in, int32_t count) {
  if (st->magic_number != kResamplerMagic) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Resampler_Process: state not initialised\n");
    return -1;
  }
  if (st->nPreDownsamplers + st->nPostUpsamplers == 0) {
    st->resampler_function(st, out, in, count);
    return 0;
  }
  int16_t pre[kResamplerMaxBatch];
  int16_t post[kResamplerMaxBatch];
  while (count > 0) {
    const int32_t n = std::min(count, st->batchSizePrePost);
    const int32_t m = Smulwb(st->ratio_Q16, n);
    if (st->nPreDownsamplers > 0) {
      st->down_pre_function(st->sDownPre, pre, in, n);
      st->resampler_function(st, st->nPostUpsamplers > 0 ? post : out, pre, n >> st->nPreDownsamplers);
    } else {
      st->resampler_function(st, post, in, n);
    }
    if (st->nPostUpsamplers > 0) st->up_post_function(st->sUpPost, out, post, m >> st->nPostUpsamplers);
    in += n;
    out += m;
    count -= n;
  }
  return 0;
}

int32_t Resampler_Reset(ResamplerState* st) {
  std::memset(st->sDown2, 0, sizeof(st->sDown2));
  std::memset(st->sIIR, 0, sizeof(st->sIIR));
  std::memset(st->sFIR, 0, sizeof(st->sFIR));
  std::memset(st->sDownPre, 0, sizeof(st->sDownPre));
  std::memset(st->sUpPost, 0, sizeof(st->sUpPost));
  return 0;
}

void Resampler_Down4(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  for (int32_t k = 0; k < count / 4; ++k) {
    // A pair's sum shifted by 9 is its mean in Q10, so averaging does the first halving and the
    // all-pass pair the second.
    const int32_t a = (static_cast<int32_t>(in[4 * k]) + in[4 * k + 1]) << 9;
    int32_t y = a - s[0];
    int32_t x = Smlawb(y, y, kDown2Even);
    int32_t sum = s[0] + x;
    s[0] = a + x;
    const int32_t b = (static_cast<int32_t>(in[4 * k + 2]) + in[4 * k + 3]) << 9;
    y = b - s[1];
    x = Smulwb(y, kDown2Odd);
    sum = sum + s[1] + x;
    s[1] = b + x;
    // Ten bits undo the Q10 scale and one averages the two branches: a settled input of 1000 gives
    // a sum of 2048000 and comes out as 1000.
    out[k] = Sat16(RshiftRound(sum, 11));
  }
}

void Resampler_AllPoleInt16(int32_t* s, int32_t* out, const int16_t* in, const int16_t* c, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t y = s[0] + (static_cast<int32_t>(in[k]) << 8);
    out[k] = y;
    // Two extra bits make the 16-bit shift in Smlawb act as the 14-bit shift that Q14 coefficients
    // need.
    const int32_t y4 = y << 2;
    s[0] = Smlawb(s[1], y4, c[0]);
    s[1] = Smulwb(y4, c[1]);
  }
}

}  // namespace zomirel
