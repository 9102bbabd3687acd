#include "modules/libAecmaec/Aecm_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modules/libAecmaec/EchoPostFilter.h"
#include "tests/support/EchoRoom.h"

namespace zomirel {
namespace aecm_aec_test {

struct FrontEndDeleter {
  void operator()(AecmaecInst* fe) const { Aecmaec_Free(fe); }
};
using FrontEndPtr = std::unique_ptr<AecmaecInst, FrontEndDeleter>;

FrontEndPtr Make() {
  int32_t error = 0;
  FrontEndPtr fe(Aecmaec_Create(&error, 0));
  EXPECT_NE(fe, nullptr);
  EXPECT_EQ(error, 0);
  return fe;
}

std::vector<int16_t> Noise(int32_t n, double amplitude, uint32_t seed) {
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<int16_t>(amplitude * ((static_cast<int32_t>(seed >> 16) - 32768) / 32768.0));
  }
  return s;
}

TEST(AecmaecFrontEndTest, InternalRatesStepsAndOutputCounts) {
  struct Case {
    int32_t play, capture, out, wide;
    int32_t aec, ns;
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
    FrontEndPtr fe = Make();
    ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), c.play, c.capture, c.out, c.wide, 1), 0);
    EXPECT_EQ(fe->aecmRate, c.aec) << c.capture;
    EXPECT_EQ(fe->nsRate, c.ns) << c.capture;
    std::vector<int16_t> near = Noise(c.callSamples, 1000, 7), out(4000, 0);
    const std::vector<int16_t> far = Noise(c.play / 50, 1000, 9);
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
  EXPECT_EQ(Aecmaec_Process(fe.get(), buf, 960, buf, &count, 40, nullptr, 1, 1), -2);

  ASSERT_EQ(Aecmaec_Set_SampleRates(fe.get(), 48000, 48000, 48000, 1, 1), 0);
  fe->echo_state = 1;
  fe->ns_max_gain_db = 5;
  fe->ref_detector.echo_path_seen = 1;
  EXPECT_EQ(Aecmaec_Set_SampleRates(fe.get(), 48000, 48000, 48000, 0, 1), 0);
  EXPECT_EQ(fe->echo_state, 1);
  EXPECT_EQ(fe->ns_max_gain_db, 5);
  EXPECT_EQ(fe->ref_detector.echo_path_seen, 1);
  EXPECT_EQ(Aecmaec_Init_SampleRates(fe.get(), 48000, 48000, 48000, 1, 1), 0);
  EXPECT_EQ(fe->echo_state, 0);
  EXPECT_EQ(fe->ns_max_gain_db, -30);
  EXPECT_EQ(fe->ref_detector.echo_path_seen, 0);
  EXPECT_EQ(fe->echo_release_calls, 6);
}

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
  for (int16_t n : {441, 1323, 1000}) {
    EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), n, out.data(), &count, 40, nullptr, 1, 1), -5) << n;
  }
  EXPECT_EQ(out[0], 77);
  // Two whole frames are processed one after the other.
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 1764, out.data(), &count, 40, nullptr, 1, 1), 0);
  EXPECT_EQ(count, 1764);
  // A delay outside 0..500 ms is reported.
  EXPECT_EQ(Aecmaec_Process(fe.get(), near.data(), 882, out.data(), &count, 600, nullptr, 1, 1), -1);

  // Far end: 441 samples at 44.1 kHz are one 10 ms chunk at 16 kHz.
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), near.data(), 441), 0);
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), near.data(), 440), -5);
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), nullptr, 441), -3);
  EXPECT_EQ(Aecmaec_Process_Farend(fe.get(), near.data(), 0), -5);

  // Far blocks at 8 kHz raised to 16 kHz: up to 1920 samples fit the
  // scratch space, longer ones are refused.
  FrontEndPtr up = Make();
  ASSERT_EQ(Aecmaec_Set_SampleRates(up.get(), 8000, 16000, 16000, 1, 1), 0);
  std::vector<int16_t> far(4000, 0);
  EXPECT_EQ(Aecmaec_Process_Farend(up.get(), far.data(), 1920), 0);
  EXPECT_EQ(Aecmaec_Process_Farend(up.get(), far.data(), 2000), -5);
}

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
  const std::vector<int16_t> near =
      test::RoomEcho(far, test::RoomImpulseResponse(3, 16000, 480, 80), 320, -4);
  EchoPostFilterState* pf = fe->postFilter;
  int32_t onset_call = -1, settled_call = -1;
  std::vector<int16_t> out(320);
  for (int32_t call = 0; call < kCalls; ++call) {
    const int32_t was_active = pf->farActive;
    ASSERT_EQ(Aecmaec_Process_Farend(fe.get(), far.data() + call * 320, 320), 0);
    int32_t count = 0;
    ASSERT_EQ(Aecmaec_Process(fe.get(), near.data() + call * 320, 320, out.data(), &count, 0, nullptr, 1, 1),
              0);
    EXPECT_EQ(pf->farActive, fe->ref_detector.echo_confirmed) << call;
    EXPECT_EQ(pf->previousFarActive, pf->farActive) << call;
    if (pf->farActive == 1 && was_active == 0) {
      onset_call = call;
      EXPECT_EQ(pf->farOnsetHold, 9) << call;
    }
    if (pf->farActiveFrames < 101) {
      EXPECT_EQ(pf->learning, 1) << call;
      EXPECT_EQ(pf->firstPhase, 1) << call;
    } else {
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
    ASSERT_EQ(Aecmaec_Process_Farend(a.get(), far.data(), 320), 0);
    int32_t ca = 0, cb = 0;
    ASSERT_EQ(Aecmaec_Process(a.get(), near.data(), 320, oa.data(), &ca, 40, nullptr, 1, 1), 0);
    ASSERT_EQ(Aecmaec_Process(b.get(), near.data(), 320, ob.data(), &cb, 40, nullptr, 0, 1), 0);
    ASSERT_EQ(oa, ob) << call;
  }
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace aecm_aec_test {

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
  EXPECT_EQ(fe->ns_max_gain_db, -12);
  EXPECT_EQ(Aecmaec_Get_Info(fe, 1, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Aecmaec_Get_Info(fe, 2, &v), -9);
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

TEST(AecmaecFrontEndSettersTest, HangoverStartsOnARiseOfActivity) {
  EchoPostFilterState* pf = nullptr;
  ASSERT_EQ(EchoPostFilter_Create(&pf), 0);
  pf->previousFarActive = 0;
  pf->farOnsetHold = 0;
  EXPECT_EQ(Aecmaec_UpdateHangover(pf, 1), 1);
  EXPECT_EQ(pf->farOnsetHold, 9);
  EXPECT_EQ(Aecmaec_UpdateHangover(pf, 1), 1);  // no new rise
  EXPECT_EQ(pf->farOnsetHold, 8);
  for (int i = 0; i < 20; ++i) Aecmaec_UpdateHangover(pf, 0);
  EXPECT_EQ(pf->farOnsetHold, 0);
  EXPECT_EQ(Aecmaec_UpdateHangover(pf, 0), 0);
  EchoPostFilter_Free(pf);
}

}  // namespace
}  // namespace zomirel
