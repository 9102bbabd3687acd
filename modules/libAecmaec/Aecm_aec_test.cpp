/*
 * Exercises the echo-canceller front end through its public calls and checks the results in its
 * structs as well as its audio. The usual path is create, set the rates, then for each 20 ms pass
 * the far-end block before the near-end block, because the canceller must have buffered what was
 * played before it sees the echo. Signals are seeded noise or synthesised speech sent through a
 * simulated room, so the true delay and decay are known and can be compared with what the front
 * end finds. Other tests cover setters, refusals and the onset hold, and the last three judge echo
 * removal in dB over whole recordings.
 */
#include "modules/libAecmaec/Aecm_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "modules/libAecmaec/AecmCore.h"
#include "modules/libAecmaec/AecmInst.h"
#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/EchoPostFilter.h"
#include "modules/libAecmaec/NsInst.h"
#include "tests/support/AecmaecLogLines.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace zomirel {
namespace aecm_aec_test {

// Lets a test that stops early at a failed ASSERT still free its instance. The result of the free
// is dropped here; the tests that care about it call Aecmaec_Free themselves. unique_ptr does not
// run a deleter on null, so an empty pointer causes no refusal and no log line.
struct FrontEndDeleter {
  void operator()(AecmaecInst* fe) const { Aecmaec_Free(fe); }
};
using FrontEndPtr = std::unique_ptr<AecmaecInst, FrontEndDeleter>;

// The instance comes back without rates, so processing is refused with -2 until the test sets
// them. The checks are EXPECTs because ASSERT cannot be used in a function that returns a value;
// after a failed create the caller therefore receives a null pointer.
FrontEndPtr Make() {
  int32_t error = 0;
  FrontEndPtr fe(Aecmaec_Create(&error, 0));
  EXPECT_NE(fe, nullptr);
  EXPECT_EQ(error, 0);
  return fe;
}

// Repeatable noise from a linear congruential generator: the same seed gives the same samples,
// which lets two runs be compared exactly. The 32-bit seed wraps around by design of unsigned
// arithmetic.
std::vector<int16_t> Noise(int32_t n, double amplitude, uint32_t seed) {
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 16 bits of the seed are mapped to -1.0 up to just below 1.0 and scaled. With
    // amplitude 12000, upper bits of 0 give -12000 and 65535 gives 11999 after truncation, so
    // amplitudes up to 32768 fit int16_t.
    s[i] = static_cast<int16_t>(amplitude * ((static_cast<int32_t>(seed >> 16) - 32768) / 32768.0));
  }
  return s;
}

// Pins how the rates given by the caller choose the internal ones. The canceller runs at 16000
// except for the 8000 capture. The suppressor reaches 32000 only in the rows where wide is set and
// both capture and output are 44100 or 48000; a 16000 capture with a 48000 output stays at 16000.
TEST(AecmaecFrontEndTest, InternalRatesStepsAndOutputCounts) {
  struct Case {
    int32_t play, capture, out, wide;
    int32_t aec, ns;
    // Samples of one 20 ms frame at the capture rate and at the output rate, that is rate / 50:
    // 44100 gives 882, and a 16000 capture with a 48000 output turns 320 samples into 960.
    int32_t callSamples, outSamples;
  } cases[] = {
      {48000, 48000, 48000, 1, 16000, 32000, 960, 960},
      {48000, 48000, 48000, 0, 16000, 16000, 960, 960},
      {44100, 44100, 44100, 1, 16000, 32000, 882, 882},
      {8000, 16000, 48000, 1, 16000, 16000, 320, 960},
      {16000, 8000, 16000, 1, 8000, 8000, 160, 320},
      {48000, 32000, 16000, 1, 16000, 16000, 640, 320},
  };
  for (const Case& c : cases) {
    // A new instance for each row, so that no resampler or filter state from the previous rates
    // can influence the counts.
    FrontEndPtr fe = Make();
    ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), c.play, c.capture, c.out, c.wide, 1), 0);
    EXPECT_EQ(fe->aecmRate, c.aec) << c.capture;
    EXPECT_EQ(fe->nsRate, c.ns) << c.capture;
    std::vector<int16_t> near = Noise(c.callSamples, 1000, 7), out(4000, 0);
    const std::vector<int16_t> far = Noise(c.play / 50, 1000, 9);
    // The count must be exact from the first call on, not just on average: a resampler that
    // delivered fewer samples at the start and made up for them later would fail here.
    for (int call = 0; call < 10; ++call) {
      ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), far.data(), static_cast<int16_t>(far.size())), 0);
      int32_t count = -1, voice = -1;
      ASSERT_EQ(Aecmaec_Process(fe.get(), near.data(), static_cast<int16_t>(near.size()), out.data(),
                                &count, 40, &voice, 1, 1),
                0)
          << c.capture << " call " << call;
      ASSERT_EQ(count, c.outSamples);
    }
  }
}

TEST(AecmaecFrontEndTest, RateSetterRefusesAndKeepsStateForUnchangedRates) {
  FrontEndPtr fe = Make();
  EXPECT_EQ(Aecmaec_Set_SampleRates(fe.get(), 48000, 48000, 96000, 1, 1), -2);
  EXPECT_EQ(Aecmaec_Set_SampleRates(fe.get(), 12345, 48000, 48000, 1, 1), -2);
  EXPECT_EQ(Aecmaec_Set_SampleRates(nullptr, 48000, 48000, 48000, 1, 1), -3);
  int16_t buf[960] = {};
  int32_t count = 0;
  // The two refused calls above must not have stored part of their rates, so processing still
  // answers that the rates are unset.
  EXPECT_EQ(Aecmaec_Process(fe.get(), buf, 960, buf, &count, 40, nullptr, 1, 1), -2);

  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), 48000, 48000, 48000, 1, 1), 0);
  // Three values that a fresh initialisation would not leave behind serve as markers: if they
  // survive a call, that call did not re-initialise.
  fe->echo_state = 1;
  fe->ns_max_gain_db = 5;
  fe->ref_detector.echo_path_seen = 1;
  // Only the wide argument differs from the previous call. The markers survive, so a change of
  // wide alone does not count as new rates.
  EXPECT_EQ(Aecmaec_Set_SampleRates(fe.get(), 48000, 48000, 48000, 0, 1), 0);
  EXPECT_EQ(fe->echo_state, 1);
  EXPECT_EQ(fe->ns_max_gain_db, 5);
  EXPECT_EQ(fe->ref_detector.echo_path_seen, 1);
  // The same rates once more, but through the call that re-initialises regardless. The markers
  // fall back to their starting values, 0, -30 and 0.
  EXPECT_EQ(Aecmaec_Init_SampleRates(fe.get(), 48000, 48000, 48000, 1, 1), 0);
  EXPECT_EQ(fe->echo_state, 0);
  EXPECT_EQ(fe->ns_max_gain_db, -30);
  EXPECT_EQ(fe->ref_detector.echo_path_seen, 0);
  EXPECT_EQ(fe->echo_release_calls, 6);
}

// Runs at 44100 Hz, where a 10 ms step is 441 samples and a 20 ms frame 882, so lengths that would
// be whole frames at other rates do not pass by accident.
TEST(AecmaecFrontEndTest, BadCallsAndLengthsThatAreNotWholeFrames) {
  FrontEndPtr fe = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), 44100, 44100, 44100, 1, 1), 0);
  std::vector<int16_t> near(3840, 0), out(4000, 0);
  int32_t count = 0;
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 0, out.data(), &count, 40, nullptr, 1, 1), -5);
  EXPECT_EQ(Aecmaec_Process(fe.get(), nullptr, 882, out.data(), &count, 40, nullptr, 1, 1), -3);
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 882, nullptr, &count, 40, nullptr, 1, 1), -3);
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 882, out.data(), nullptr, 40, nullptr, 1, 1), -3);
  // 10 ms, 30 ms and 1.5 frames are refused before anything is written.
  out[0] = 77;
  // 441 and 1323 are one and three whole 10 ms steps, which shows that the near end needs whole 20
  // ms frames and not merely whole steps.
  for (int16_t n : {441, 1323, 1000}) {
    EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), n, out.data(), &count, 40, nullptr, 1, 1), -5) << n;
  }
  EXPECT_EQ(out[0], 77);
  // Two whole frames are processed one after the other.
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 1764, out.data(), &count, 40, nullptr, 1, 1), 0);
  EXPECT_EQ(count, 1764);
  // A delay outside 0..500 ms is refused with AEC on and of no concern
  // with it off.
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 882, out.data(), &count, 600, nullptr, 1, 1), -1);
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 882, out.data(), &count, 600, nullptr, 0, 1), 0);

  // Far end: 441 samples at 44.1 kHz are one 10 ms chunk at 16 kHz.
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), near.data(), 441), 0);
  // One sample short of a step. The far end accepts single 10 ms steps, unlike the near end, but
  // no remainder.
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), near.data(), 440), -5);
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), nullptr, 441), -3);
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), near.data(), 0), -5);

  // Far blocks at 8 kHz raised to 16 kHz: up to 1920 samples fit the
  // scratch space, longer ones are refused.
  FrontEndPtr up = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(up.get(), 8000, 16000, 16000, 1, 1), 0);
  std::vector<int16_t> far(4000, 0);
  EXPECT_EQ(Aecmaec_Process_Farend(up.get(), far.data(), 1920), 0);
  // 2000 samples are 25 whole steps of 80, so the step rule is met. Doubled to 16 kHz they become
  // 4000, above the limit of 3840, whereas 1920 becomes exactly 3840.
  EXPECT_EQ(Aecmaec_Process_Farend(up.get(), far.data(), 2000), -5);
}

// Two seconds of loud near-end noise, with a new seed for each call, against a silent far end.
// Near-end level alone must not be taken for echo, or a local talker would be suppressed while
// nothing is played.
TEST(AecmaecFrontEndTest, SilentFarEndLeavesNoEchoPath) {
  FrontEndPtr fe = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), 16000, 16000, 16000, 1, 1), 0);
  const std::vector<int16_t> silence(320, 0);
  std::vector<int16_t> out(320);
  for (int call = 0; call < 100; ++call) {
    const std::vector<int16_t> near = Noise(320, 3000, call + 1);
    ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), silence.data(), 320), 0);
    int32_t count = 0, voice = 0;
    ASSERT_EQ(Aecmaec_Process(fe.get(), near.data(), 320, out.data(), &count, 40, &voice, 1, 1), 0);
  }
  EXPECT_EQ(fe->ref_detector.echo_path_seen, 0);
  EXPECT_EQ(fe->echo_state, 0);
  EXPECT_EQ(fe->postFilter->farActive, 0);
}

TEST(AecmaecFrontEndTest, EchoPresenceDrivesThePostFilterActivityFields) {
  // A loud far end echoed back by a room: once the echo is confirmed, the
  // post-filter sees far active, an onset hold of 10 started on the rise
  // (9 after this call's countdown), learning until 101 active steps and
  // then neither learning nor first phase.
  FrontEndPtr fe = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), 16000, 16000, 16000, 1, 1), 0);
  constexpr int32_t kCalls = 400;
  const std::vector<int16_t> far = Noise(320 * kCalls, 12000, 7);
  // The echo is 320 samples late, 20 ms at 16 kHz. The calls below pass a delay of 0, meaning
  // unknown, so the canceller has to find it before the echo can be confirmed.
  const std::vector<int16_t> near =
      test::RoomEcho(far, test::RoomImpulseResponse(3, 16000, 480, 80), 320, -4);
  // Borrowed from the front end, which frees it; valid as long as fe lives.
  EchoPostFilterState* pf = fe->postFilter;
  int32_t onset_call = -1, settled_call = -1;
  std::vector<int16_t> out(320);
  for (int32_t call = 0; call < kCalls; ++call) {
    // Read before the call, because processing updates the field and a rise can only be seen by
    // comparing both sides.
    const int32_t was_active = pf->farActive;
    ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), far.data() + call * 320, 320), 0);
    int32_t count = 0;
    ASSERT_EQ(Aecmaec_Process(fe.get(), near.data() + call * 320, 320, out.data(), &count, 0, nullptr, 1, 1),
              0);
    EXPECT_EQ(pf->farActive, fe->ref_detector.echo_confirmed) << call;
    // The previous value has caught up by the end of the call. If it lagged, the next call would
    // see the same rise again and restart the hold.
    EXPECT_EQ(pf->previousFarActive, pf->farActive) << call;
    if (pf->farActive == 1 && was_active == 0) {
      onset_call = call;
      EXPECT_EQ(pf->farOnsetHold, 9) << call;
    }
    if (pf->farActiveFrames < 101) {
      EXPECT_EQ(pf->learning, 1) << call;
      EXPECT_EQ(pf->firstPhase, 1) << call;
    } else {
      // The step counter stops at 101 instead of running on, so the equality holds for the rest of
      // the recording.
      EXPECT_EQ(pf->farActiveFrames, 101) << call;
      EXPECT_EQ(pf->learning, 0) << call;
      EXPECT_EQ(pf->firstPhase, 0) << call;
      if (settled_call < 0) settled_call = call;
    }
  }
  ASSERT_GE(onset_call, 0) << "the echo was never confirmed";
  ASSERT_GE(settled_call, 0);
  // Two active steps per call from the onset on: 101 steps take 51 calls.
  EXPECT_LE(settled_call - onset_call, 51);
  // Two steps per call reach 101 in the 51st active call, which is 50 calls after the onset; the
  // bounds leave one call either way. onset_call keeps the latest rise, so if activity dropped out
  // and rose again after settling, the difference would become too small and fail here.
  EXPECT_GE(settled_call - onset_call, 49);
}

TEST(AecmaecFrontEndTest, AecModeOneOutputsTheSuppressedRawNearEnd) {
  // The same near end through a front end with aec_mode 1 and AEC on, and
  // one with AEC off: the outputs agree although the canceller runs.
  FrontEndPtr a = Make(), b = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(a.get(), 16000, 16000, 16000, 1, 1), 0);
  ASSERT_EQ(Aecmaec_Set_SampleRates(b.get(), 16000, 16000, 16000, 1, 1), 0);
  ASSERT_EQ(Aecmaec_Set_AecMode(a.get(), 1), 0);
  std::vector<int16_t> oa(320), ob(320);
  for (int call = 0; call < 50; ++call) {
    const std::vector<int16_t> far = Noise(320, 8000, 100 + call);
    const std::vector<int16_t> near = Noise(320, 2000, 200 + call);
    // Only the first front end receives a far end. Its canceller therefore has real work to do,
    // and any leak of its output into the result would make the two differ.
    ASSERT_EQ(Aecmaec_Process_Farend(a.get(), far.data(), 320), 0);
    int32_t ca = 0, cb = 0;
    ASSERT_EQ(Aecmaec_Process(a.get(), near.data(), 320, oa.data(), &ca, 40, nullptr, 1, 1), 0);
    ASSERT_EQ(Aecmaec_Process(b.get(), near.data(), 320, ob.data(), &cb, 40, nullptr, 0, 1), 0);
    // Compares each sample of the frame exactly. The suppressors carry state from call to call, so
    // even a small difference in their input would tend to show up in later frames too.
    ASSERT_EQ(oa, ob) << call;
  }
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace aecm_aec_test {

// Holds a raw pointer instead of FrontEndPtr because the result of Aecmaec_Free is itself checked
// near the end.
TEST(AecmaecFrontEndSettersTest, SettersReachTheSuppressorAndRefuseNull) {
  int32_t error = 0;
  AecmaecInst* fe = Aecmaec_Create(&error, 0);
  ASSERT_NE(fe, nullptr);
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe, 16000, 16000, 16000, 1, 1), 0);
  EXPECT_EQ(Aecmaec_Set_NsSubMode(fe, 2), 0);
  int32_t v = -7;
  EXPECT_EQ(Aecmaec_Get_NsSubMode(fe, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Aecmaec_Set_NsSubMode(fe, 9), 0);  // ignored
  EXPECT_EQ(Aecmaec_Get_NsSubMode(fe, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Aecmaec_Get_NsSubMode(fe, nullptr), -3);
  EXPECT_EQ(Aecmaec_Set_NsMaxGainDb(fe, -12.7f), 0);
  // The fraction is cut off towards zero: -12.7 becomes -12, not -13.
  EXPECT_EQ(fe->ns_max_gain_db, -12);
  EXPECT_EQ(Aecmaec_Get_Info(fe, 1, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Aecmaec_Get_Info(fe, 2, &v), -9);
  // This getter writes -1 before it looks at the selector, so a refused selector still changes the
  // output, unlike the other getters.
  EXPECT_EQ(v, -1);
  EXPECT_EQ(Aecmaec_Get_Info(fe, 0, &v), 0);
  EXPECT_GE(v, 0);
  EXPECT_EQ(Aecmaec_Set_RnnMode(fe, 0, nullptr), 0);  // unchanged mode
  EXPECT_EQ(Aecmaec_Stub(), 0);
  EXPECT_EQ(Aecmaec_Set_NsLevel(nullptr, 1), -3);
  EXPECT_EQ(Aecmaec_Get_EchoDelay(nullptr, &v), -3);
  EXPECT_EQ(Aecmaec_Set_HowlMode(nullptr, 1), -3);
  uint8_t bytes[4] = {1, 2, 3, 4};
  Aecmaec_ClearBuffer(fe, bytes, 4);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(Aecmaec_Free(fe), 0);
  EXPECT_EQ(Aecmaec_Free(nullptr), -3);
  EXPECT_EQ(Aecmaec_Create(nullptr, 0), nullptr);
}

// Works on a post-filter of its own without a front end, which is why it is created and freed
// here.
TEST(AecmaecFrontEndSettersTest, HangoverStartsOnARiseOfActivity) {
  EchoPostFilterState* pf = nullptr;
  ASSERT_EQ(EchoPostFilter_Create(&pf), 0);
  pf->previousFarActive = 0;
  pf->farOnsetHold = 0;
  EXPECT_EQ(Aecmaec_UpdateHangover(pf, 1), 1);
  // A rise from 0 to 1 loads the hold with 10 and the same call already counts one down, leaving
  // 9. The next call with activity still 1 is no rise and only counts down to 8.
  EXPECT_EQ(pf->farOnsetHold, 9);
  EXPECT_EQ(Aecmaec_UpdateHangover(pf, 1), 1);  // no new rise
  EXPECT_EQ(pf->farOnsetHold, 8);
  // Eight of these twenty calls use up the hold; the other twelve show that it stops at 0 and does
  // not go negative.
  for (int i = 0; i < 20; ++i) Aecmaec_UpdateHangover(pf, 0);
  EXPECT_EQ(pf->farOnsetHold, 0);
  EXPECT_EQ(Aecmaec_UpdateHangover(pf, 0), 0);
  EchoPostFilter_Free(pf);
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace aecm_aec_test {

using test::BlockBytes;

// The blocks a call could change: the front end and the instances it owns.
std::vector<std::vector<uint8_t>> Snapshot(const AecmaecInst* fe) {
  // Copies the structs byte by byte, so a change to any field is noticed, including those no
  // getter reports. Buffers reached through pointers inside them are not followed. The front end,
  // its canceller and the canceller's core must not be null.
  return {BlockBytes(fe, sizeof(*fe)), BlockBytes(fe->aecm, sizeof(*fe->aecm)),
          BlockBytes(fe->aecm->core, sizeof(*fe->aecm->core)), BlockBytes(fe->postFilter, sizeof(*fe->postFilter)),
          BlockBytes(fe->ns, sizeof(*fe->ns))};
}

TEST(AecmaecEntryPointsTest, BadArgumentsAreRefusedWithTheirCodeAndOneLogLineChangingNothing) {
  // One front end in the middle of a call, one whose rates were never set.
  FrontEndPtr fe = Make(), fresh = Make();
  // Only this front end gets its rates. The other stays unset for the rows that expect -2.
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), 16000, 16000, 16000, 1, 1), 0);
  const std::vector<int16_t> far = Noise(320, 8000, 3), near = Noise(4000, 3000, 4);
  for (int call = 0; call < 20; ++call) {
    ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), far.data(), 320), 0);
    int32_t count = 0;
    // The temporary output vector lives until the end of the full expression, so its pointer stays
    // valid throughout the call. The twenty calls give the structs real contents, so that a
    // refusal which wrongly cleared them would be noticed.
    ASSERT_EQ(Aecmaec_Process(fe.get(), near.data(), 320, std::vector<int16_t>(320).data(), &count, 40, nullptr,
                              1, 1),
              0);
  }
  AecmaecInst* f = fe.get();
  AecmaecInst* u = fresh.get();
  std::vector<int16_t> out(4000, 77);
  // Values that a successful call would not leave behind. value is not compared in the loop, since
  // the information getter writes -1 to it even when it refuses the selector.
  int32_t count = -5, voice = -5, value = -5;
  uint8_t bytes[4] = {1, 2, 3, 4};
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr int32_t kVoid = 1;  // result of the rows for calls without one
  const int16_t* x = near.data();
  int16_t* o = out.data();

  // One refused call: a name for failure messages, the call itself as a lambda so that it runs
  // between the two snapshots, and the result it must give.
  struct Row {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
  };
  // Each row breaks one rule and keeps the others, so the expected code shows which check fired.
  // 4160 samples, for example, are 13 whole frames of 320 and fail only for exceeding 3840; delays
  // of -1 and 501 lie just outside the range 0..500; and 3e9 is finite but above 2147483647.
  const Row rows[] = {
      {"Create without error pointer", [] { return Aecmaec_Create(nullptr, 0) == nullptr ? -3 : 0; }, -3},
      {"Free null", [] { return Aecmaec_Free(nullptr); }, -3},
      {"Set_SampleRates null", [] { return Aecmaec_Set_SampleRates(nullptr, 16000, 16000, 16000, 1, 1); }, -3},
      {"Set_SampleRates out 96000", [&] { return Aecmaec_Set_SampleRates(f, 16000, 16000, 96000, 1, 1); }, -2},
      {"Set_SampleRates play 0", [&] { return Aecmaec_Set_SampleRates(f, 0, 16000, 16000, 1, 1); }, -2},
      {"Set_SampleRates capture -16000", [&] { return Aecmaec_Set_SampleRates(f, 16000, -16000, 16000, 1, 1); }, -2},
      {"Init_SampleRates null", [] { return Aecmaec_Init_SampleRates(nullptr, 16000, 16000, 16000, 1, 1); }, -3},
      {"Init_SampleRates out 7", [&] { return Aecmaec_Init_SampleRates(f, 16000, 16000, 7, 1, 1); }, -2},
      {"Process_Farend null", [&] { return Aecmaec_Process_Farend(nullptr, x, 320); }, -3},
      {"Process_Farend null samples", [&] { return Aecmaec_Process_Farend(f, nullptr, 320); }, -3},
      {"Process_Farend before rates", [&] { return Aecmaec_Process_Farend(u, x, 320); }, -2},
      {"Process_Farend 0 samples", [&] { return Aecmaec_Process_Farend(f, x, 0); }, -5},
      {"Process_Farend -160 samples", [&] { return Aecmaec_Process_Farend(f, x, -160); }, -5},
      {"Process_Farend 100 samples", [&] { return Aecmaec_Process_Farend(f, x, 100); }, -5},
      {"Process 0 samples", [&] { return Aecmaec_Process(f, x, 0, o, &count, 40, &voice, 1, 1); }, -5},
      {"Process -320 samples", [&] { return Aecmaec_Process(f, x, -320, o, &count, 40, &voice, 1, 1); }, -5},
      {"Process null", [&] { return Aecmaec_Process(nullptr, x, 320, o, &count, 40, &voice, 1, 1); }, -3},
      {"Process null near", [&] { return Aecmaec_Process(f, nullptr, 320, o, &count, 40, &voice, 1, 1); }, -3},
      {"Process null out", [&] { return Aecmaec_Process(f, x, 320, nullptr, &count, 40, &voice, 1, 1); }, -3},
      {"Process null count", [&] { return Aecmaec_Process(f, x, 320, o, nullptr, 40, &voice, 1, 1); }, -3},
      {"Process before rates", [&] { return Aecmaec_Process(u, x, 320, o, &count, 40, &voice, 1, 1); }, -2},
      {"Process 10 ms", [&] { return Aecmaec_Process(f, x, 160, o, &count, 40, &voice, 1, 1); }, -5},
      {"Process 260 ms", [&] { return Aecmaec_Process(f, x, 4160, o, &count, 40, &voice, 1, 1); }, -5},
      {"Process delay -1 ms", [&] { return Aecmaec_Process(f, x, 320, o, &count, -1, &voice, 1, 1); }, -1},
      {"Process delay 501 ms", [&] { return Aecmaec_Process(f, x, 320, o, &count, 501, &voice, 1, 1); }, -1},
      {"Process delay 32767 ms", [&] { return Aecmaec_Process(f, x, 320, o, &count, 32767, &voice, 1, 1); }, -1},
      {"Reset null", [] { return Aecmaec_Reset(nullptr); }, -3},
      {"Set_AecMode null", [] { return Aecmaec_Set_AecMode(nullptr, 1); }, -3},
      {"Set_ExternalRef null", [&] { Aecmaec_Set_ExternalRef(nullptr, x); return kVoid; }, kVoid},
      {"Set_NsMode null", [] { return Aecmaec_Set_NsMode(nullptr, 1); }, -3},
      {"Set_NsModeRaw null", [] { return Aecmaec_Set_NsModeRaw(nullptr, 1); }, -3},
      {"Set_NsLevel null", [] { return Aecmaec_Set_NsLevel(nullptr, 1); }, -3},
      {"Set_NsSubMode null", [] { return Aecmaec_Set_NsSubMode(nullptr, 1); }, -3},
      {"Set_NsSubModeRaw null", [] { return Aecmaec_Set_NsSubModeRaw(nullptr, 1); }, -3},
      {"Get_NsSubMode null", [&] { return Aecmaec_Get_NsSubMode(nullptr, &value); }, -3},
      {"Get_NsSubMode null out", [&] { return Aecmaec_Get_NsSubMode(f, nullptr); }, -3},
      {"Get_NsLevel null", [&] { return Aecmaec_Get_NsLevel(nullptr, &value); }, -3},
      {"Get_NsLevel null out", [&] { return Aecmaec_Get_NsLevel(f, nullptr); }, -3},
      {"Set_NsMaxGainDb null", [] { return Aecmaec_Set_NsMaxGainDb(nullptr, -12.0f); }, -3},
      {"Set_NsMaxGainDb NaN", [&] { return Aecmaec_Set_NsMaxGainDb(f, kNan); }, -4},
      {"Set_NsMaxGainDb +Inf", [&] { return Aecmaec_Set_NsMaxGainDb(f, kInf); }, -4},
      {"Set_NsMaxGainDb -Inf", [&] { return Aecmaec_Set_NsMaxGainDb(f, -kInf); }, -4},
      {"Set_NsMaxGainDb 3e9", [&] { return Aecmaec_Set_NsMaxGainDb(f, 3e9f); }, -4},
      {"Set_RnnMode null", [] { return Aecmaec_Set_RnnMode(nullptr, 1, nullptr); }, -3},
      {"Get_RnnMode null", [] { return Aecmaec_Get_RnnMode(nullptr); }, -3},
      {"Set_NsStartupMode null", [] { return Aecmaec_Set_NsStartupMode(nullptr, 1); }, -3},
      {"Set_NsAuxFlag null", [] { return Aecmaec_Set_NsAuxFlag(nullptr, 1); }, -3},
      {"Set_HowlMode null", [] { return Aecmaec_Set_HowlMode(nullptr, 1); }, -3},
      {"Get_EchoDelay null", [&] { return Aecmaec_Get_EchoDelay(nullptr, &value); }, -3},
      {"Get_EchoDelay null out", [&] { return Aecmaec_Get_EchoDelay(f, nullptr); }, -3},
      {"Get_Info null", [&] { return Aecmaec_Get_Info(nullptr, 0, &value); }, -3},
      {"Get_Info null out", [&] { return Aecmaec_Get_Info(f, 0, nullptr); }, -3},
      {"Get_Info selector 2", [&] { return Aecmaec_Get_Info(f, 2, &value); }, -9},
      {"Get_Info selector -1", [&] { return Aecmaec_Get_Info(f, -1, &value); }, -9},
      {"Set_InfoValue null", [] { return Aecmaec_Set_InfoValue(nullptr, 1); }, -3},
      {"ClearBuffer null", [&] { Aecmaec_ClearBuffer(nullptr, bytes, 4); return kVoid; }, kVoid},
      {"ClearBuffer null bytes", [&] { Aecmaec_ClearBuffer(f, nullptr, 4); return kVoid; }, kVoid},
      {"ClearBuffer -1 bytes", [&] { Aecmaec_ClearBuffer(f, bytes, -1); return kVoid; }, kVoid},
      {"UpdateHangover null", [] { return Aecmaec_UpdateHangover(nullptr, 1); }, 0},
      {"DetectVoice null", [&] { return Aecmaec_DetectVoice(nullptr, x, 160); }, 0},
      {"DetectVoice null samples", [&] { return Aecmaec_DetectVoice(&f->near_detector, nullptr, 160); }, 0},
      {"DetectVoice -1 samples", [&] { return Aecmaec_DetectVoice(&f->near_detector, x, -1); }, 0},
  };
  test::AecmaecLogLines lines;
  for (const Row& row : rows) {
    const auto before = Snapshot(f), before_fresh = Snapshot(u);
    // Discards lines logged so far, so the next count covers this row alone.
    lines.Take();
    EXPECT_EQ(row.call(), row.expected) << row.what;
    EXPECT_EQ(lines.Take(), 1) << row.what;
    // Compared inside EXPECT_TRUE, so a mismatch prints the row's name rather than thousands of
    // bytes.
    EXPECT_TRUE(Snapshot(f) == before) << row.what;
    EXPECT_TRUE(Snapshot(u) == before_fresh) << row.what;
    EXPECT_EQ(out, std::vector<int16_t>(4000, 77)) << row.what;
    EXPECT_EQ(count, -5) << row.what;
    EXPECT_EQ(voice, -5) << row.what;
    EXPECT_EQ(bytes[3], 4) << row.what;
  }

  // Still in working order: a valid call goes through and writes.
  ASSERT_EQ(Aecmaec_Process_Farend(f, far.data(), 320), 0);
  EXPECT_EQ(Aecmaec_Process(f, x, 320, o, &count, 40, &voice, 1, 1), 0);
  EXPECT_EQ(count, 320);
  // The first 320 samples must no longer be the filler, which proves that the refusals above were
  // not caused by an instance that had stopped working.
  EXPECT_NE(std::vector<int16_t>(out.begin(), out.begin() + 320), std::vector<int16_t>(320, 77));
}

}  // namespace aecm_aec_test
}  // namespace zomirel

namespace zomirel {
namespace aecm_aec_test {

// Expected values: 40 ms are 640 samples or 10 blocks, less the margin of 5 gives 5; 120 ms are
// 1920 samples or 30 blocks, giving 25. Both are checked to within 3 blocks.
TEST(AecmaecFrontEndTest, DelayFollowsAChangeOfRoom) {
  // Speech played into a room of 40 ms and
  // 0.2 s reverberation, which changes to 120 ms and 0.5 s after 5 s. The applied delay (64-sample blocks, 5 held
  // back as margin) must move by the 20 blocks of the change, and the echo
  // be removed again.
  constexpr int32_t kRate = 16000, kCall = 320;
  const int32_t change = 5 * kRate, n = 10 * kRate;
  std::vector<int16_t> speech;
  std::string error;
  ASSERT_TRUE(test::SpeechS16("Please call Stella and ask her to bring these things with her from the store.", kRate,
                              &speech, &error))
      << error;
  std::vector<int16_t> far(n);
  for (int32_t i = 0; i < n; ++i) far[i] = speech[static_cast<size_t>(i) % speech.size()];
  // Both rooms are computed over the whole far end and joined at the change. The second half
  // therefore starts with the new room's reverberation already built up, as if the old room had
  // been switched off at once.
  const auto before = test::RoomEcho(far, test::RoomImpulseResponse(5, kRate, 3200, 200), 40 * kRate / 1000, -10);
  const auto after = test::RoomEcho(far, test::RoomImpulseResponse(6, kRate, 8000, 500), 120 * kRate / 1000, -10);
  std::vector<int16_t> near(before.begin(), before.begin() + change);
  near.insert(near.end(), after.begin() + change, after.end());
  const std::vector<int16_t> noise = Noise(n, 30, 22);
  for (int32_t i = 0; i < n; ++i) near[i] = static_cast<int16_t>(near[i] + noise[i]);

  FrontEndPtr fe = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), kRate, kRate, kRate, 1, 1), 0);
  std::vector<int16_t> out(n, 0);
  int32_t delay_before = -1;
  for (int32_t at = 0; at < n; at += kCall) {
    ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), &far[at], kCall), 0);
    int32_t count = 0;
    // The reported delay changes together with the room, and the suppressor is off so that it
    // cannot hide a canceller that failed to follow.
    ASSERT_EQ(Aecmaec_Process(fe.get(), &near[at], kCall, &out[at], &count, at < change ? 40 : 120, nullptr, 1, 0),
              0);
    // Reads the delay after the last call in the old room. The change lies at 80000 samples,
    // exactly 250 calls, so this is true once.
    if (at + kCall == change) {
      ASSERT_EQ(Aecmaec_Get_EchoDelay(fe.get(), &delay_before), 0);
    }
  }
  int32_t delay_after = -1;
  ASSERT_EQ(Aecmaec_Get_EchoDelay(fe.get(), &delay_after), 0);
  EXPECT_NEAR(delay_before, 5, 3);
  EXPECT_NEAR(delay_after, 25, 3);
  // With the suppressor off, the canceller's own removal over the last 2 s.
  EXPECT_GT(test::ErleDb(near, out, n - 2 * kRate, n), 6.0);
}

// A call's first seconds in a room whose delay nobody reports (as the
// device layer calls the front end): the echo of the far end's first words
// comes back before either delay source has found the delay, and must not
// pass while they look. A near talker with the far end silent is not
// held.
TEST(AecmaecFrontEndTest, EchoOfTheFirstWordsIsSuppressedBeforeTheDelayIsFound) {
  constexpr int32_t kRate = 16000, kCall = 320;
  const int32_t n = 2 * kRate, delay = 120 * kRate / 1000;
  std::vector<int16_t> speech;
  std::string error;
  ASSERT_TRUE(test::SpeechS16("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall.",
                              kRate, &speech, &error))
      << error;
  std::vector<int16_t> far(n), talker(n, 0);
  for (int32_t i = 0; i < n; ++i) far[i] = speech[static_cast<size_t>(i) % speech.size()];
  // A third of the far-end level, so the near talker is a modest signal that an overeager
  // suppressor would easily remove.
  for (int32_t i = 0; i < n; ++i) talker[i] = static_cast<int16_t>(speech[static_cast<size_t>(i) % speech.size()] / 3);
  const auto echo = test::RoomEcho(far, test::RoomImpulseResponse(8, kRate, 3200, 200), delay, -10);
  const std::vector<int16_t> noise = Noise(n, 30, 24);
  const std::vector<int16_t> silent(n, 0);
  // Holds references, so the vectors named in the loop below must outlive it; they are locals of
  // the test and do.
  struct Case {
    const char* name;
    const std::vector<int16_t>& far;
    const std::vector<int16_t>& near;
  };
  std::vector<int16_t> with_echo(n), talker_alone(n);
  for (int32_t i = 0; i < n; ++i) {
    with_echo[i] = static_cast<int16_t>(echo[i] + noise[i]);
    talker_alone[i] = static_cast<int16_t>(talker[i] + noise[i]);
  }
  std::vector<double> erle;
  for (const Case& c : {Case{"echo", far, with_echo}, Case{"talker alone", silent, talker_alone}}) {
    FrontEndPtr fe = Make();
    ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), kRate, kRate, kRate, 1, 1), 0);
    std::vector<int16_t> out(n, 0);
    for (int32_t at = 0; at < n; at += kCall) {
      ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), &c.far[at], kCall), 0);
      int32_t count = 0;
      // Delay 0 tells the canceller nothing about the real 120 ms.
      ASSERT_EQ(Aecmaec_Process(fe.get(), &c.near[at], kCall, &out[at], &count, 0, nullptr, 1, 1), 0);
    }
    // Starts where the echo can first arrive. Before that the near end is only background noise,
    // which would blur the figure.
    erle.push_back(test::ErleDb(c.near, out, delay, n));
  }
  // 30 dB leaves a thousandth of the echo's power. The second limit guards the opposite mistake:
  // muting the near end until a delay is found would pass the first check but fail that one.
  EXPECT_GT(erle[0], 30.0) << "echo in the first 2 s";
  EXPECT_LT(erle[1], 1.0) << "a talker with the far end silent";
}

// In a room of 0.5 s reverberation most of the echo lies beyond the
// canceller's 64 ms filter. The filter's taps give the room's decay, the
// front end hands it to the suppressor, and the late echo is suppressed
// with the rest instead of passing as near-end speech.
TEST(AecmaecFrontEndTest, SuppressorHoldsTheLateEchoOfAReverberantRoom) {
  constexpr int32_t kRate = 16000, kCall = 320;
  const int32_t n = 6 * kRate;
  std::vector<int16_t> speech;
  std::string error;
  ASSERT_TRUE(test::SpeechS16("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall.",
                              kRate, &speech, &error))
      << error;
  std::vector<int16_t> far(n);
  for (int32_t i = 0; i < n; ++i) far[i] = speech[static_cast<size_t>(i) % speech.size()];
  auto near = test::RoomEcho(far, test::RoomImpulseResponse(7, kRate, 8000, 500), 120 * kRate / 1000, -10);
  const std::vector<int16_t> noise = Noise(n, 30, 23);
  for (int32_t i = 0; i < n; ++i) near[i] = static_cast<int16_t>(near[i] + noise[i]);

  FrontEndPtr fe = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), kRate, kRate, kRate, 1, 1), 0);
  std::vector<int16_t> out(n, 0);
  for (int32_t at = 0; at < n; at += kCall) {
    ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), &far[at], kCall), 0);
    int32_t count = 0;
    ASSERT_EQ(Aecmaec_Process(fe.get(), &near[at], kCall, &out[at], &count, 0, nullptr, 1, 1), 0);
  }
  // 60 dB over 0.5 s is 0.12 dB per ms; taken over the few tens of ms the
  // filter spans, while its weaker late taps still converge, it reads a
  // little faster.
  const float decay = fe->postFilter->tailDecayDbPerMs;
  EXPECT_LT(decay, -0.06f);
  EXPECT_GT(decay, -0.35f);
  // The decay in dB per ms is turned into a power ratio per 20 ms. At -0.12 dB per ms that is -2.4
  // dB, a factor of about 0.575. This ties the suppressor's value to the post-filter's, so the two
  // cannot drift apart unnoticed.
  EXPECT_FLOAT_EQ(fe->ns->echo_tail_decay, std::pow(10.0f, decay * 20.0f / 10.0f));
  // Measured over the last two of six seconds, once delay, filter and decay have had time to
  // settle.
  EXPECT_GT(test::ErleDb(near, out, n - 2 * kRate, n), 40.0);
}

}  // namespace aecm_aec_test
}  // namespace zomirel
