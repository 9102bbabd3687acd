/*
 * Checks the reverberator's derived lengths and gains, its refusal of bad values, its handling of
 * bad samples, and its ringing and flushing. Most tests build the same room and step it one sample
 * at a time; one works on a single diffuser.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/gverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace zomirel::audio {
namespace gverb_test {

struct GverbDeleter {
  void operator()(Gverb* p) const { gverb_free(p); }
};
using GverbPtr = std::unique_ptr<Gverb, GverbDeleter>;

// The room the voice reverb's reverberator is built with.
GverbPtr VoiceRoom(int32_t rate) {
  return GverbPtr(gverb_new(rate, 300.0f, 66.0f, 8.0f, 0.1f, 15.0f, 0.75f, 0.1f, 0.0316f));
}

TEST(GverbTest, RoomAt48kHzHasTheLengthsAndTapsOfItsSize) {
  auto p = VoiceRoom(48000);
  ASSERT_NE(p, nullptr);
  // 66 × 48000 / 340 = 9317.6, cut to 9317.
  EXPECT_EQ(p->largestdelay, 9317);
  EXPECT_EQ(p->maxdelay, 42352);
  // Each is 9317 × ratio + 5, cut to an integer: 9317 × 0.41 + 5 = 3824.97 gives 3824.
  const int32_t taps[4] = {3824, 2800, 1449, 5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p->taps[i], taps[i]) << i;
    EXPECT_LT(p->taps[i], kGverbTapDelaySamples);
    EXPECT_FLOAT_EQ(p->tapgains[i], static_cast<float>(std::pow(p->alpha, taps[i])));
  }
  // 9317 × (1, 0.81649, 0.7071, 0.63245), to the nearest integer.
  const int32_t lens[4] = {9317, 7607, 6588, 5893};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p->fdnlens[i], lens[i]) << i;
    EXPECT_LT(p->fdngains[i], 0.0f);
    EXPECT_GT(p->fdngains[i], -1.0f);  // a decaying network
  }
  // 384000 is 48000 samples per second times 8 seconds.
  EXPECT_NEAR(p->alpha, std::pow(0.001, 1.0 / 384000), 1e-15);
}

TEST(GverbTest, RefusesRoomsItCannotHold) {
  // Each call spoils one value of an otherwise valid set: the rate, the room size, then the
  // reverberation time.
  EXPECT_EQ(gverb_new(0, 300, 66, 8, 0.1f, 15, 0.75f, 0.1f, 0.0316f), nullptr);
  EXPECT_EQ(gverb_new(48000, 300, 400, 8, 0.1f, 15, 0.75f, 0.1f, 0.0316f), nullptr);  // room beyond the largest
  EXPECT_EQ(gverb_new(48000, 300, 66, 0, 0.1f, 15, 0.75f, 0.1f, 0.0316f), nullptr);
}

TEST(GverbTest, NotANumberAndHugeInputsAreProcessedAsSilence) {
  auto reference = VoiceRoom(48000);
  auto p = VoiceRoom(48000);
  const float inputs[] = {std::numeric_limits<float>::quiet_NaN(), 200000.0f, -200000.0f,
                          std::numeric_limits<float>::infinity()};
  // Prime both with the same sound, then feed the bad values to one and 0
  // to the other: they must stay identical.
  for (int i = 0; i < 2000; ++i) {
    float l1, r1, l2, r2;
    const float x = 1000.0f * std::sin(0.05f * static_cast<float>(i));
    gverb_do(reference.get(), x, &l1, &r1);
    gverb_do(p.get(), x, &l2, &r2);
  }
  for (int i = 0; i < 400; ++i) {
    float l1, r1, l2, r2;
    gverb_do(reference.get(), 0.0f, &l1, &r1);
    gverb_do(p.get(), inputs[i % 4], &l2, &r2);
    // Exact comparison works because both objects run the same arithmetic on the same state. A NaN
    // that got through would fail it, as NaN equals nothing.
    ASSERT_EQ(l1, l2) << i;
    ASSERT_EQ(r1, r2) << i;
    ASSERT_TRUE(std::isfinite(l2));
  }
}

TEST(GverbTest, DiffuserStoresTinyValuesAsZero) {
  GverbDiffuser d;
  diffuser_make(&d, 3, 0.75f);
  // 1e-35 is still a normal float, so this shows that the cut-off lies above the denormal range.
  diffuser_do(&d, 1e-35f);
  EXPECT_EQ(d.buf[0], 0.0f);
  diffuser_do(&d, 1e-3f);
  // The buffer was empty, so the stored value is the input itself; it lands in slot 1 because the
  // flushed sample also advanced the index.
  EXPECT_EQ(d.buf[1], 1e-3f);
}

TEST(GverbTest, ImpulseRingsOnAndFlushSilencesIt) {
  auto p = VoiceRoom(48000);
  float l, r;
  gverb_do(p.get(), 10000.0f, &l, &r);
  double tail = 0;
  for (int i = 0; i < 48000; ++i) {
    gverb_do(p.get(), 0.0f, &l, &r);
    if (i > 24000) tail += std::fabs(l) + std::fabs(r);
  }
  EXPECT_GT(tail, 0.0);  // still ringing half a second on
  gverb_flush(p.get());
  // 20000 samples outlast the longest line, 9317, so a value left in it would have come out.
  for (int i = 0; i < 20000; ++i) {
    gverb_do(p.get(), 0.0f, &l, &r);
    ASSERT_EQ(l, 0.0f);
    ASSERT_EQ(r, 0.0f);
  }
}

}  // namespace gverb_test
}  // namespace zomirel::audio
