// The denoiser's recurrent network: a dense input layer, three GRUs and two
// dense output layers over weights held as floats.
#pragma once

#include <cstdint>

namespace zomirel {

enum RnnActivation : int32_t {
  kRnnActivationTanh = 0,
  kRnnActivationSigmoid = 1,
  kRnnActivationRelu = 2,
};

struct RnnDenseLayer {
  const float* bias;           // N
  const float* input_weights;  // M*N, weight of input j to neuron i at j*N + i
  int32_t nb_inputs;
  int32_t nb_neurons;
  int32_t activation;
};

// Gates in the order update, reset, candidate. Input weight of input j to
// neuron i of gate g at g*N*M + i*M + j; recurrent weight at g*N*N + i*N + j.
struct RnnGruLayer {
  const float* bias;               // 3N
  const float* input_weights;      // 3N*M
  const float* recurrent_weights;  // 3N*N
  int32_t nb_inputs;
  int32_t nb_neurons;
  int32_t activation;  // of the candidate; the gates use the sigmoid
};

constexpr int kRnnFeatureCount = 42;
constexpr int kRnnBandCount = 22;
constexpr int kRnnInputSize = 24;
constexpr int kRnnVadGruSize = 24;
constexpr int kRnnNoiseGruSize = 48;
constexpr int kRnnDenoiseGruSize = 96;
// Input layer, VAD GRU, noise GRU, denoise GRU, gain output, VAD output.
constexpr int kRnnWeightCount = 87503;

struct RnnModel {
  RnnDenseLayer input_dense;
  RnnGruLayer vad_gru;
  RnnGruLayer noise_gru;
  RnnGruLayer denoise_gru;
  RnnDenseLayer denoise_output;
  RnnDenseLayer vad_output;
};

// Points the six descriptors into `weights` (kRnnWeightCount floats in the
// order input layer weights and bias, VAD GRU input, recurrent, bias, noise
// GRU ..., denoise GRU ..., gain output weights and bias, VAD output weights
// and bias).
void RnnNet_BindModel(RnnModel* model, const float* weights);

float RnnNet_Tansig(float x);
float RnnNet_Sigmoid(float x);
float RnnNet_Relu(float x);

void RnnNet_Dense(const RnnDenseLayer* layer, float* output, const float* input);
void RnnNet_Gru(const RnnGruLayer* layer, float* state, const float* input);

// One frame: 42 features in, 22 band gains and the voice probability out.
void RnnNet_Run(const RnnModel* model, float* vad_state, float* noise_state, float* denoise_state,
                float* gains, float* vad, const float* features);

}  // namespace zomirel
