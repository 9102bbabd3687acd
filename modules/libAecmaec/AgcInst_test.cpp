/*
 * Drives the gain control through its public calls and checks the decided gain in limiter.gain[0],
 * the output samples and the refusals. Make builds an instance in the required order, create,
 * init, configure, and the tests then feed it 20 ms frames of sine, noise or silence, apart from
 * the long-call test. Since a gain decided on one frame is applied to the next, the expected
 * output lags the gains by one step. Some tests also set fields of the core directly to hold a
 * decision in a known state. The last group compares whole instances byte by byte to prove that
 * refused calls change nothing.
 */
#include "modules/libAecmaec/AgcInst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace agc_inst_test {

// Lets unique_ptr release the instance through Agc_Free, the counterpart of the calloc in
// Agc_Create, instead of delete.
struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};
using AgcPtr = std::unique_ptr<AgcInst, AgcDeleter>;

// The device layer's set-up: mode 0, DC removal, 30 dB maximum, 10 dB start.
AgcPtr Make(int32_t rate, int32_t channels, uint32_t dcRemove = 1) {
  AgcInst* raw = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(Agc_Create(&raw), 0);
  AgcPtr inst(raw);
  Agc_Init(raw);
  EXPECT_EQ(Agc_Config(raw, rate, channels, 0, dcRemove, 30.0f, 10.0f), 0);
  return inst;
}

// start is the index of the first sample within the running tone; passing f * 320 for frame f
// keeps the phase continuous, so no clicks appear at frame borders. In stereo tests neighbouring
// samples of this one tone become left and right.
std::vector<int16_t> Sine(int32_t n, double amplitude, double hz, int32_t rate, int32_t start) {
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * (start + i) / rate)));
  }
  return s;
}

TEST(AgcInstTest, ConfigurationErrorsInTheirOrder) {
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  AgcPtr inst(raw);
  Agc_Init(raw);
  struct Case {
    int32_t channels, mode;
    uint32_t dc;
    float maxDb, initDb;
    int32_t rc;
  } cases[] = {{3, -1, 5, 50.0f, -1.0f, -2}, {1, -1, 5, 50.0f, -1.0f, -3}, {2, 0, 5, 40.5f, -1.0f, -4},
               {1, 0, 5, -0.5f, 0.0f, -4},   {1, 0, 5, 40.0f, 40.5f, -5},  {1, 0, 2, 40.0f, 0.0f, -6},
               {1, 0, 1, 40.0f, 0.0f, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Agc_Config(raw, 16000, c.channels, c.mode, c.dc, c.maxDb, c.initDb), c.rc);
  }
  EXPECT_EQ(inst->maxGainDb, 40.0f);
  EXPECT_EQ(Agc_Config(raw, 16000, 2, 0, 1, 41.0f, 0.0f), -4);
  EXPECT_EQ(inst->channels, 1);  // unchanged by the refusal
  // -1 as an unsigned value is 4294967295, above the limit of 40, so a negative gain gets the
  // range code.
  EXPECT_EQ(Agc_ConfigInt(raw, 16000, 1, 0, static_cast<uint32_t>(-1), 10, 1), -4);
  EXPECT_EQ(Agc_ConfigInt(raw, 16000, 1, 0, 30, static_cast<uint32_t>(-1), 1), -5);
  EXPECT_EQ(Agc_ConfigInt(raw, 16000, 1, 0, 30, 10, 2), -6);
  EXPECT_EQ(Agc_ConfigInt(raw, 16000, 1, 0, 30, 10, 1), 0);
  EXPECT_EQ(inst->initialGainDb, 10.0f);
  EXPECT_EQ(Agc_Config(nullptr, 16000, 1, 0, 1, 30.0f, 10.0f), -1);
  EXPECT_EQ(Agc_GetConstant(), 24432);
}

TEST(AgcInstTest, FirstFrameAtUnitySecondAtTenDecibels) {
  AgcPtr inst = Make(16000, 1, 0);
  std::vector<int16_t> in = Sine(320, 1000, 440, 16000, 0);
  std::vector<int16_t> out(320);
  ASSERT_EQ(Agc_Process(inst.get(), in.data(), 320, out.data()), 0);
  EXPECT_EQ(out, in);
  // The gain was exactly 1.0 during this frame, so no level was measured and -90 was stored.
  EXPECT_EQ(inst->inputLevelDb, -90.0f);
  // 10 dB is a factor of 3.16227; times 65535 that is 207239.4, reported as 207239.
  EXPECT_EQ(inst->core.reportedGain, 207239.0f);
  EXPECT_FLOAT_EQ(inst->limiter.gain[0], static_cast<float>(207239 / 65535.0));

  std::vector<int16_t> in2 = Sine(320, 1000, 440, 16000, 320);
  ASSERT_EQ(Agc_Process(inst.get(), in2.data(), 320, out.data()), 0);
  for (int32_t i = 0; i < 320; ++i) {
    // The cast drops the fraction, so a sample of 1000 is expected as 3162.
    ASSERT_EQ(out[i], static_cast<int16_t>(static_cast<float>(in2[i]) * 3.16227f)) << i;
  }
  // The amplified peak of 3162 is about -20.3 dBFS. The level follows the peak of the tone: its
  // RMS would be 3 dB lower and miss the tolerance.
  EXPECT_NEAR(inst->inputLevelDb, 20 * std::log10(1000 * 3.16227 / 32768), 1.0);
}

TEST(AgcInstTest, SilenceHoldsTenDecibels) {
  AgcPtr inst = Make(16000, 2);
  std::vector<int16_t> zeros(640, 0), out(640);
  // 640 stereo samples are 320 frames, 20 ms at 16 kHz, so 1500 rounds make 30 s. A gain that
  // crept up in silence would make the next sound too loud.
  for (int i = 0; i < 1500; ++i) {  // 30 s
    ASSERT_EQ(Agc_Process(inst.get(), zeros.data(), 640, out.data()), 0);
    ASSERT_EQ(inst->core.reportedGain, 207239.0f) << i;
  }
  for (int16_t v : out) EXPECT_EQ(v, 0);
}

TEST(AgcInstTest, LoudInputLowersTheGainAfter100MsByTheEarlyStep) {
  AgcPtr inst = Make(16000, 1, 0);
  // An amplitude of about 16423. With the 10 dB start gain the tone would pass full scale, so
  // every frame after the first counts as loud until the gain falls.
  const double minus6 = 32768.0 * std::pow(10.0, -6.0 / 20.0);
  std::vector<float> gains;
  std::vector<int16_t> out(320);
  for (int f = 0; f < 100; ++f) {  // 2 s
    std::vector<int16_t> in = Sine(320, minus6, 300, 16000, f * 320);
    ASSERT_EQ(Agc_Process(inst.get(), in.data(), 320, out.data()), 0);
    gains.push_back(inst->limiter.gain[0]);
  }
  // The first frame runs at unity and is not loud; the next five, amplified
  // by 10 dB, are: the gain falls after the fifth (100 ms).
  const float first = gains[0];
  for (int f = 0; f < 5; ++f) EXPECT_EQ(gains[f], first) << f;
  // One step is 3.1 x 1.15 = 3.565 dB down, a factor of about 0.663, so the gain goes from 3.162
  // to about 2.10.
  const double early_step = std::pow(10.0, -3.1 * 1.15 / 20.0);
  EXPECT_NEAR(gains[5] / first, early_step, 2e-4);
  // Each later fall is the same step, and the gain never leaves its range.
  for (int f = 6; f < 100; ++f) {
    const double ratio = gains[f] / gains[f - 1];
    // Falls that end at 1.0 are left out, because the lower limit can cut such a step short.
    if (ratio != 1.0 && gains[f] > 1.0f) {
      EXPECT_NEAR(ratio, early_step, 2e-4) << f;
    }
    EXPECT_GE(gains[f], 1.0f);
    // 31.6228 is 30 dB, the maximum that Make configures; the lower bound of 1.0 is the 0 dB
    // minimum.
    EXPECT_LE(gains[f], 31.6228f);
  }
  EXPECT_LT(gains[99], gains[5]);
}

TEST(AgcInstTest, QuietSpeechLikeInputKeepsTheGainInRange) {
  AgcPtr inst = Make(48000, 1);
  std::vector<int16_t> out(960);
  uint32_t seed = 1;
  for (int f = 0; f < 1500; ++f) {
    std::vector<int16_t> in(960);
    const double amp = (f / 50) % 2 == 0 ? 300.0 : 3.0;  // 1 s bursts and pauses
    for (int i = 0; i < 960; ++i) {
      // The unsigned multiplication wraps by definition, so the noise is the same on each run. The
      // top 16 bits minus 32768 give a value centred on zero, which the next line scales to amp.
      seed = seed * 1664525u + 1013904223u;
      in[i] = static_cast<int16_t>(amp * (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0 +
                                   amp * std::sin(2 * M_PI * 150 * (f * 960 + i) / 48000.0));
    }
    ASSERT_EQ(Agc_Process(inst.get(), in.data(), 960, out.data()), 0);
    ASSERT_GE(inst->limiter.gain[0], 1.0f);
    ASSERT_LE(inst->limiter.gain[0], 31.6228f);
  }
}

TEST(AgcInstTest, LongCallsGoThroughInPiecesAndBadCallsAreRefused) {
  AgcPtr inst = Make(48000, 2, 0);
  // 1440 frames exceed the 1056 of the scratch space, so the call runs as three pieces of 480
  // frames, 960 samples each. This explains the change of gain at sample 960 within a single call.
  const int32_t n = 2880;  // 30 ms of 48 kHz stereo: 1440 frames
  std::vector<int16_t> in = Sine(n, 500, 440, 48000, 0), out(n, 7);
  ASSERT_EQ(Agc_Process(inst.get(), in.data(), n, out.data()), 0);
  // The first piece runs at unity; the later ones at the decided 10 dB.
  for (int32_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], in[i]);
  for (int32_t i = 960; i < n; ++i) {
    ASSERT_EQ(out[i], static_cast<int16_t>(static_cast<float>(in[i]) * 3.16227f)) << i;
  }

  EXPECT_EQ(Agc_Process(nullptr, in.data(), n, out.data()), -1);
  EXPECT_EQ(Agc_Process(inst.get(), nullptr, n, out.data()), -1);
  EXPECT_EQ(Agc_Process(inst.get(), in.data(), 0, out.data()), -1);
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  // Created but neither initialised nor configured: its channel count is still 0, which is what
  // gets the call refused.
  AgcPtr blank(raw);
  EXPECT_EQ(Agc_Process(raw, in.data(), n, out.data()), -1);  // not configured
  EXPECT_EQ(Agc_Create(nullptr), -1);
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace agc_inst_test {

// Frames at which the applied gain rose, for quiet noise that the decision
// would raise whenever its raise counter fills (every sixth frame): its
// floors are held low, its music hold kept open and the voicing search off
// (a voiced frame halves the hold).
std::vector<int> RaiseFrames(int32_t startMs, int frames) {
  AgcPtr inst = Make(16000, 1, 0);
  inst->core.voicing.enabled = 0;
  std::vector<int16_t> out(320);
  std::vector<int> rises;
  float last = 0.0f;
  for (int f = 0; f < frames; ++f) {
    const std::vector<int16_t> in = [f] {
      std::vector<int16_t> s(320);
      // A fresh seed for each frame keeps the frames different from one another and the same from
      // run to run.
      uint32_t seed = 12345u + f;
      for (int16_t& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) / 512);  // peaks near -54 dBFS
      }
      return s;
    }();
    // Set once the first frame has run, so the start of the core is left alone and only the later
    // hold time sees the changed clock.
    if (f == 1) inst->core.msSinceStart = startMs;
    // Renewed before every frame, since the core may change these values while it runs.
    inst->core.musicHoldMs = 5000;
    inst->core.meanFloorDb = -100.0f;
    inst->core.maxFloorDb = -90.0f;
    EXPECT_EQ(Agc_Process(inst.get(), in.data(), 320, out.data()), 0);
    const float g = inst->limiter.gain[0];
    // last starts at 0, so without the f > 0 test the first gain would be counted as a rise.
    if (f > 0 && g > last) rises.push_back(f);
    last = g;
  }
  return rises;
}

TEST(AgcInstTest, RaisesWaitForTheWholeHoldTime) {
  struct Case {
    int32_t startMs;
    // Frames are 20 ms: 65 x 20 ms = 1.3 s and 150 x 20 ms = 3 s. The 700 frames run for 14 s, so
    // the case that starts at 0 ends before 17 s and keeps the short hold throughout.
    int holdFrames;  // 1.3 s early, 3 s from 17 s on
  } cases[] = {{0, 65}, {17000, 150}};
  for (const Case& c : cases) {
    const std::vector<int> rises = RaiseFrames(c.startMs, 700);
    // Three rises give at least two intervals to measure. The time before the first rise is not
    // tested, since it does not follow another raise.
    ASSERT_GE(rises.size(), 3u) << c.startMs;
    for (size_t i = 1; i < rises.size(); ++i) {
      // The whole hold, then at most one fill of the raise counter.
      EXPECT_GE(rises[i] - rises[i - 1], c.holdFrames) << c.startMs << " rise " << i;
      EXPECT_LE(rises[i] - rises[i - 1], c.holdFrames + 6) << c.startMs << " rise " << i;
    }
  }
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace agc_inst_test {

int g_log_lines = 0;
// The logger takes a plain function pointer, which cannot capture anything, so the count lives in
// a global.
void CountLine(const char*) { ++g_log_lines; }

// Copies the raw memory of the instance, so a change in any field of any stage shows up without
// naming the fields.
std::vector<uint8_t> Bytes(const AgcInst* inst) {
  const auto* b = reinterpret_cast<const uint8_t*>(inst);
  return std::vector<uint8_t>(b, b + sizeof(*inst));
}

TEST(AgcEntryPointsTest, BadArgumentsAreRefusedWithTheirCodeAndOneLogLineChangingNothing) {
  AgcPtr mono = Make(16000, 1), stereo = Make(48000, 2);
  AgcInst* blank_raw = nullptr;
  ASSERT_EQ(Agc_Create(&blank_raw), 0);
  AgcPtr blank(blank_raw);
  std::vector<int16_t> warm = Sine(320, 3000, 300, 16000, 0), warm_out(320);
  // Ten frames move the instance away from its start state; otherwise a refused call that wrongly
  // reset it could go unnoticed.
  for (int f = 0; f < 10; ++f) ASSERT_EQ(Agc_Process(mono.get(), warm.data(), 320, warm_out.data()), 0);
  AgcInst* m = mono.get();
  AgcInst* st = stereo.get();
  const std::vector<int16_t> in = Sine(1920, 3000, 300, 48000, 0);
  std::vector<int16_t> out(1920, 77);
  const int16_t* x = in.data();
  int16_t* o = out.data();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The value returned by the lambdas around void functions, so that they fit the same table. It
  // is positive and cannot be mistaken for an error code.
  constexpr int32_t kVoid = 1;

  struct Row {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
  };
  const Row rows[] = {
      {"Create without out pointer", [] { return Agc_Create(nullptr); }, -1},
      {"Init null", [] { Agc_Init(nullptr); return kVoid; }, kVoid},
      {"Config null", [] { return Agc_Config(nullptr, 16000, 1, 0, 1, 30.0f, 10.0f); }, -1},
      {"Config rate 0", [&] { return Agc_Config(m, 0, 1, 0, 1, 30.0f, 10.0f); }, -7},
      {"Config rate -16000", [&] { return Agc_Config(m, -16000, 1, 0, 1, 30.0f, 10.0f); }, -7},
      {"Config rate 7999", [&] { return Agc_Config(m, 7999, 1, 0, 1, 30.0f, 10.0f); }, -7},
      {"Config rate 192001", [&] { return Agc_Config(m, 192001, 1, 0, 1, 30.0f, 10.0f); }, -7},
      {"Config maximum NaN", [&] { return Agc_Config(m, 16000, 1, 0, 1, kNan, 10.0f); }, -4},
      {"Config maximum +Inf", [&] { return Agc_Config(m, 16000, 1, 0, 1, kInf, 10.0f); }, -4},
      {"Config initial NaN", [&] { return Agc_Config(m, 16000, 1, 0, 1, 30.0f, kNan); }, -5},
      {"Config initial -Inf", [&] { return Agc_Config(m, 16000, 1, 0, 1, 30.0f, -kInf); }, -5},
      {"Config channels 0 before rate 0", [&] { return Agc_Config(m, 0, 0, 0, 1, 30.0f, 10.0f); }, -2},
      {"ConfigInt null", [] { return Agc_ConfigInt(nullptr, 16000, 1, 0, 30, 10, 1); }, -1},
      {"ConfigInt rate 0", [&] { return Agc_ConfigInt(m, 0, 1, 0, 30, 10, 1); }, -7},
      {"ConfigInt rate 384000", [&] { return Agc_ConfigInt(m, 384000, 1, 0, 30, 10, 1); }, -7},
      {"Process null", [&] { return Agc_Process(nullptr, x, 320, o); }, -1},
      {"Process null in", [&] { return Agc_Process(m, nullptr, 320, o); }, -1},
      {"Process null out", [&] { return Agc_Process(m, x, 320, nullptr); }, -1},
      {"Process 0 samples", [&] { return Agc_Process(m, x, 0, o); }, -1},
      {"Process -320 samples", [&] { return Agc_Process(m, x, -320, o); }, -1},
      {"Process unconfigured", [&] { return Agc_Process(blank_raw, x, 320, o); }, -1},
      {"Process stereo odd count", [&] { return Agc_Process(st, x, 1919, o); }, -1},
      {"LimiterOnly null in", [&] { Agc_ProcessLimiterOnly(m, nullptr, 320, o); return kVoid; }, kVoid},
      {"LimiterOnly stereo odd count", [&] { Agc_ProcessLimiterOnly(st, x, 961, o); return kVoid; }, kVoid},
      {"Core null", [&] { Agc_ProcessCore(nullptr, x, 320, o); return kVoid; }, kVoid},
      {"Core null out", [&] { Agc_ProcessCore(m, x, 320, nullptr); return kVoid; }, kVoid},
      {"Core unconfigured", [&] { Agc_ProcessCore(blank_raw, x, 320, o); return kVoid; }, kVoid},
  };
  // Installed after the set-up above, so that only the calls in the table are counted.
  Aecmaec_Log_SetCallback(CountLine);
  for (const Row& row : rows) {
    const auto before_m = Bytes(m), before_st = Bytes(st), before_blank = Bytes(blank_raw);
    // Cleared for each row, so that a missing line in one row cannot be made up by an extra line
    // in another.
    g_log_lines = 0;
    EXPECT_EQ(row.call(), row.expected) << row.what;
    EXPECT_EQ(g_log_lines, 1) << row.what;
    EXPECT_TRUE(Bytes(m) == before_m) << row.what;
    EXPECT_TRUE(Bytes(st) == before_st) << row.what;
    EXPECT_TRUE(Bytes(blank_raw) == before_blank) << row.what;
    // The buffer was filled with 77, so a single sample written by a refused call fails here.
    EXPECT_EQ(out, std::vector<int16_t>(1920, 77)) << row.what;
  }
  // Takes the counter out again so that later tests log as usual. The loop uses EXPECT throughout,
  // so a failing row cannot return early and skip this.
  Aecmaec_Log_SetCallback(nullptr);
}

TEST(AgcEntryPointsTest, EveryAcceptedRateGivesFiniteGainsAndBoundedOutput) {
  // Noise bursts between pauses, 3 s per rate: the gain stays within its
  // limits and the output never reaches full scale from quiet input.
  for (int32_t rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000}) {
    AgcPtr inst = Make(rate, 1);
    // 20 ms, rounded down where the rate does not divide evenly: 11025 / 50 gives 220. From 88.2
    // kHz up this exceeds the 1056 frames of scratch space, so these rates also cover the
    // splitting: 3840 frames at 192 kHz run as three pieces of 1056 and one of 672.
    const int32_t n = rate / 50;
    std::vector<int16_t> in(n), out(n);
    uint32_t seed = 5;
    for (int f = 0; f < 150; ++f) {
      // 25 frames of 20 ms make bursts and pauses of half a second each.
      const double amp = (f / 25) % 2 == 0 ? 400.0 : 4.0;
      for (int32_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in[i] = static_cast<int16_t>(amp * (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0);
      }
      ASSERT_EQ(Agc_Process(inst.get(), in.data(), n, out.data()), 0) << rate;
      const float g = inst->limiter.gain[0];
      ASSERT_TRUE(std::isfinite(g)) << rate << " frame " << f;
      ASSERT_GE(g, 1.0f) << rate << " frame " << f;
      ASSERT_LE(g, 31.6228f) << rate << " frame " << f;
      // Even at the maximum gain a burst peaks near 400 x 31.6 = 12650, so 20000 leaves room and
      // still catches a runaway output.
      for (int16_t v : out) ASSERT_LT(std::abs(v), 20000) << rate << " frame " << f;
    }
  }
}

}  // namespace agc_inst_test
}  // namespace zomirel
