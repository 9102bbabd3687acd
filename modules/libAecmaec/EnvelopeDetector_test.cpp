#include "modules/libAecmaec/EnvelopeDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace envelope_detector_test {

EnvelopeDetector Make(int32_t rate) {
  EnvelopeDetector d{};
  EnvelopeDetector_InitScaled(&d, rate, 32767.0f);
  return d;
}

std::vector<int16_t> Tone(int32_t n, double amplitude, int32_t rate) {
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 300 * i / rate)));
  }
  return s;
}

TEST(EnvelopeDetectorTest, LoadsTheFrontEndValues) {
  const EnvelopeDetector wide = Make(16000);
  EXPECT_FLOAT_EQ(wide.offset, 104.8544f);
  EXPECT_FLOAT_EQ(wide.floor, 3276.7f);
  EXPECT_FLOAT_EQ(wide.floor_env, 3276.7f);
  EXPECT_EQ(wide.env_decay, 0.999f);
  EXPECT_EQ(wide.floor_env_decay, 0.996101f);
  const EnvelopeDetector narrow = Make(8000);
  EXPECT_EQ(narrow.env_decay, 0.998002f);
  EXPECT_EQ(narrow.floor_env_decay, 0.992218f);

  EnvelopeDetector keep = Make(16000);
  keep.active = 1;
  keep.result = 1;
  keep.echo_confirmed = 1;
  EnvelopeDetector_InitScaled(&keep, 16000, 32767.0f);
  EXPECT_EQ(keep.active, 1);
  EXPECT_EQ(keep.result, 0);
  EXPECT_EQ(keep.echo_confirmed, 0);
}

TEST(EnvelopeDetectorTest, ToneAfterQuietIsActiveAndSilenceReleasesIt) {
  EnvelopeDetector d = Make(16000);
  std::vector<int16_t> quiet(1600, 3);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Aecmaec_DetectVoice(&d, quiet.data(), 160), 0);
  EXPECT_LT(d.floor, 10.0f);  // the floor follows the quiet signal down

  const std::vector<int16_t> tone = Tone(160, 8000, 16000);
  EXPECT_EQ(Aecmaec_DetectVoice(&d, tone.data(), 160), 1);
  EXPECT_NEAR(d.peak, 8000.0f, 100.0f);

  // The envelope decays by 0.999 per sample: after a tone it takes a while
  // to fall under the off threshold; two seconds of silence release it.
  int32_t last = 1;
  for (int i = 0; i < 200; ++i) last = Aecmaec_DetectVoice(&d, quiet.data(), 160);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(d.active, 0);
}

TEST(EnvelopeDetectorTest, ResultNeedsMoreThanTwoThirdsActive) {
  // Hysteresis hold: once active, samples between the two thresholds stay
  // active. Drive the state sample by sample to place the switch.
  EnvelopeDetector d = Make(16000);
  d.floor = d.floor_env = 0.0f;
  d.floor_rise = 1.0f;
  d.floor_env_decay = 0.0f;
  std::vector<float> block(9, 0.0f);
  // env = 200 from sample 3 on is above the offset (active); before, 0.
  for (int i = 3; i < 9; ++i) block[i] = 200.0f;
  EXPECT_EQ(EnvelopeDetector_DetectFloat(&d, block.data(), 9), 0);  // 6 of 9 is not more than 6
  d = Make(16000);
  d.floor = d.floor_env = 0.0f;
  d.floor_rise = 1.0f;
  d.floor_env_decay = 0.0f;
  d.env_decay = 0.0f;
  for (int i = 2; i < 9; ++i) block[i] = 200.0f;
  EXPECT_EQ(EnvelopeDetector_DetectFloat(&d, block.data(), 9), 1);  // 7 of 9
  EXPECT_EQ(EnvelopeDetector_UpdateInt16(&d, 0), 0);
}

}  // namespace
}  // namespace zomirel
