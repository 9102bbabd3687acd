#include "modules/libAecmaec/AgcCore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"

namespace zomirel {
namespace {

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};
using AgcPtr = std::unique_ptr<AgcInst, AgcDeleter>;

AgcPtr Make(int32_t modeFlags) {
  AgcInst* raw = nullptr;
  EXPECT_EQ(Agc_Create(&raw), 0);
  AgcPtr inst(raw);
  Agc_Init(raw);
  EXPECT_EQ(Agc_Config(raw, 16000, 1, modeFlags, 1, 30.0f, 10.0f), 0);
  return inst;
}

std::vector<int16_t> Square(int16_t a) {
  std::vector<int16_t> f(320);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<int16_t>(i % 2 == 0 ? a : -a);
  return f;
}

// Runs one 20 ms frame through the core; returns its output.
std::vector<int16_t> RunFrame(AgcInst* inst, const std::vector<int16_t>& in) {
  AgcFrameInfo info{};
  info.inputLevelDb = -90.0f;
  info.externalLevelDb = 12345.0f;
  AgcFrameResult result{};
  std::vector<int16_t> out(in.size(), 0x5555);
  AgcCore_Process(inst, in.data(), static_cast<int32_t>(in.size()), out.data(), &info, &result);
  return out;
}

std::vector<int16_t> Scaled(const std::vector<int16_t>& in, float factor) {
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<int16_t>(static_cast<float>(in[i]) * factor);
  return out;
}

// Quiet frames (-50 dB) pass four times, then come out at 1/32 (feature
// flag 0x20 of the configured profile); a loud frame passes and re-arms the
// gate, which closes again four frames after the meter has fallen below
// -40 dB.
TEST(AgcCoreTest, NoiseGateAttenuatesAfterFourQuietFrames) {
  AgcPtr inst = Make(0x81);
  const std::vector<int16_t> quiet = Square(104), loud = Square(10000);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(RunFrame(inst.get(), quiet), quiet) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(RunFrame(inst.get(), quiet), Scaled(quiet, 0.03125f)) << k;
  EXPECT_EQ(RunFrame(inst.get(), loud), loud);
  int passed = 0;
  while (passed < 50 && RunFrame(inst.get(), quiet) == quiet) ++passed;
  EXPECT_GE(passed, 4 + 5) << "four frames plus the meter's fall from -10 dB to -40 dB";
  EXPECT_LE(passed, 4 + 7);
  EXPECT_EQ(RunFrame(inst.get(), quiet), Scaled(quiet, 0.03125f));
}

// Bit 0x01 alone runs the output curve: below its knee it is the identity,
// and a frame near full scale never comes out louder. With 0x200 the gate
// follows the curve.
TEST(AgcCoreTest, OutputCurveStage) {
  AgcPtr inst = Make(0x01);
  const std::vector<int16_t> quiet = Square(104), loud = Square(32000);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(RunFrame(inst.get(), quiet), quiet) << k;
  for (int k = 0; k < 10; ++k) {
    const std::vector<int16_t> out = RunFrame(inst.get(), loud);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i]), 32000) << k << " " << i;
  }
  AgcPtr gated = Make(0x201);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(RunFrame(gated.get(), quiet), quiet) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(RunFrame(gated.get(), quiet), Scaled(quiet, 0.03125f)) << k;
}

// The gate needs the output stage: bit 0x80 alone, or bit 0x01 alone,
// leaves the audio unchanged however long the quiet lasts.
TEST(AgcCoreTest, WithoutBothBitsQuietFramesPass) {
  for (int32_t mode : {0x80, 0x01, 0x00}) {
    AgcPtr inst = Make(mode);
    const std::vector<int16_t> quiet = Square(104);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(RunFrame(inst.get(), quiet), quiet) << mode << " " << k;
  }
}

}  // namespace
}  // namespace zomirel
