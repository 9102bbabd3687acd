/*
 * Evaluates a small recurrent network one frame at a time, on float weights it does not copy.
 * RnnNet_BindModel walks a flat weight block and points each layer into it, so the block must
 * outlive the model. RnnNet_Run then chains the layers, feeding each GRU's new state to later
 * ones. The three state arrays belong to the caller and carry the memory from frame to frame.
 */
#include "modules/libAecmaec/RnnNet.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zomirel {
namespace {

// tanh(0.04 i) rounded to six decimals, with the three entries the
// approximation has always used in place of the rounded values.
const std::array<float, 201>& TansigTable() {
  // Built on the first call and shared by later ones.
  static const std::array<float, 201> table = [] {
    std::array<float, 201> t{};
    for (int i = 0; i <= 200; ++i)
      t[i] = static_cast<float>(std::round(std::tanh(0.04 * i) * 1e6) / 1e6);
    // tanh(2.8) is about 0.9926315, which would round to 0.992632.
    t[70] = 0.992631f;
    t[170] = 0.999997f;
    t[190] = 1.0f;
    t[200] = 1.0f;
    return t;
  }();
  return table;
}

// A code that is neither tanh nor sigmoid falls through to ReLU.
float Activate(int32_t code, float x) {
  switch (code) {
    case kRnnActivationTanh: return RnnNet_Tansig(x);
    case kRnnActivationSigmoid: return RnnNet_Sigmoid(x);
    default: return RnnNet_Relu(x);
  }
}

}  // namespace

float RnnNet_Tansig(float x) {
  // Must come first: NaN fails both range tests below, and converting it to an int index is
  // undefined.
  if (std::isnan(x)) return 0.0f;
  if (x >= 8.0f) return 1.0f;
  if (x <= -8.0f) return -1.0f;
  float sign = 1.0f;
  if (x < 0) {
    x = -x;
    sign = -1.0f;
  }
  // Picks the nearest table node, then corrects with a second-order Taylor step. For x = 0.5, i =
  // 13, the node is 0.52 with y = 0.4777, the remainder is -0.02, and the result is about 0.46212.
  // Since |x| < 8 here, i stays within 0 to 200.
  const int i = static_cast<int>(std::floor(0.5f + 25.0f * x));
  x -= 0.04f * static_cast<float>(i);
  const float y = TansigTable()[i];
  const float dy = 1.0f - y * y;
  return sign * (y + x * dy * (1.0f - y * x));
}

// Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, so it saturates at -16 and 16 and maps NaN to 0.5.
float RnnNet_Sigmoid(float x) { return 0.5f + 0.5f * RnnNet_Tansig(0.5f * x); }

float RnnNet_Relu(float x) { return x < 0.0f ? 0.0f : x; }

void RnnNet_Dense(const RnnDenseLayer* layer, float* output, const float* input) {
  const int m = layer->nb_inputs;
  const int n = layer->nb_neurons;
  // The output is written before the input is read, so the two arrays must not overlap.
  for (int i = 0; i < n; ++i) output[i] = layer->bias[i];
  for (int j = 0; j < m; ++j) {
    const float x = input[j];
    const float* w = layer->input_weights + j * n;
    for (int i = 0; i < n; ++i) output[i] += w[i] * x;
  }
  for (int i = 0; i < n; ++i) output[i] = Activate(layer->activation, output[i]);
}

void RnnNet_Gru(const RnnGruLayer* layer, float* state, const float* input) {
  // Sizes the stack buffers, so a layer may have at most 128 neurons; the largest bound below has
  // 96.
  constexpr int kMaxNeurons = 128;
  const int m = layer->nb_inputs;
  const int n = layer->nb_neurons;
  float z[kMaxNeurons];
  float r[kMaxNeurons];
  float h[kMaxNeurons];
  float rh[kMaxNeurons];
  auto gate_sum = [&](int gate, int i, const float* recurrent_input) {
    float sum = layer->bias[gate * n + i];
    const float* w = layer->input_weights + gate * n * m + i * m;
    for (int j = 0; j < m; ++j) sum += w[j] * input[j];
    const float* u = layer->recurrent_weights + gate * n * n + i * n;
    for (int j = 0; j < n; ++j) sum += u[j] * recurrent_input[j];
    return sum;
  };
  for (int i = 0; i < n; ++i) z[i] = RnnNet_Sigmoid(gate_sum(0, i, state));
  for (int i = 0; i < n; ++i) r[i] = RnnNet_Sigmoid(gate_sum(1, i, state));
  // The reset gate scales the old state before the candidate's recurrent product, not after it.
  for (int i = 0; i < n; ++i) rh[i] = r[i] * state[i];
  for (int i = 0; i < n; ++i) h[i] = Activate(layer->activation, gate_sum(2, i, rh));
  // The state changes only here, once all gates have read the old one. z = 1 keeps the old value
  // and z = 0 takes the candidate; with z = 0.5, state 2 and candidate 4 give 3.
  for (int i = 0; i < n; ++i) state[i] = z[i] * state[i] + (1.0f - z[i]) * h[i];
}

void RnnNet_BindModel(RnnModel* model, const float* w) {
  // Both lambdas advance the shared cursor w, so the order of the calls below defines the block's
  // layout.
  auto dense = [&w](RnnDenseLayer& l, int m, int n, int32_t act) {
    l.input_weights = w;
    w += m * n;
    l.bias = w;
    w += n;
    l.nb_inputs = m;
    l.nb_neurons = n;
    l.activation = act;
  };
  auto gru = [&w](RnnGruLayer& l, int m, int n, int32_t act) {
    l.input_weights = w;
    w += 3 * n * m;
    l.recurrent_weights = w;
    w += 3 * n * n;
    l.bias = w;
    w += 3 * n;
    l.nb_inputs = m;
    l.nb_neurons = n;
    l.activation = act;
  };
  dense(model->input_dense, kRnnFeatureCount, kRnnInputSize, kRnnActivationTanh);
  gru(model->vad_gru, kRnnInputSize, kRnnVadGruSize, kRnnActivationTanh);
  gru(model->noise_gru, kRnnInputSize + kRnnVadGruSize + kRnnFeatureCount, kRnnNoiseGruSize, kRnnActivationRelu);
  gru(model->denoise_gru, kRnnVadGruSize + kRnnNoiseGruSize + kRnnFeatureCount, kRnnDenoiseGruSize,
      kRnnActivationRelu);
  dense(model->denoise_output, kRnnDenoiseGruSize, kRnnBandCount, kRnnActivationSigmoid);
  dense(model->vad_output, kRnnVadGruSize, 1, kRnnActivationSigmoid);
}

void RnnNet_Run(const RnnModel* model, float* vad_state, float* noise_state, float* denoise_state,
                float* gains, float* vad, const float* features) {
  float dense_out[kRnnInputSize];
  float noise_input[kRnnInputSize + kRnnVadGruSize + kRnnFeatureCount];
  float denoise_input[kRnnVadGruSize + kRnnNoiseGruSize + kRnnFeatureCount];
  RnnNet_Dense(&model->input_dense, dense_out, features);
  RnnNet_Gru(&model->vad_gru, vad_state, dense_out);
  RnnNet_Dense(&model->vad_output, vad, vad_state);
  // The order of the parts must match the trained weights: 24 + 24 + 42 = 90 inputs here, and 24 +
  // 48 + 42 = 114 for the last GRU. vad_state already holds this frame's value.
  std::copy_n(dense_out, kRnnInputSize, noise_input);
  std::copy_n(vad_state, kRnnVadGruSize, noise_input + kRnnInputSize);
  std::copy_n(features, kRnnFeatureCount, noise_input + kRnnInputSize + kRnnVadGruSize);
  RnnNet_Gru(&model->noise_gru, noise_state, noise_input);
  std::copy_n(vad_state, kRnnVadGruSize, denoise_input);
  std::copy_n(noise_state, kRnnNoiseGruSize, denoise_input + kRnnVadGruSize);
  std::copy_n(features, kRnnFeatureCount, denoise_input + kRnnVadGruSize + kRnnNoiseGruSize);
  RnnNet_Gru(&model->denoise_gru, denoise_state, denoise_input);
  RnnNet_Dense(&model->denoise_output, gains, denoise_state);
}

}  // namespace zomirel
