#include "modules/libAecmaec/EchoEstimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "modules/libAecmaec/NsInst.h"
#include "modules/tools/NsTestInstance.h"

namespace zomirel {
namespace echo_estimate_test {

using voice_test::MakeNs;
using voice_test::NsPtr;

// The reference against the input: cancelling it is no echo, adding to it is.
TEST(EchoEstimateTest, EnergyComparisonDecidesTrustAndActivity) {
  struct Case {
    const char* name;
    int reference_factor;  // reference = factor x input
    float trust;
    uint32_t activity;
  };
  for (const Case& c : {Case{"r = -x", -1, 2.0f, 0}, Case{"zero", 0, 0.6f, 0}, Case{"r = 2x", 2, 0.4f, 1}}) {
    NsPtr ns = MakeNs(16000, 20);
    ASSERT_NE(ns, nullptr);
    const std::vector<int16_t> in = voice_test::WhiteNoise(320 * 40, 1000, 31);
    std::vector<int16_t> ref(in.size());
    for (size_t i = 0; i < in.size(); ++i) ref[i] = static_cast<int16_t>(c.reference_factor * in[i]);
    std::vector<int16_t> out(320);
    uint32_t activity = 9;
    for (size_t f = 0; f < 40; ++f) {
      ASSERT_EQ(Ns_Process(ns.get(), in.data() + 320 * f, ref.data() + 320 * f, out.data(), 320, &activity), 0);
      if (c.activity == 0) {
        ASSERT_EQ(activity, 0u) << c.name << " frame " << f;
      }
    }
    EXPECT_EQ(activity, c.activity) << c.name;
    EXPECT_EQ(EchoEstimate_Trust(ns.get()), c.trust) << c.name << " ratio " << ns->smoothed_echo_ratio_db;
  }
}

// Input that is all echo (the reference carries the same signal) is
// suppressed far below the floor of noise suppression alone, at every rate.
TEST(EchoEstimateTest, PureEchoIsSuppressedAtEveryRate) {
  for (int32_t rate : {8000, 16000, 32000}) {
    for (int16_t ms : {10, 20}) {
      NsPtr ns = MakeNs(rate, ms);
      ASSERT_NE(ns, nullptr);
      const std::vector<int16_t> in = voice_test::WhiteNoise(static_cast<size_t>(rate) * 2, 2000, 30);
      const std::vector<int16_t> out = voice_test::ProcessAll(ns.get(), in, &in);
      const size_t from = static_cast<size_t>(rate);
      const double ratio = voice_test::MeanSquare(out.data() + from, in.size() - from) /
                           voice_test::MeanSquare(in.data() + from, in.size() - from);
      EXPECT_LT(10 * std::log10(ratio), -30.0) << rate << "/" << ms;
      EXPECT_EQ(ns->echo_activity, 1u);  // r = x adds 6.02 dB to the input energy
    }
  }
}

TEST(EchoEstimateTest, ComfortFloorStepsUpAtFrameFiveHundred) {
  NsPtr ns = MakeNs(8000, 10);
  ASSERT_NE(ns, nullptr);
  const std::vector<int16_t> in = voice_test::WhiteNoise(80, 300, 32);
  std::vector<int16_t> out(80);
  for (int f = 1; f <= 499; ++f) ASSERT_EQ(Ns_Process(ns.get(), in.data(), in.data(), out.data(), 80, nullptr), 0);
  EXPECT_EQ(ns->frame_counter, 499u);
  EXPECT_EQ(ns->suppression_db, -50.0f);
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), in.data(), out.data(), 80, nullptr), 0);
  EXPECT_EQ(ns->suppression_db, -20.0f);
  // Frames without a reference keep what the last reference frame wrote.
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 80, nullptr), 0);
  EXPECT_EQ(ns->suppression_db, -20.0f);
  EXPECT_EQ(ns->echo_presence, 0.0f);
}

// P far above the reference power: only the hold lets the estimate reach
// the hold factor times the reference.
float EstimateOnce(NsInst* ns) {
  const int32_t bins = ns->bin_count;
  std::vector<float> power(static_cast<size_t>(bins), 1e8f), reference(static_cast<size_t>(bins), 1e4f);
  EchoEstimate_Update(power.data(), reference.data(), bins, ns);
  float lowest = ns->echo_estimate[0];
  for (int32_t k = 0; k < bins; ++k) lowest = std::min(lowest, ns->echo_estimate[k]);
  return lowest / 1e4f;
}

TEST(EchoEstimateTest, EchoHoldForcesTheHoldFactor) {
  struct Case {
    bool reset;
    int32_t level;
    int frames;
    float factor;
  };
  for (const Case& c : {Case{false, 0, 50, 64.0f}, Case{true, 0, 40, 64.0f}, Case{false, 3, 50, 8.0f},
                        Case{true, 4, 40, 4.0f}}) {
    NsPtr ns = MakeNs(16000, 10);
    ASSERT_NE(ns, nullptr);
    ns->echo_level = c.level;
    ASSERT_LT(EstimateOnce(ns.get()), c.factor);
    if (c.reset) {
      Ns_Reset(ns.get());
    } else {
      Ns_Set_EchoHold(ns.get());
    }
    for (int f = 0; f < c.frames; ++f) ASSERT_FLOAT_EQ(EstimateOnce(ns.get()), c.factor) << "frame " << f;
    EXPECT_LT(EstimateOnce(ns.get()), c.factor);
    EXPECT_EQ(ns->echo_hold_a, 0);
    EXPECT_EQ(ns->echo_hold_b, 0);
  }
}

struct GateDriver {
  NsInst* ns;
  // One pass of the bin rules with unit gains; a held-down frame has an
  // input peak far above the output.
  void Step(bool held) {
    const int32_t bins = ns->bin_count;
    std::vector<float> g(static_cast<size_t>(bins), 1.0f), power(static_cast<size_t>(bins), 1e6f);
    ns->output_peak = held ? 1e20f : 0.0f;
    if (!held) ns->output_mean = 1e8f;
    EchoEstimate_BinRules(ns, g.data(), power.data());
  }
  int FramesUntilClosed() {
    for (int f = 1; f <= 100; ++f) {
      Step(true);
      if (ns->gate_state == 0) return f;
    }
    return -1;
  }
};

TEST(EchoEstimateTest, GateOpensAfterTwoFramesAndClosesAfterTheLimit) {
  for (int32_t flag : {0, 1}) {
    NsPtr ns = MakeNs(16000, 20);
    ASSERT_NE(ns, nullptr);
    Ns_Set_EchoInfo(ns.get(), 0, 0, 0, flag);
    GateDriver gate{ns.get()};
    gate.Step(true);
    EXPECT_EQ(ns->gate_counter, 0);
    gate.Step(false);
    EXPECT_EQ(ns->gate_state, 0);
    EXPECT_FLOAT_EQ(ns->echo_presence, 1.0f);
    gate.Step(false);
    EXPECT_EQ(ns->gate_state, 1);
    EXPECT_FLOAT_EQ(ns->echo_presence, 0.8f);
    // A canceller that has flagged nothing for over 5 frames closes it sooner.
    EXPECT_EQ(gate.FramesUntilClosed(), flag != 0 ? 21 : 11);
  }
}

TEST(EchoEstimateTest, EchoLevelFollowsGateSubModeAndCounter) {
  struct Case {
    bool open;
    int32_t sub_mode, counter, echo_mode, before, level;
  };
  const Case cases[] = {
      {true, 0, 0, 1, 3, 0},  {true, 1, 0, 1, 3, 1},  {true, 1, 1, 1, 3, 0},  {true, 2, 0, 1, 3, 2},
      {true, 2, 1, 1, 3, 1},  {true, 5, 0, 1, 3, 3},  {true, 1, 0, 0, 3, 2},  {true, 3, 0, 0, 0, 3},
      {true, 4, 1, 1, 0, 4},  {false, 2, 0, 1, 3, 0}, {false, 3, 0, 1, 0, 3}, {false, 1, 0, 0, 1, 2},
  };
  for (const Case& c : cases) {
    NsPtr ns = MakeNs(16000, 20);
    ASSERT_NE(ns, nullptr);
    GateDriver gate{ns.get()};
    ns->gate_state = c.open ? 1 : 0;
    ns->sub_mode = c.sub_mode;
    ns->echo_mode = c.echo_mode;
    ns->echo_info_counter = c.counter;
    ns->echo_level = c.before;
    gate.Step(!c.open);
    EXPECT_EQ(ns->gate_state, c.open ? 1 : 0);
    EXPECT_EQ(ns->echo_level, c.level) << "open " << c.open << " sub-mode " << c.sub_mode << " counter " << c.counter
                                       << " echo mode " << c.echo_mode;
  }
  // Echo level 4 leaves no echo presence.
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  ns->echo_level = 4;
  GateDriver{ns.get()}.Step(false);
  EXPECT_EQ(ns->echo_presence, 0.0f);
}

TEST(EchoEstimateTest, SubModeThreeKeepsEchoLevelThree) {
  NsPtr ns = MakeNs(16000, 10);
  ASSERT_NE(ns, nullptr);
  Ns_Set_SubMode(ns.get(), 3);
  // Tone bursts over quiet noise, with a silent reference: the gate opens
  // on each burst and closes in the quiet between them.
  std::vector<int16_t> in = voice_test::WhiteNoise(160 * 300, 30, 33);
  const std::vector<int16_t> tone = voice_test::Tone(in.size(), 16000, 1000.0, 8000.0);
  for (size_t i = 0; i < in.size(); ++i)
    if ((i / 160 / 25) % 2 == 1) in[i] = static_cast<int16_t>(in[i] + tone[i]);
  const std::vector<int16_t> ref(in.size(), 0);
  std::vector<int16_t> out(160);
  int states[2] = {0, 0};
  for (size_t f = 0; f < 300; ++f) {
    ASSERT_EQ(Ns_Process(ns.get(), in.data() + 160 * f, ref.data() + 160 * f, out.data(), 160, nullptr), 0);
    ASSERT_EQ(ns->echo_level, 3) << "frame " << f;
    states[ns->gate_state] += 1;
  }
  EXPECT_GT(states[0], 0);
  EXPECT_GT(states[1], 0);
}

TEST(EchoEstimateTest, BandRulesGateWeakBandsAndLimitHighBands) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  const float g0 = ns->min_floor_gain;
  float presence[kNsBands] = {};
  float gains[kNsBands];
  std::fill(gains, gains + kNsBands, 0.05f);
  gains[0] = gains[1] = 1.0f;  // two open bands are not enough
  EchoEstimate_BandRules(ns.get(), gains, presence);
  for (float g : gains) EXPECT_EQ(g, g0);

  std::fill(gains, gains + kNsBands, 1.0f);
  gains[7] = 0.15f;
  gains[4] = 0.15f;
  EchoEstimate_BandRules(ns.get(), gains, presence);
  EXPECT_EQ(gains[7], g0);
  EXPECT_EQ(gains[4], 0.15f);  // bands below 6 keep weak gains
  EXPECT_EQ(gains[23], 1.0f);

  // Above 16 kHz the top bands follow the bands below them, lowered by the echo ratio.
  NsPtr wide = MakeNs(32000, 20);
  ASSERT_NE(wide, nullptr);
  wide->echo_ratio_db = 20.0f;
  std::fill(gains, gains + kNsBands, 1.0f);
  EchoEstimate_BandRules(wide.get(), gains, presence);
  EXPECT_EQ(gains[19], 1.0f);
  for (int b = 20; b < kNsBands; ++b) EXPECT_NEAR(gains[b], 0.1f, 1e-6);
  std::fill(presence, presence + kNsBands, 1.0f);
  std::fill(gains, gains + kNsBands, 1.0f);
  EchoEstimate_BandRules(wide.get(), gains, presence);
  EXPECT_EQ(gains[23], 1.0f);
}

TEST(EchoEstimateTest, ComfortNoiseFillsOnlyBinsAboveTheSlowFloor) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  ns->suppression_db = -20.0f;
  const int32_t bins = ns->bin_count;
  std::fill(ns->slow_floor, ns->slow_floor + bins, 1e6f);
  std::vector<float> power(static_cast<size_t>(bins), 2e6f), gains(static_cast<size_t>(bins), 0.0f);
  for (int32_t k = 100; k < bins; ++k) power[static_cast<size_t>(k)] = 5e5f;
  gains[50] = 0.05f;
  std::vector<float> packed(static_cast<size_t>(ns->fft_size), 0.0f);
  EchoEstimate_ComfortNoise(ns.get(), packed.data(), gains.data(), power.data());
  auto magnitude = [&](int32_t k) { return std::hypot(packed[static_cast<size_t>(2 * k)], packed[static_cast<size_t>(2 * k + 1)]); };
  EXPECT_NEAR(magnitude(10), 0.01f * 0.1f * 1000.0f, 1e-4);
  EXPECT_NEAR(magnitude(50), 0.01f * 0.05f * 1000.0f, 1e-4);
  EXPECT_EQ(magnitude(100), 0.0f);
  EXPECT_EQ(packed[0], 0.0f);
  EXPECT_EQ(packed[1], 0.0f);
  // The phases come from the shared generator: two bins rarely agree.
  EXPECT_NE(packed[20], packed[22]);
}

// After the reference stops, the echo it stood for keeps ringing at the
// room's measured decay; with no decay known it ends with the reference.
TEST(EchoEstimateTest, LateEchoDecaysAtTheRoomsRate) {
  struct Case {
    float db_per_ms;
    float factor;  // per 10 ms frame
  };
  for (const Case& c : {Case{-0.3f, 0.5012f}, Case{0.0f, 0.0f}, Case{1.0f, 0.0f}}) {
    NsPtr ns = MakeNs(16000, 10);
    ASSERT_NE(ns, nullptr);
    Ns_Set_EchoTailDecay(ns.get(), c.db_per_ms);
    EXPECT_NEAR(ns->echo_tail_decay, c.factor, 1e-4f) << c.db_per_ms;
    const int32_t bins = ns->bin_count;
    std::vector<float> power(static_cast<size_t>(bins), 1e8f), reference(static_cast<size_t>(bins), 1e6f);
    EchoEstimate_Update(power.data(), reference.data(), bins, ns.get());
    std::fill(reference.begin(), reference.end(), 0.0f);
    float expected = 1e6f;
    for (int f = 0; f < 3; ++f) {
      EchoEstimate_Update(power.data(), reference.data(), bins, ns.get());
      expected *= ns->echo_tail_decay;
      for (int32_t k : {1, 20, bins - 1}) {
        ASSERT_NEAR(ns->echo_tail[k], expected, 1e-4f * 1e6f) << c.db_per_ms << " frame " << f << " bin " << k;
        ASSERT_EQ(ns->echo_estimate[k] > 0.0f, c.factor > 0.0f) << c.db_per_ms << " frame " << f << " bin " << k;
      }
    }
  }
}

}  // namespace
}  // namespace zomirel
