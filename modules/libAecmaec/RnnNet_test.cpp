/*
 * Checks the network from its parts upwards: activation functions, the weight block's layout, a
 * dense layer and a one-neuron GRU worked by hand, then a whole frame. The layer tests use tiny
 * weights whose results can be followed on paper. The frame test writes into the block after
 * binding, which works because the descriptors point into it.
 */
#include "modules/libAecmaec/RnnNet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zomirel {
namespace rnn_net_test {

TEST(RnnNetTest, ActivationLimitsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Exact comparison is fine at the limits, since these inputs return constants without reaching
  // the table.
  EXPECT_EQ(RnnNet_Tansig(8.0f), 1.0f);
  EXPECT_EQ(RnnNet_Tansig(100.0f), 1.0f);
  EXPECT_EQ(RnnNet_Tansig(-8.0f), -1.0f);
  EXPECT_EQ(RnnNet_Tansig(nan), 0.0f);
  EXPECT_EQ(RnnNet_Tansig(0.0f), 0.0f);
  // Halving 16 gives 8, just where the tanh approximation saturates.
  EXPECT_EQ(RnnNet_Sigmoid(16.0f), 1.0f);
  EXPECT_EQ(RnnNet_Sigmoid(-16.0f), 0.0f);
  EXPECT_EQ(RnnNet_Sigmoid(nan), 0.5f);
  EXPECT_EQ(RnnNet_Sigmoid(0.0f), 0.5f);
  EXPECT_EQ(RnnNet_Relu(-3.0f), 0.0f);
  EXPECT_EQ(RnnNet_Relu(2.5f), 2.5f);
}

TEST(RnnNetTest, TansigFollowsTanhClosely) {
  // Stays inside the limits of -8 and 8, so each tanh value comes from the table and its
  // correction step.
  for (float x = -7.99f; x < 8.0f; x += 0.013f) {
    ASSERT_NEAR(RnnNet_Tansig(x), std::tanh(x), 2e-5f) << x;
    ASSERT_NEAR(RnnNet_Sigmoid(x), 1.0f / (1.0f + std::exp(-x)), 2e-5f) << x;
  }
  // Exactly equal because the sign is stripped before the lookup and put back afterwards.
  EXPECT_EQ(RnnNet_Tansig(-0.5f), -RnnNet_Tansig(0.5f));
}

TEST(RnnNetTest, WeightBlockHoldsTheLayersInOrder) {
  std::vector<float> w(kRnnWeightCount);
  RnnModel m;
  RnnNet_BindModel(&m, w.data());
  const float* base = w.data();
  struct Span {
    const float* p;
    long offset;
  } spans[] = {
      {m.input_dense.input_weights, 0},      {m.input_dense.bias, 1008},
      {m.vad_gru.input_weights, 1032},       {m.vad_gru.recurrent_weights, 2760},
      {m.vad_gru.bias, 4488},                {m.noise_gru.input_weights, 4560},
      {m.noise_gru.recurrent_weights, 17520}, {m.noise_gru.bias, 24432},
      {m.denoise_gru.input_weights, 24576},  {m.denoise_gru.recurrent_weights, 57408},
      {m.denoise_gru.bias, 85056},           {m.denoise_output.input_weights, 85344},
      {m.denoise_output.bias, 87456},        {m.vad_output.input_weights, 87478},
      {m.vad_output.bias, 87502},
  };
  // Each offset is the sum of the sizes before it: 42 * 24 = 1008 input weights, then 24 biases
  // reach 1032, and 3 * 24 * 24 = 1728 more reach 2760. The last bias, at 87502, ends the block of
  // 87503.
  for (const Span& s : spans) EXPECT_EQ(s.p - base, s.offset);
  EXPECT_EQ(m.noise_gru.nb_inputs, 90);
  EXPECT_EQ(m.denoise_gru.nb_inputs, 114);
  EXPECT_EQ(m.noise_gru.activation, kRnnActivationRelu);
  EXPECT_EQ(m.denoise_output.activation, kRnnActivationSigmoid);
  EXPECT_EQ(m.vad_gru.activation, kRnnActivationTanh);
}

TEST(RnnNetTest, DenseLayoutIsInputMajor) {
  // 2 inputs, 3 neurons: weight of input j to neuron i at j*3 + i.
  const float w[] = {1, 2, 3, 10, 20, 30};
  const float b[] = {0.5f, 0, 0};
  RnnDenseLayer l{b, w, 2, 3, 7};  // unknown code computes ReLU
  const float x[] = {1, -1};
  float y[3];
  RnnNet_Dense(&l, y, x);
  // Neuron 1 gets 2 - 20 = -18, which ReLU also clips to 0.
  EXPECT_FLOAT_EQ(y[0], 0.0f);  // 0.5 + 1 - 10 < 0
  EXPECT_FLOAT_EQ(y[1], 0.0f);
  const float x2[] = {1, 0.1f};
  RnnNet_Dense(&l, y, x2);
  // 0.5 + 1 + 0.1 * 10 = 2.5, and neuron 2 gets 3 + 0.1 * 30 = 6. Reading the weights neuron by
  // neuron would give other sums.
  EXPECT_FLOAT_EQ(y[0], 2.5f);
  EXPECT_FLOAT_EQ(y[2], 6.0f);
}

TEST(RnnNetTest, GruAppliesResetBeforeTheRecurrentProduct) {
  // One neuron, one input. Gates: z from bias only, r from bias only.
  const float bias[] = {-100.0f, -100.0f, 0.0f};  // z = 0, r = 0
  const float in_w[] = {0, 0, 1};
  const float rec_w[] = {0, 0, 5};
  RnnGruLayer l{bias, in_w, rec_w, 1, 1, kRnnActivationRelu};
  float h = 2.0f;
  const float x = 0.25f;
  RnnNet_Gru(&l, &h, &x);
  // r = 0 removes the recurrent term entirely: h = relu(0.25)
  EXPECT_FLOAT_EQ(h, 0.25f);
  const float bias2[] = {-100.0f, 100.0f, 0.0f};  // z = 0, r = 1
  RnnGruLayer l2{bias2, in_w, rec_w, 1, 1, kRnnActivationRelu};
  h = 2.0f;
  RnnNet_Gru(&l2, &h, &x);
  // With the reset gate open, the candidate is 0.25 + 5 * 2 = 10.25, and z = 0 takes it whole.
  EXPECT_FLOAT_EQ(h, 10.25f);
  const float bias3[] = {100.0f, 100.0f, 0.0f};  // z = 1 keeps the state
  RnnGruLayer l3{bias3, in_w, rec_w, 1, 1, kRnnActivationRelu};
  h = 2.0f;
  RnnNet_Gru(&l3, &h, &x);
  EXPECT_FLOAT_EQ(h, 2.0f);
}

TEST(RnnNetTest, ZeroInputsAndStatesDependOnBiasesOnly) {
  std::vector<float> w(kRnnWeightCount, 0.0f);
  RnnModel m;
  RnnNet_BindModel(&m, w.data());
  // Non-zero input weights must not matter with zero features and states.
  for (int i = 0; i < 1008; ++i) w[i] = 0.3f;
  // Offsets 87456 and 87502 are the bias positions checked in the layout test above.
  w[87456] = 2.0f;   // first gain bias
  w[87502] = -1.0f;  // VAD bias
  float vad_state[24] = {}, noise_state[48] = {}, denoise_state[96] = {};
  float features[42] = {};
  float gains[22];
  float vad;
  RnnNet_Run(&m, vad_state, noise_state, denoise_state, gains, &vad, features);
  // The gain is sigmoid(2), about 0.881, and the voice output sigmoid(-1), about 0.269; a gain
  // with zero bias stays at 0.5.
  EXPECT_NEAR(gains[0], 1.0f / (1.0f + std::exp(-2.0f)), 1e-4f);
  EXPECT_NEAR(gains[1], 0.5f, 1e-6f);
  EXPECT_NEAR(vad, 1.0f / (1.0f + std::exp(1.0f)), 1e-4f);
  // Zero biases keep every GRU state at zero: candidates are 0, z = 0.5.
  for (float v : denoise_state) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace zomirel
