// The denoiser's trained model: int8 values, each weight = value / 256, in
// the order RnnNet_BindModel expects. The source file is written by
// scripts/train-denoiser.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/RnnNet.h"

namespace zomirel {

extern const int8_t kRnnDenoiseWeights[kRnnWeightCount];

}  // namespace zomirel
