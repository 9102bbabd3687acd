#include "modules/libAecmaec/NoiseRepair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"
#include "modules/libAecmaec/AgcLevel.h"

namespace zomirel {
namespace noise_repair_test {

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};
using AgcPtr = std::unique_ptr<AgcInst, AgcDeleter>;

AgcPtr MakeWithMeters(int32_t channels, float releaseMs) {
  AgcInst* raw = nullptr;
  EXPECT_EQ(Agc_Create(&raw), 0);
  AgcPtr inst(raw);
  Agc_Init(raw);
  EXPECT_EQ(Agc_Config(raw, 16000, channels, 0, 1, 30.0f, 10.0f), 0);
  if (releaseMs == 100.0f) {
    AgcLevel_InitMeter100(raw);
  } else {
    AgcLevel_InitMeter300(raw);
  }
  return inst;
}

// A frame of alternating +a/-a with a marker sample that tells frames apart.
std::vector<int16_t> Frame(int32_t n, int16_t a, int16_t marker) {
  std::vector<int16_t> f(n);
  for (int32_t i = 0; i < n; ++i) f[i] = static_cast<int16_t>(i % 2 == 0 ? a : -a);
  f[n / 2] = marker;
  return f;
}

TEST(NoiseRepairTest, TmodPrintsItsNameAndReturnsOne) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(NoiseRepairRun_API_10ms_tmod(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NoiseRepairRun_API_10ms_tmod!\n");
}

// Frames at ordinary levels leave the capture result 0: the output is the
// input, also in place.
TEST(NoiseRepairTest, ZeroCaptureResultCopies) {
  AgcPtr inst = MakeWithMeters(1, 300.0f);
  for (int k = 0; k < 30; ++k) {
    const std::vector<int16_t> in = Frame(160, static_cast<int16_t>(300 + 40 * (k % 5)), static_cast<int16_t>(k));
    std::vector<int16_t> out(160, 7);
    ASSERT_EQ(NoiseRepair_Run(inst.get(), in.data(), 160, out.data()), 0) << k;
    EXPECT_EQ(out, in) << k;
    std::vector<int16_t> same = in;
    ASSERT_EQ(NoiseRepair_Run(inst.get(), same.data(), 160, same.data()), 0) << k;
    EXPECT_EQ(same, in) << k;
  }
  EXPECT_EQ(inst->repair.result, 0);
}

// After a quiet background has set a floor below -55 dB, a frame much
// quieter still (below -65 dB) asks for repair: the output is the captured
// background frame, not the input.
TEST(NoiseRepairTest, VeryQuietFrameIsReplacedByTheCapturedBackground) {
  AgcPtr inst = MakeWithMeters(1, 100.0f);
  std::vector<std::vector<int16_t>> given;
  for (int k = 0; k < 5; ++k) {
    given.push_back(Frame(160, 40, static_cast<int16_t>(41 + k)));  // about -58 dB
    std::vector<int16_t> out(160);
    ASSERT_EQ(NoiseRepair_Run(inst.get(), given.back().data(), 160, out.data()), 0);
    EXPECT_EQ(out, given.back());
  }
  ASSERT_LE(inst->repair.floorDb, -55.0f);
  int repaired = 0;
  for (int k = 0; k < 6; ++k) {
    const std::vector<int16_t> in = Frame(160, 3, static_cast<int16_t>(-k));  // about -80 dB
    std::vector<int16_t> out(160, 0);
    const int32_t r = NoiseRepair_Run(inst.get(), in.data(), 160, out.data());
    ASSERT_GE(r, 0);
    if (r == 0) {
      EXPECT_EQ(out, in);
      given.push_back(in);
      continue;
    }
    ++repaired;
    EXPECT_NE(out, in);
    EXPECT_EQ(out, std::vector<int16_t>(inst->repair.repairBlock, inst->repair.repairBlock + 160));
    bool earlier = false;
    for (const auto& g : given) earlier = earlier || g == out;
    EXPECT_TRUE(earlier) << "the repair is a frame seen before";
  }
  EXPECT_GT(repaired, 0);
}

TEST(NoiseRepairTest, RefusedCallsLeaveTheOutput) {
  std::vector<int16_t> in(2200, 100), out(2200, 7);
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  AgcPtr unset(raw);
  Agc_Init(raw);
  ASSERT_EQ(Agc_Config(raw, 16000, 1, 0, 1, 30.0f, 10.0f), 0);
  EXPECT_EQ(NoiseRepair_Run(unset.get(), in.data(), 160, out.data()), -1) << "meters not set up";
  AgcPtr inst = MakeWithMeters(2, 300.0f);
  EXPECT_EQ(NoiseRepair_Run(nullptr, in.data(), 160, out.data()), -1);
  EXPECT_EQ(NoiseRepair_Run(inst.get(), nullptr, 160, out.data()), -1);
  EXPECT_EQ(NoiseRepair_Run(inst.get(), in.data(), 160, nullptr), -1);
  EXPECT_EQ(NoiseRepair_Run(inst.get(), in.data(), 0, out.data()), -1);
  EXPECT_EQ(NoiseRepair_Run(inst.get(), in.data(), 2113, out.data()), -1) << "beyond the scratch space";
  EXPECT_EQ(out, std::vector<int16_t>(2200, 7));
  EXPECT_EQ(NoiseRepair_Run(inst.get(), in.data(), 2112, out.data()), 0);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 2112), std::vector<int16_t>(2112, 100));
  EXPECT_EQ(out[2112], 7);
}

TEST(NoiseRepairTest, FloatBelowThresholdGivesTheRepairBlock) {
  AgcPtr inst = MakeWithMeters(1, 300.0f);
  for (int32_t i = 0; i < 160; ++i) inst->repair.repairBlock[i] = static_cast<int16_t>(i - 80);
  std::vector<float> in(160, 0.5f), out(160, 9.0f);
  in[3] = -9.9f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(NoiseRepair_RunFloat(inst.get(), in.data(), 160, out.data(), 10.0f), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fdsfdsafdsafdafdsafdsa!\n");
  for (int32_t i = 0; i < 160; ++i) EXPECT_EQ(out[i], static_cast<float>(i - 80)) << i;
}

// A loud frame runs the capture step and passes unchanged; samples outside
// the 16-bit range or not a number do not upset the conversion.
TEST(NoiseRepairTest, FloatAboveThresholdCopies) {
  AgcPtr inst = MakeWithMeters(2, 300.0f);
  std::vector<float> in(320);
  for (int32_t i = 0; i < 320; ++i) in[i] = 1000.0f * std::sin(0.05f * static_cast<float>(i));
  in[5] = 1e9f;
  in[6] = -1e9f;
  in[7] = std::nanf("");
  std::vector<float> out(320, 0.0f);
  testing::internal::CaptureStdout();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(NoiseRepair_RunFloat(inst.get(), in.data(), 320, out.data(), 10.0f), 0);
    for (int32_t i = 0; i < 320; ++i) {
      if (i != 7) {
        EXPECT_EQ(out[i], in[i]) << i;
      }
    }
    EXPECT_TRUE(std::isnan(out[7]));
  }
  EXPECT_EQ(NoiseRepair_RunFloat(inst.get(), in.data(), 2113, out.data(), 10.0f), -1);
  EXPECT_EQ(NoiseRepair_RunFloat(nullptr, in.data(), 320, out.data(), 10.0f), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(inst->repair.result, 0);
}

// Create, Config and Free have nothing to do: the repair state is part of
// the gain-control instance, which they leave byte for byte as it was.
TEST(NoiseRepairTest, LifecycleCallsWithoutEffect) {
  AgcPtr inst = MakeWithMeters(1, 300.0f);
  const std::vector<int16_t> in = Frame(160, 300, 1);
  std::vector<int16_t> out(160);
  ASSERT_EQ(NoiseRepair_Run(inst.get(), in.data(), 160, out.data()), 0);
  const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(inst.get()),
                                          reinterpret_cast<unsigned char*>(inst.get()) + sizeof(AgcInst));
  EXPECT_EQ(NoiseRepair_Create(inst.get()), 0);
  EXPECT_EQ(NoiseRepair_Config(inst.get()), 0);
  NoiseRepair_Free(inst.get());
  EXPECT_EQ(NoiseRepair_Create(nullptr), 0);
  EXPECT_EQ(NoiseRepair_Config(nullptr), 0);
  NoiseRepair_Free(nullptr);
  const std::vector<unsigned char> after(reinterpret_cast<unsigned char*>(inst.get()),
                                         reinterpret_cast<unsigned char*>(inst.get()) + sizeof(AgcInst));
  EXPECT_TRUE(before == after);
}

// Init restarts the gain decision (the next frame takes the initial 10 dB
// again) and forgets the captured background, keeping the configuration.
TEST(NoiseRepairTest, InitRestartsTheCoreAndTheRepairBlock) {
  AgcPtr inst = MakeWithMeters(1, 100.0f);
  std::vector<int16_t> pcm(320, 0);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(Agc_Process(inst.get(), pcm.data(), 320, pcm.data()), 0);
  ASSERT_NEAR(inst->limiter.gain[0], 3.16227f, 1e-4);
  for (int k = 0; k < 5; ++k) {
    const std::vector<int16_t> bg = Frame(160, 40, static_cast<int16_t>(41 + k));
    std::vector<int16_t> out(160);
    ASSERT_EQ(NoiseRepair_Run(inst.get(), bg.data(), 160, out.data()), 0);
  }
  ASSERT_LT(inst->repair.floorDb, -50.0f);
  ASSERT_GT(inst->core.msSinceStart, 0);

  EXPECT_EQ(NoiseRepair_Init(inst.get()), 0);
  EXPECT_EQ(inst->core.gain, 1.0f);
  EXPECT_EQ(inst->core.initialised, 0);
  EXPECT_EQ(inst->core.msSinceStart, 0);
  EXPECT_EQ(inst->repair.result, 0);
  EXPECT_EQ(inst->repair.floorDb, 0.0f);
  EXPECT_EQ(inst->repair.repairBlock[3], 0);
  EXPECT_EQ(inst->channels, 1);
  EXPECT_EQ(inst->sampleRate, 16000);

  // The limiter stage is not the core's: it keeps the last gain until the
  // core reports again, and the core starts from its initial gain.
  std::vector<int16_t> one(320, 0);
  ASSERT_EQ(Agc_Process(inst.get(), one.data(), 320, one.data()), 0);
  EXPECT_EQ(inst->core.initialised, 1);
  EXPECT_NEAR(inst->limiter.gain[0], 3.16227f, 1e-4);
  EXPECT_EQ(NoiseRepair_Init(nullptr), -1);
}

}  // namespace
}  // namespace zomirel
