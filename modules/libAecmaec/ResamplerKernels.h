// Conversion kernels of the fixed-point resampler: IIR/FIR interpolation,
// FIR decimation, 2x and 4x up-sampling and the equal-rate copy.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/Resampler.h"

namespace zomirel {

// Coefficient tables: two AR coefficients (Q14) then six FIR taps per phase.
extern const int16_t kResampler3_4Coefs[2 + 3 * 6];
extern const int16_t kResampler2_3Coefs[2 + 2 * 6];
extern const int16_t kResampler1_2Coefs[2 + 6];
extern const int16_t kResampler3_8Coefs[2 + 3 * 6];
extern const int16_t kResampler1_3Coefs[2 + 6];
// Fourth-order ARMA pre-filters of the x:441 interpolations.
extern const int16_t kResampler80_441Arma4Coefs[7];
extern const int16_t kResampler120_441Arma4Coefs[7];
extern const int16_t kResampler160_441Arma4Coefs[7];
extern const int16_t kResampler240_441Arma4Coefs[7];
extern const int16_t kResampler320_441Arma4Coefs[7];

void Resampler_IirFir(ResamplerState* state, int16_t* out, const int16_t* in, int32_t count);
void Resampler_Arma4(int32_t* state, int16_t* out, const int16_t* in, const int16_t* coefs, int32_t count);
void Resampler_DownFir(ResamplerState* state, int16_t* out, const int16_t* in, int32_t count);
void Resampler_Up2HQ(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void Resampler_Up2HQWrapper(ResamplerState* state, int16_t* out, const int16_t* in, int32_t count);
void Resampler_Up2(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void Resampler_Up4(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void Resampler_CopySameRate(ResamplerState* state, int16_t* out, const int16_t* in, int32_t count);

}  // namespace zomirel
