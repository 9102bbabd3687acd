/*
 * Covers the public interface: start values, refusals, clamps, the level table and the mode
 * switches, mostly by calling a setter and then reading the NsInst fields it should have changed.
 * Several refusal tests copy the instance's bytes beforehand and compare them afterwards, so a
 * change to any field would show. Values such as 7, 9 or 'x' are put into outputs first, to tell
 * an untouched output from a written one. Where a setting acts only during a frame, as the RNN
 * floor does, the test runs Ns_Process before it looks.
 */
#include "modules/libAecmaec/NsInst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/tools/NsTestInstance.h"

namespace zomirel {
namespace ns_inst_test {

using voice_test::MakeNs;
using voice_test::NsPtr;

TEST(NsInstTest, VersionNeedsSevenBytes) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof(buffer));
  // Six bytes would hold the text but not its terminating zero, and nothing may be written in that
  // case.
  EXPECT_EQ(Ns_GetVersion(buffer, 6), -1);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Ns_GetVersion(nullptr, 16), -1);
  ASSERT_EQ(Ns_GetVersion(buffer, 7), 0);
  EXPECT_STREQ(buffer, "Ns V2.");
}

TEST(NsInstTest, InitSetsTheStartValues) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  NsInst* s = ns.get();
  EXPECT_EQ(s->frame_length, 320);
  EXPECT_EQ(s->fft_size, 512);
  // A real transform of 512 points has 512 / 2 + 1 = 257 bins.
  EXPECT_EQ(s->bin_count, 257);
  EXPECT_EQ(s->level, 3);
  EXPECT_FLOAT_EQ(s->suppression_db, -20.0f);
  // 10^(-20 / 20) = 0.1. Both floor fields must agree, because the first frame outside RNN modes 1
  // to 4 copies previous_floor_gain over floor_gain.
  EXPECT_FLOAT_EQ(s->floor_gain, 0.1f);
  EXPECT_FLOAT_EQ(s->previous_floor_gain, 0.1f);
  EXPECT_EQ(s->sub_length, 10);
  EXPECT_EQ(s->sub_frame, 10);
  EXPECT_FLOAT_EQ(s->noise_scale, 1.4f);
  EXPECT_FLOAT_EQ(s->presence_ratio_limit, 2.4f);
  EXPECT_EQ(s->sub_mode, 1);
  EXPECT_EQ(s->echo_mode, 1);
  EXPECT_EQ(s->saved_level, 3);
  EXPECT_EQ(s->startup_mode, 2);
  EXPECT_FLOAT_EQ(s->max_gain_db, -30.0f);
  EXPECT_EQ(s->enabled, 1u);
  EXPECT_EQ(s->aec_off, 1u);
  EXPECT_EQ(s->gate_state, 0);
  EXPECT_EQ(s->gate_counter, 1);
  EXPECT_FLOAT_EQ(s->output_peak, s->power_floor);
  // The last slot of the largest size is filled although this instance uses 257 bins.
  EXPECT_FLOAT_EQ(s->slow_floor[512], 100.0f);
  EXPECT_FLOAT_EQ(s->block_minimum[0], 1e10f);
  // 24 equals kNsBands, one past the last band index; the 32000 Hz layouts below have 20 instead.
  EXPECT_EQ(s->high_band_start, 24);
  EXPECT_FLOAT_EQ(s->dd_offset, 0.3f);
  EXPECT_EQ(s->howl.active_count, 0);

  struct Layout {
    int32_t rate;
    int16_t ms;
    int16_t frame, fft;
    uint16_t high_band;
  };
  // Frame length is rate x ms / 1000 and fills 5/8 of the transform: 32000 Hz with 20 ms gives 640
  // of 1024. The 10 ms layouts also read the other column of level 3, 20 frames instead of 10.
  for (const Layout& l : {Layout{8000, 10, 80, 128, 24}, Layout{8000, 20, 160, 256, 24}, Layout{16000, 10, 160, 256, 24},
                          Layout{32000, 10, 320, 512, 20}, Layout{32000, 20, 640, 1024, 20}}) {
    NsPtr other = MakeNs(l.rate, l.ms);
    ASSERT_NE(other, nullptr) << l.rate << "/" << l.ms;
    EXPECT_EQ(other->frame_length, l.frame);
    EXPECT_EQ(other->fft_size, l.fft);
    EXPECT_EQ(other->high_band_start, l.high_band);
    EXPECT_EQ(other->sub_length, l.ms == 10 ? 20 : 10);
  }
}

// A refused re-initialisation keeps the instance working as before; a
// freshly created one stays unable to process.
TEST(NsInstTest, BadRatesAndFramesAreRefusedAndChangeNothing) {
  struct Case {
    int32_t rate;
    int16_t ms;
    int32_t result;
  };
  std::vector<int16_t> in(640, 100), out(640, 7);
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  // Created but not initialised, so its frame length is 0; NsPtr then takes over the raw pointer
  // to free it.
  NsInst* raw = nullptr;
  ASSERT_EQ(Ns_Create(&raw), 0);
  NsPtr fresh(raw);
  // 48000 Hz gives -2 with a 10 or 20 ms frame but -1 with 15 ms, where the frame is refused as
  // well.
  for (const Case& c : {Case{44100, 10, -1}, Case{16000, 15, -1}, Case{0, 20, -1}, Case{-16000, 20, -1},
                        Case{16000, 0, -1}, Case{16000, -10, -1}, Case{48000, 10, -2}, Case{48000, 20, -2},
                        Case{48000, 15, -1}}) {
    std::vector<unsigned char> before(sizeof(NsInst));
    // A byte copy catches a change without having to name the fields.
    std::memcpy(before.data(), ns.get(), sizeof(NsInst));
    EXPECT_EQ(Ns_Init(ns.get(), c.rate, c.ms), c.result) << c.rate << "/" << c.ms;
    EXPECT_EQ(std::memcmp(before.data(), ns.get(), sizeof(NsInst)), 0) << c.rate << "/" << c.ms;
    EXPECT_EQ(Ns_Init(fresh.get(), c.rate, c.ms), c.result);
    EXPECT_EQ(Ns_Process(fresh.get(), in.data(), nullptr, out.data(), 320, nullptr), -1);
    EXPECT_EQ(out[0], 7);
  }
  // 320 samples is this instance's 20 ms frame at 16000 Hz and also a 10 ms frame at 32000 Hz, so
  // the same buffers serve the other instance next.
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 320, nullptr), 0);
  EXPECT_EQ(Ns_Init(fresh.get(), 32000, 10), 0);
  EXPECT_EQ(Ns_Process(fresh.get(), in.data(), nullptr, out.data(), 320, nullptr), 0);
}

TEST(NsInstTest, ProcessRefusesBadFramesAndChangesNothing) {
  NsPtr ns = MakeNs(16000, 10);
  ASSERT_NE(ns, nullptr);
  std::vector<int16_t> in(400, 1000), out(400, 7);
  uint32_t activity = 9;
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 0, &activity), -1);
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), -5, &activity), -1);
  // One sample short, then a length that is valid for other layouts but not for this one.
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 159, &activity), -1);
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 320, &activity), -1);
  EXPECT_EQ(Ns_Process(ns.get(), nullptr, nullptr, out.data(), 160, &activity), -1);
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, nullptr, 160, &activity), -1);
  EXPECT_EQ(Ns_Process(nullptr, in.data(), nullptr, out.data(), 160, &activity), -1);
  EXPECT_EQ(Ns_ProcessNoRef(nullptr, in.data(), out.data(), 160), -1);
  EXPECT_EQ(Ns_ProcessNoRef(ns.get(), in.data(), out.data(), 0), -1);
  // No refused call counted as a frame; the accepted one below makes it 1.
  EXPECT_EQ(ns->frame_counter, 0u);
  EXPECT_EQ(activity, 9u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 160, &activity), 0);
  EXPECT_EQ(ns->frame_counter, 1u);
  EXPECT_EQ(activity, 0u);
}

TEST(NsInstTest, LevelTableRowsApplyExactly) {
  struct Row {
    int32_t level;
    float db;
    int32_t frames20, frames10;
    float scale, limit;
  };
  // Written out again instead of read from the table, so an accidental edit of a row fails here.
  // Columns follow Row, with the 20 ms count before the 10 ms one.
  const Row rows[] = {{-2, -12, 50, 70, 0.8f, 1.6f}, {-1, -12, 30, 55, 0.8f, 1.6f}, {0, -12, 15, 25, 0.8f, 1.6f},
                      {1, -17, 15, 25, 1.0f, 2.0f},  {2, -18, 12, 22, 1.2f, 2.2f},  {3, -20, 10, 20, 1.4f, 2.4f}};
  for (int16_t ms : {10, 20}) {
    NsPtr ns = MakeNs(16000, ms);
    ASSERT_NE(ns, nullptr);
    for (const Row& r : rows) {
      // Ns_Set_Level returns at once for the current level; going through 3, or through -2 for row
      // 3, avoids that.
      Ns_Set_Level(ns.get(), r.level == 3 ? -2 : 3);  // make sure the row is applied afresh
      ASSERT_EQ(Ns_Set_Level(ns.get(), r.level), 0);
      int32_t level = 99;
      ASSERT_EQ(Ns_Get_Level(ns.get(), &level), 0);
      EXPECT_EQ(level, r.level);
      EXPECT_EQ(ns->suppression_db, r.db) << r.level;
      EXPECT_FLOAT_EQ(ns->floor_gain, std::pow(10.0f, r.db / 20.0f));
      EXPECT_FLOAT_EQ(ns->previous_floor_gain, ns->floor_gain);
      const int32_t frames = ms == 20 ? r.frames20 : r.frames10;
      EXPECT_EQ(ns->sub_length, frames) << r.level << " " << ms;
      EXPECT_EQ(ns->sub_frame, frames);
      EXPECT_EQ(ns->noise_scale, r.scale);
      EXPECT_EQ(ns->presence_ratio_limit, r.limit);
    }
  }
}

TEST(NsInstTest, LevelIsClampedAndARepeatChangesNothing) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  // -5 clamps to -2, whose 20 ms window is 50 frames; 7 clamps to 3 with 10 frames.
  Ns_Set_Level(ns.get(), -5);
  EXPECT_EQ(ns->level, -2);
  EXPECT_EQ(ns->sub_length, 50);
  Ns_Set_Level(ns.get(), 7);
  EXPECT_EQ(ns->level, 3);
  EXPECT_EQ(ns->sub_length, 10);
  // A window set by hand survives a repeat of level 3, because that call returns before loading
  // the row.
  ASSERT_EQ(Ns_Set_MinWindowFrames(ns.get(), 33), 0);
  Ns_Set_Level(ns.get(), 3);
  EXPECT_EQ(ns->sub_length, 33);
  EXPECT_EQ(ns->sub_frame, 33);
  // A real change loads row 1, window included: the 33 becomes 15, which the check after the
  // refused counts relies on.
  Ns_Set_LevelCompat(ns.get(), 1);
  EXPECT_EQ(ns->suppression_db, -17.0f);

  EXPECT_EQ(Ns_Set_MinWindowFrames(ns.get(), 0), -1);
  EXPECT_EQ(Ns_Set_MinWindowFrames(ns.get(), 100), -1);
  EXPECT_EQ(Ns_Set_MinWindowFrames(nullptr, 10), -1);
  EXPECT_EQ(ns->sub_length, 15);
  EXPECT_EQ(Ns_Set_MinWindowFrames(ns.get(), 99), 0);
  EXPECT_EQ(Ns_Set_MinWindowFrames(ns.get(), 1), 0);
  EXPECT_EQ(ns->sub_length, 1);
}

TEST(NsInstTest, SuppressionAndMaximumGainClamp) {
  NsPtr ns = MakeNs(8000, 10);
  ASSERT_NE(ns, nullptr);
  struct Case {
    float in, stored;
  };
  // Either sign is accepted, and the size is held between 5 and 70 dB.
  for (const Case& c : {Case{3, -5}, Case{-3, -5}, Case{80, -70}, Case{25, -25}, Case{-25, -25}, Case{70, -70}}) {
    ASSERT_EQ(Ns_Set_SuppressionDb(ns.get(), c.in), 0);
    EXPECT_EQ(ns->suppression_db, c.stored) << c.in;
    EXPECT_FLOAT_EQ(ns->floor_gain, std::pow(10.0f, c.stored / 20.0f));
    EXPECT_EQ(ns->previous_floor_gain, ns->floor_gain);
  }
  EXPECT_EQ(Ns_Set_SuppressionDb(nullptr, 10), -1);
  // The lower limit here is 20 dB, so 10 stores -20, where the suppression setter would have
  // stored -10.
  for (const Case& c : {Case{10, -20}, Case{-45, -45}, Case{100, -70}, Case{-20, -20}}) {
    ASSERT_EQ(Ns_Set_MaxGainDb(ns.get(), c.in), 0);
    EXPECT_EQ(ns->max_gain_db, c.stored) << c.in;
  }
  EXPECT_EQ(Ns_Set_MaxGainDb(nullptr, 10), -1);
}

// The log callback is a plain function pointer without a context argument, so the count has to be
// a global.
int g_log_lines = 0;
void CountLogLine(const char*) { ++g_log_lines; }

// Every entry point with a null instance or buffer, a non-finite dB value or
// an out-of-range rate, frame or count: its documented result, exactly one
// log line, no change to a live instance, and no fault under the sanitizers.
TEST(NsInstTest, EveryEntryPointRefusesBadArgumentsWithOneLogLine) {
  NsPtr ns = MakeNs(16000, 10);
  ASSERT_NE(ns, nullptr);
  // Gives the instance a denoiser and a non-zero mode, so the byte comparisons start from a state
  // that differs from a fresh one.
  ASSERT_EQ(Ns_Set_RnnMode(ns.get(), 2, nullptr), 0);
  NsInst* live = ns.get();
  std::vector<int16_t> frame(160, 100), out(160, 7);
  int32_t value = 0;
  char text[16];
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Holding each call as a function lets one loop apply the same checks to entry points with
  // different parameters. The void ones and the float getters are wrapped to yield an int32_t; for
  // a void function the 0 is just the value after the comma.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  };
  const Case cases[] = {
      {"GetVersion null", [&] { return Ns_GetVersion(nullptr, 16); }, -1},
      {"GetVersion short", [&] { return Ns_GetVersion(text, 6); }, -1},
      {"Create null", [&] { return Ns_Create(nullptr); }, -1},
      {"Init null", [&] { return Ns_Init(nullptr, 16000, 10); }, -1},
      {"Init rate", [&] { return Ns_Init(live, 11025, 10); }, -1},
      {"Init frame", [&] { return Ns_Init(live, 16000, 30); }, -1},
      {"SuppressionDb null", [&] { return Ns_Set_SuppressionDb(nullptr, 20); }, -1},
      {"SuppressionDb NaN", [&] { return Ns_Set_SuppressionDb(live, kNan); }, -1},
      {"SuppressionDb Inf", [&] { return Ns_Set_SuppressionDb(live, kInf); }, -1},
      {"SuppressionDb -Inf", [&] { return Ns_Set_SuppressionDb(live, -kInf); }, -1},
      {"Level null", [&] { return Ns_Set_Level(nullptr, 1); }, -1},
      {"LevelCompat null", [&] { return Ns_Set_LevelCompat(nullptr, 1); }, -1},
      {"MinWindowFrames null", [&] { return Ns_Set_MinWindowFrames(nullptr, 10); }, -1},
      {"MinWindowFrames 0", [&] { return Ns_Set_MinWindowFrames(live, 0); }, -1},
      {"MinWindowFrames 100", [&] { return Ns_Set_MinWindowFrames(live, 100); }, -1},
      {"SubMode null", [&] { return Ns_Set_SubMode(nullptr, 1); }, -1},
      {"SubModeCompat null", [&] { return Ns_Set_SubModeCompat(nullptr, 1); }, -1},
      {"ModeRaw null", [&] { return Ns_Set_ModeRaw(nullptr, 1); }, -1},
      {"Mode null", [&] { return Ns_Set_Mode(nullptr, 1); }, -1},
      {"EchoInfo null", [&] { return Ns_Set_EchoInfo(nullptr, 1, 2, 3, 4), 0; }, 0},
      {"EchoAux null", [&] { return Ns_Set_EchoAux(nullptr, 1, 2), 0; }, 0},
      {"RnnMode null", [&] { return Ns_Set_RnnMode(nullptr, 1, nullptr); }, -1},
      {"MaxGainDb null", [&] { return Ns_Set_MaxGainDb(nullptr, 30); }, -1},
      {"MaxGainDb NaN", [&] { return Ns_Set_MaxGainDb(live, kNan); }, -1},
      {"MaxGainDb Inf", [&] { return Ns_Set_MaxGainDb(live, kInf); }, -1},
      {"MaxGainDb -Inf", [&] { return Ns_Set_MaxGainDb(live, -kInf); }, -1},
      {"Get_RnnMode null", [&] { return Ns_Get_RnnMode(nullptr); }, -1},
      {"Enable null", [&] { return Ns_Set_Enable(nullptr, 1); }, -1},
      {"Process null instance", [&] { return Ns_Process(nullptr, frame.data(), nullptr, out.data(), 160, nullptr); },
       -1},
      {"Process null input", [&] { return Ns_Process(live, nullptr, nullptr, out.data(), 160, nullptr); }, -1},
      {"Process null output", [&] { return Ns_Process(live, frame.data(), nullptr, nullptr, 160, nullptr); }, -1},
      {"Process count 0", [&] { return Ns_Process(live, frame.data(), nullptr, out.data(), 0, nullptr); }, -1},
      {"Process count -160", [&] { return Ns_Process(live, frame.data(), nullptr, out.data(), -160, nullptr); }, -1},
      {"Process count 320", [&] { return Ns_Process(live, frame.data(), nullptr, out.data(), 320, nullptr); }, -1},
      {"ProcessNoRef null instance", [&] { return Ns_ProcessNoRef(nullptr, frame.data(), out.data(), 160); }, -1},
      {"ProcessNoRef null input", [&] { return Ns_ProcessNoRef(live, nullptr, out.data(), 160); }, -1},
      {"ProcessNoRef null output", [&] { return Ns_ProcessNoRef(live, frame.data(), nullptr, 160); }, -1},
      {"ProcessNoRef count", [&] { return Ns_ProcessNoRef(live, frame.data(), out.data(), 161); }, -1},
      {"Reset null", [&] { return Ns_Reset(nullptr), 0; }, 0},
      {"EchoHold null", [&] { return Ns_Set_EchoHold(nullptr), 0; }, 0},
      {"EchoTailDecay null", [&] { return Ns_Set_EchoTailDecay(nullptr, -0.1f), 0; }, 0},
      {"EchoTailDecay NaN", [&] { return Ns_Set_EchoTailDecay(live, kNan), 0; }, 0},
      {"EchoTailDecay -Inf", [&] { return Ns_Set_EchoTailDecay(live, -kInf), 0; }, 0},
      {"MeanGain null", [&] { return static_cast<int32_t>(Ns_Get_MeanGain(nullptr)); }, 0},
      {"SnrDb null", [&] { return static_cast<int32_t>(Ns_Get_SnrDb(nullptr)); }, 0},
      {"NoiseLevelDb null", [&] { return static_cast<int32_t>(Ns_Get_NoiseLevelDb(nullptr)); }, 0},
      {"Get_SubMode null instance", [&] { return Ns_Get_SubMode(nullptr, &value); }, -1},
      {"Get_SubMode null out", [&] { return Ns_Get_SubMode(live, nullptr); }, -1},
      {"Get_Level null instance", [&] { return Ns_Get_Level(nullptr, &value); }, -1},
      {"Get_Level null out", [&] { return Ns_Get_Level(live, nullptr); }, -1},
      {"AuxFlag null", [&] { return Ns_Set_AuxFlag(nullptr, 1), 0; }, 0},
      {"StartupMode null", [&] { return Ns_Set_StartupMode(nullptr, 1), 0; }, 0},
      {"OptionFlag null", [&] { return Ns_Set_OptionFlag(nullptr, 1); }, -1},
      {"Notch null instance", [&] { return Ns_ApplyNotchFilters(nullptr, frame.data(), 160); }, -1},
      {"Notch null samples", [&] { return Ns_ApplyNotchFilters(live, nullptr, 160); }, -1},
      {"Notch count -1", [&] { return Ns_ApplyNotchFilters(live, frame.data(), -1); }, -5},
      {"Notch count 961", [&] { return Ns_ApplyNotchFilters(live, frame.data(), 961); }, -5},
      {"HowlMode null", [&] { return Ns_Set_HowlMode(nullptr, 1), 0; }, 0},
      {"AecBypassed null", [&] { return Ns_Set_AecBypassed(nullptr, 1), 0; }, 0},
  };
  Aecmaec_Log_SetCallback(CountLogLine);
  for (const Case& c : cases) {
    std::vector<unsigned char> before(sizeof(NsInst));
    std::memcpy(before.data(), live, sizeof(NsInst));
    // The notch bank works in place on this buffer, so a refused count must leave it unchanged.
    const std::vector<int16_t> frame_before = frame;
    // Cleared per case, so a second line from one call cannot make up for a missing one from
    // another.
    g_log_lines = 0;
    // EXPECT, unlike ASSERT, does not leave the test, so the remaining cases still run and the
    // callback is removed afterwards.
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(g_log_lines, 1) << c.name;
    EXPECT_EQ(std::memcmp(before.data(), live, sizeof(NsInst)), 0) << c.name;
    EXPECT_EQ(frame, frame_before) << c.name;
    EXPECT_EQ(out[0], 7) << c.name;
  }
  // The callback belongs to no instance; left in place, it would go on counting lines logged by
  // later tests.
  Aecmaec_Log_SetCallback(nullptr);
  // Still a working instance, with its settings as they were.
  EXPECT_EQ(Ns_Process(live, frame.data(), nullptr, out.data(), 160, nullptr), 0);
  // In RNN mode 2 the frame just run sets floor_gain from max_gain_db, but both dB settings stay
  // as stored.
  EXPECT_EQ(live->max_gain_db, -30.0f);
  EXPECT_EQ(live->suppression_db, -20.0f);
}

TEST(NsInstTest, ModeEntersAndLeavesTheSpecialSetting) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  // Entry from level 3 and sub-mode 1: row 0 is loaded with its -12 dB, and a value above 1 gives
  // echo mode 2.
  Ns_Set_Mode(ns.get(), 2);
  EXPECT_EQ(ns->echo_mode, 2);
  EXPECT_EQ(ns->level, 0);
  EXPECT_EQ(ns->suppression_db, -12.0f);
  EXPECT_EQ(ns->sub_mode, 3);
  // Leaving maps 0 to echo mode 1 and loads the remembered level 3 and sub-mode 1 again.
  Ns_Set_Mode(ns.get(), 0);
  EXPECT_EQ(ns->echo_mode, 1);
  EXPECT_EQ(ns->level, 3);
  EXPECT_EQ(ns->suppression_db, -20.0f);
  EXPECT_EQ(ns->sub_mode, 1);

  // A second entry keeps the values saved by the first.
  Ns_Set_Level(ns.get(), 2);
  Ns_Set_SubMode(ns.get(), 2);
  Ns_Set_Mode(ns.get(), 1);
  EXPECT_EQ(ns->echo_mode, 0);
  // The setting is already active, so nothing is saved; saving here would have put level 0 and
  // sub-mode 3 over the 2 and 2.
  Ns_Set_Mode(ns.get(), 1);
  EXPECT_EQ(ns->saved_level, 2);
  EXPECT_EQ(ns->saved_sub_mode, 2);
  Ns_Set_Mode(ns.get(), -4);  // active: only the echo mode changes
  EXPECT_EQ(ns->echo_mode, 2);
  EXPECT_EQ(ns->sub_mode, 3);
  Ns_Set_Mode(ns.get(), 0);
  EXPECT_EQ(ns->level, 2);
  EXPECT_EQ(ns->sub_mode, 2);
  int32_t sub_mode = -1;
  Ns_Get_SubMode(ns.get(), &sub_mode);
  EXPECT_EQ(sub_mode, 2);

  // A negative mode outside the setting does not enter it.
  Ns_Set_Mode(ns.get(), -1);
  EXPECT_EQ(ns->echo_mode_active, 0);
  EXPECT_EQ(ns->echo_mode, 2);
  // Stored as given, even outside the 0 to 2 that Ns_Set_Mode produces.
  Ns_Set_ModeRaw(ns.get(), 7);
  EXPECT_EQ(ns->echo_mode, 7);
  Ns_Set_SubMode(ns.get(), -3);
  EXPECT_EQ(ns->sub_mode, 0);
  Ns_Set_SubModeCompat(ns.get(), 4);
  EXPECT_EQ(ns->sub_mode, 4);
}

TEST(NsInstTest, RnnModeRules) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), -1);  // no denoiser yet
  EXPECT_EQ(Ns_Get_RnnMode(nullptr), -1);
  EXPECT_EQ(Ns_Set_RnnMode(nullptr, 1, nullptr), -1);
  // 0 is already the mode, so the call returns before it reaches the denoiser.
  ASSERT_EQ(Ns_Set_RnnMode(ns.get(), 0, nullptr), 0);
  EXPECT_EQ(ns->denoiser, nullptr);
  ASSERT_EQ(Ns_Set_RnnMode(ns.get(), 1, "ignored"), 0);
  ASSERT_NE(ns->denoiser, nullptr);
  // The mode plus the model tag, which is 10 here.
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 1 + 10);
  RnnDenoiseState* denoiser = ns->denoiser;
  ASSERT_EQ(Ns_Set_RnnMode(ns.get(), 4, nullptr), 0);
  EXPECT_EQ(ns->denoiser, denoiser);
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 14);
  // Negative modes are held at 0. The answer is 0 and not -1 because the denoiser is kept.
  ASSERT_EQ(Ns_Set_RnnMode(ns.get(), -3, nullptr), 0);
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 0);

  // Init resets the mode and keeps the denoiser.
  Ns_Set_RnnMode(ns.get(), 2, nullptr);
  ASSERT_EQ(Ns_Init(ns.get(), 16000, 20), 0);
  EXPECT_EQ(ns->denoiser, denoiser);
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 0);

  // The 16 kHz denoiser cannot serve a 32 kHz suppressor: the first frame turns it off.
  ASSERT_EQ(Ns_Init(ns.get(), 32000, 20), 0);
  // Set again because Ns_Init put the mode back to 0. Asking for it still gives 2 + 10, since the
  // rate is judged only when a frame is processed.
  Ns_Set_RnnMode(ns.get(), 2, nullptr);
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 12);
  std::vector<int16_t> in(640, 0), out(640);
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 640, nullptr), 0);
  // The frame itself succeeds without the denoiser; the mode has dropped to 0 and no averaged
  // gains exist.
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 0);
  EXPECT_EQ(ns->rnn_average, nullptr);
}

TEST(NsInstTest, RnnFloorStaysAfterLeavingTheMode) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  Ns_Set_MaxGainDb(ns.get(), 45);
  Ns_Set_RnnMode(ns.get(), 2, nullptr);
  std::vector<int16_t> in = voice_test::WhiteNoise(320, 300, 1), out(320);
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 320, nullptr), 0);
  // 10^(-45 / 20) is about 0.0056. The first frame in mode 2 moves the old 0.1 to
  // previous_floor_gain before writing this.
  EXPECT_FLOAT_EQ(ns->floor_gain, std::pow(10.0f, -45.0f / 20.0f));
  EXPECT_FLOAT_EQ(ns->previous_floor_gain, 0.1f);
  // The second frame in the mode saves floor_gain again, which by now is the -45 dB value, so both
  // fields hold it.
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 320, nullptr), 0);
  // Leaving the mode acts at the next frame, which copies previous_floor_gain back; after two
  // frames in the mode that is the -45 dB value, not 0.1.
  Ns_Set_RnnMode(ns.get(), 0, nullptr);
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 320, nullptr), 0);
  EXPECT_FLOAT_EQ(ns->floor_gain, std::pow(10.0f, -45.0f / 20.0f));
  // Writes both floor fields, so the frame that follows keeps the new 0.1.
  Ns_Set_SuppressionDb(ns.get(), 20);
  ASSERT_EQ(Ns_Process(ns.get(), in.data(), nullptr, out.data(), 320, nullptr), 0);
  EXPECT_FLOAT_EQ(ns->floor_gain, 0.1f);
}

TEST(NsInstTest, SmallSettersAndHolds) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  Ns_Set_EchoHold(ns.get());
  EXPECT_EQ(ns->echo_hold_a, 50);
  Ns_Set_EchoHold(nullptr);
  Ns_Reset(ns.get());
  EXPECT_EQ(ns->echo_hold_b, 40);
  // The stored mode stays within 0 to 2: -4 gives 0 and 9 gives 2.
  for (int32_t v : {-4, 0, 1, 2, 9}) {
    Ns_Set_StartupMode(ns.get(), v);
    EXPECT_EQ(ns->startup_mode, std::min(std::max(v, 0), 2));
  }
  // Four different numbers show that no two parameters are swapped on the way to their fields.
  Ns_Set_EchoInfo(ns.get(), 1, 2, 3, 4);
  EXPECT_EQ(ns->echo_info_state, 1);
  EXPECT_EQ(ns->echo_info_hangover, 2);
  EXPECT_EQ(ns->echo_info_counter, 3);
  EXPECT_EQ(ns->echo_info_flag, 4);
  EXPECT_EQ(Ns_Set_OptionFlag(nullptr, 1), -1);
  EXPECT_EQ(Ns_Set_OptionFlag(ns.get(), 5), 0);
  EXPECT_EQ(ns->option_flag, 5u);
  Ns_Set_AecBypassed(ns.get(), 0x10001);
  EXPECT_EQ(ns->aec_off, 1u);  // kept to 16 bits
  Ns_Set_HowlMode(ns.get(), 1);
  EXPECT_EQ(ns->howl_mode, 1u);
  EXPECT_EQ(Ns_Validate(ns.get()), 0);
  EXPECT_EQ(Ns_Validate(nullptr), -1);
  EXPECT_EQ(Ns_Nop(), 0);
  NsInst* none = nullptr;
  EXPECT_EQ(Ns_Create(nullptr), -1);
  // Created but not initialised: Ns_Free must cope with an instance that has no denoiser, and with
  // null.
  ASSERT_EQ(Ns_Create(&none), 0);
  EXPECT_EQ(none->rnn_mode, 0);
  EXPECT_EQ(none->denoiser, nullptr);
  Ns_Free(none);
  Ns_Free(nullptr);
}

}  // namespace
}  // namespace zomirel
